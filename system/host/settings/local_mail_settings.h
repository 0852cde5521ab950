/*
 * local_mail_settings.h - the [Host] keys of mail for this machine: the
 * domain that completes a bare name (MYORIGIN), the further names that are
 * this machine's (MYDESTINATION), the aliases file, the mail spool, the one
 * address that takes all local mail instead (ADMIN_ADDRESS), and the number
 * of Received fields after which a message is taken for a loop (HOP_LIMIT).
 *
 * The keys are read by their rows (host_setting_rows.cpp). Serves the local
 * delivery (system/host/local) and the rows' readers.
 */
#ifndef TV_SYSTEM_HOST_SETTINGS_LOCAL_MAIL_SETTINGS_H
#define TV_SYSTEM_HOST_SETTINGS_LOCAL_MAIL_SETTINGS_H

#include <string>
#include <vector>

namespace tolvane::host {

/* Where the origin comes from when MYORIGIN is not set (its first line). */
inline constexpr const char *MAILNAME_FILE = "/etc/mailname";

struct LocalMailSettings {
    std::string myorigin;                   /* MYORIGIN as given; "" none */
    std::vector<std::string> mydestination; /* MYDESTINATION: more names of this machine */
    std::string alias_file;                 /* the defaults: their rows (host_setting_rows.cpp) */
    std::string mail_spool;
    std::string admin_address; /* ADMIN_ADDRESS: all local mail goes there; "" none */
    int hop_limit = 0;         /* HOP_LIMIT: Received fields a message may carry */
};

/* host_name_like - letters, digits, '-' and '.', not empty, at most 253. */
bool host_name_like(const std::string &name);
/* split_names - the names of a list separated by commas or blanks. */
std::vector<std::string> split_names(const std::string &text);
/* mailname_origin - the first line of a mailname file, trimmed; "" when it
 * cannot be read or holds no host name. */
std::string mailname_origin(const std::string &file);

} // namespace tolvane::host

#endif
