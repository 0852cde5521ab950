/*
 * reports.h - the host's delivery status notifications (RFC 3464): a
 * non-delivery report for recipients that failed, or a delay warning for
 * recipients still being retried.
 */
#ifndef TV_SYSTEM_HOST_QUEUE_REPORTS_H
#define TV_SYSTEM_HOST_QUEUE_REPORTS_H

#include <cstdint>
#include <string>
#include <vector>

#include "system/host/settings/host_settings.h"
#include "system/host/store/records.h"

namespace tolvane::host {

/* A recipient as a report tells of it. */
struct ReportRecipient {
    std::string address;
    std::string orig_address;       /* the address an alias expanded to this one; "" none */
    std::vector<std::string> notes; /* oldest first */
    int attempts = 0;
    int64_t last_try = 0;
};

/* compose_report - an RFC 3464 multipart/report about job for the recipients:
 * failed (action failed) or delayed (action delayed). The whole message. */
std::string compose_report(const StoreJob &job, const std::vector<ReportRecipient> &recipients,
                           bool delayed, const std::string &original_headers,
                           const HostSettings &settings, int64_t now);
/* status_code_of - the enhanced status code in a reply text, else the default. */
std::string status_code_of(const std::string &text, const char *fallback);

} // namespace tolvane::host

#endif
