/*
 * local_mail_settings.h - the [Host] keys of mail for this machine: the
 * domain that completes a bare name (MYORIGIN), the further names that are
 * this machine's (MYDESTINATION), the aliases file, the mail spool, the one
 * address that takes all local mail instead (ADMIN_ADDRESS), and the number
 * of Received fields after which a message is taken for a loop (HOP_LIMIT).
 *
 * Serves host_settings.cpp (which reads the [Host] section), the local
 * delivery (system/host/local) and `tolvane check`. Return contract:
 * read_local_mail_setting gives 1 taken, 0 a bad value (with *why), -1 not
 * one of these keys.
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
    std::string alias_file = "/etc/aliases";
    std::string mail_spool = "/var/mail";
    std::string admin_address; /* ADMIN_ADDRESS: all local mail goes there; "" none */
    int hop_limit = 50;        /* HOP_LIMIT: Received fields a message may carry */
};

/* read_local_mail_setting - one [Host] key and its value. */
int read_local_mail_setting(const std::string &key, const std::string &value,
                            LocalMailSettings *settings, std::string *why);
/* mailname_origin - the first line of a mailname file, trimmed; "" when it
 * cannot be read or holds no host name. */
std::string mailname_origin(const std::string &file);

} // namespace tolvane::host

#endif
