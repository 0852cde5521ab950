/*
 * host_settings.h - the host's own settings: MYNAME from [GENERAL] and the
 * [Host] section of TOLVANE.INI (retry schedule, queue lifetime, delay warning,
 * shutdown wait, postmaster address, host log, the queue database, this host's
 * identity, the lease time, the bound on the queue database's answers, the deliveries per destination, the keys of
 * submission in submission_settings.h and those of local mail in
 * local_mail_settings.h) and the [DKIM] keys, with their defaults, and the
 * settings of the running
 * process.
 *
 * Return contract: 1 success, 0 failure with a message.
 */
#ifndef TV_SYSTEM_HOST_SETTINGS_HOST_SETTINGS_H
#define TV_SYSTEM_HOST_SETTINGS_HOST_SETTINGS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "system/host/queue/dkim.h"
#include "system/host/settings/local_mail_settings.h"
#include "system/host/settings/submission_settings.h"

namespace tolvane::host {

/* DEST_CONCURRENCY_FOR: a domain pattern (wildcards, case ignored) and its limit. */
struct DestinationLimit {
    std::string pattern;
    int limit = 0;
};

/* The bounds of a destination's limit. */
inline constexpr int DEST_CONCURRENCY_MAX = 1000;

/* The settings; the defaults of the [Host] keys are their rows'
 * (host_setting_rows.cpp), which host_settings_defaults applies. */
struct HostSettings {
    std::string base;                    /* absolute base directory, no trailing slash */
    std::string myname;                  /* [GENERAL] MYNAME */
    std::vector<int64_t> retry_schedule; /* seconds; the last repeats */
    int64_t queue_lifetime = 0;          /* seconds */
    int64_t delay_warning = 0;           /* seconds; 0 = no warnings */
    int64_t shutdown_wait = 0;           /* seconds a stopping run waits for jobs in hand */
    std::string postmaster;              /* From of the host's reports; empty: postmaster@MYNAME */
    std::string host_log;
    std::string queue_database; /* postgresql:// URL of a shared queue; empty: SQLite in base */
    std::string host_id;        /* this host among those sharing a queue; default: host name */
    int64_t lease_time = 0;     /* seconds a job stays taken without a renewal */
    int64_t queue_timeout = 0;  /* seconds a call on the queue database waits for an answer */
    std::string syslog_socket;  /* the mail log's syslog socket; empty: none */
    int dest_concurrency = 0;   /* deliveries at once per recipient domain */
    std::vector<DestinationLimit> dest_concurrency_for; /* first match counts */
    SubmissionSettings submission;         /* the listener and the limits of submission */
    LocalMailSettings local_mail;          /* mail for this machine: origin, aliases, spool */
    int module_server_port = 0;            /* [TolvaneE] SERVER_PORT: where the module delivers */
    std::vector<DkimKeySetting> dkim_keys; /* [DKIM]: the keys messages are signed with */
};

/* The settings of this process: set by the command line before any thread,
 * never changed after. */
extern HostSettings g_host_settings;

/* live_host_settings - the settings in force in a running host: those `tolvane
 * reload` last put in place (the keys that may change while it runs), else
 * g_host_settings. A reader keeps the snapshot it took for as long as it uses
 * it; a reload never changes a snapshot, it puts a new one in place. */
std::shared_ptr<const HostSettings> live_host_settings();
/* put_live_host_settings - settings in place of the live ones; nullptr puts
 * g_host_settings back. */
void put_live_host_settings(std::shared_ptr<const HostSettings> settings);

/* host_settings_defaults - the built-in settings for base (no file read). */
void host_settings_defaults(HostSettings *settings, const std::string &base);
/* host_read_settings - read [GENERAL] MYNAME and the [Host] section of
 * base/TOLVANE.INI into settings. 0 with *error set when the file cannot be read
 * or a [Host] value is wrong. */
int host_read_settings(const std::string &base, HostSettings *settings, std::string *error);
/* parse_duration - "90", "90s", "15m", "2h", "5d" into seconds; 0 when bad. */
int parse_duration(const std::string &text, int64_t *seconds);
/* parse_schedule - "5m,15m,30m" into seconds; 0 when any item is bad or empty. */
int parse_schedule(const std::string &text, std::vector<int64_t> *schedule);
/* parse_limit - a decimal count from 1 to DEST_CONCURRENCY_MAX; 0 when bad. */
int parse_limit(const std::string &text, int *limit);
/* parse_destination_limits - "PATTERN N, PATTERN N" (N from 1 to
 * DEST_CONCURRENCY_MAX); 0 when an item is bad. */
int parse_destination_limits(const std::string &text, std::vector<DestinationLimit> *limits);
/* valid_host_id - 1 when id can name a host (HOST_ID). */
int valid_host_id(const std::string &id);
/* ini_has_section - 1 when the INI text holds [name] (case ignored). */
int ini_has_section(const std::string &text, const char *name);
/* report_sender - the From address of the host's own messages: POSTMASTER, or
 * postmaster at MYNAME ("localhost" without one). */
std::string report_sender(const HostSettings &settings);
/* mail_host_name - MYNAME, or "localhost" when it is not set. */
std::string mail_host_name(const HostSettings &settings);
/* mail_origin - the domain that completes a bare name: MYORIGIN, else the
 * first line of /etc/mailname, else mail_host_name. */
std::string mail_origin(const HostSettings &settings);

} // namespace tolvane::host

#endif
