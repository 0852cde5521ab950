/*
 * mail_log_summary.h - the mail log read back: recipients delivered, deferred
 * and bounced (expired ones with them) per recipient domain per day, from the
 * lines of the host's log or of a syslog file.
 *
 * Serves `tolvane log summary`.
 */
#ifndef TV_SYSTEM_HOST_SERVICES_MAIL_LOG_SUMMARY_H
#define TV_SYSTEM_HOST_SERVICES_MAIL_LOG_SUMMARY_H

#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <utility>

namespace tolvane::host {

struct DomainDay {
    int64_t delivered = 0, deferred = 0, bounced = 0;
};

/* (day "YYYY-MM-DD", domain) -> counts */
using MailSummary = std::map<std::pair<std::string, std::string>, DomainDay>;

/* add_to_summary - the outcome lines of in into summary; a syslog line's day
 * takes year (its lines carry none). The count of outcome lines read. */
int64_t add_to_summary(std::istream &in, int year, MailSummary *summary);
/* summary_text - a table: day, domain, delivered, deferred, bounced. */
std::string summary_text(const MailSummary &summary);

} // namespace tolvane::host

#endif
