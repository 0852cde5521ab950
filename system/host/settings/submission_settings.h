/*
 * submission_settings.h - the [Host] keys of the ways mail comes in from
 * applications: the SMTP listener (LISTEN, LISTEN_ANY, MYNETWORKS, the TLS
 * certificate and key, the users file of AUTH, its connection limits,
 * time-out and session time), and the limits every way shares (MAX_MESSAGE_SIZE,
 * MAX_RECIPIENTS).
 *
 * Serves host_settings.cpp (which reads the [Host] section) and `tolvane check`.
 * Return contract: read_submission_setting gives 1 taken, 0 a bad value (with
 * *why), -1 not one of these keys.
 */
#ifndef TV_SYSTEM_HOST_SETTINGS_SUBMISSION_SETTINGS_H
#define TV_SYSTEM_HOST_SETTINGS_SUBMISSION_SETTINGS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "system/host/listener/net.h"

namespace tolvane::host {

/* The largest message any way of submission takes: the queue's own limit. */
inline constexpr std::size_t SUBMISSION_SIZE_MAX = 64u * 1024 * 1024;

struct SubmissionSettings {
    std::vector<listener::Endpoint> listen; /* LISTEN; empty: no SMTP listener */
    bool listen_any = false;                /* LISTEN_ANY: addresses beyond loopback */
    std::vector<listener::Network> mynetworks;
    std::size_t max_message_size = SUBMISSION_SIZE_MAX;
    std::size_t max_recipients = 1000;
    std::string tls_certificate; /* LISTEN_CERT, relative to the base directory */
    std::string tls_key;         /* LISTEN_KEY */
    std::string users_file;      /* LISTEN_USERS; "" no AUTH */
    int max_connections = 100;
    int max_connections_per_client = 50;
    int64_t timeout = 300;       /* seconds, LISTEN_TIMEOUT */
    int64_t session_time = 3600; /* seconds, LISTEN_SESSION_TIME */
};

/* read_submission_setting - one [Host] key and its value. */
int read_submission_setting(const std::string &key, const std::string &value,
                            SubmissionSettings *settings, std::string *why);
/* check_submission_setting - whether the value is good for the key, as the host
 * reads it (for `tolvane check`): 1 good, 0 bad (with *why), -1 no such key. */
int check_submission_setting(const std::string &key, const std::string &value, std::string *why);

} // namespace tolvane::host

#endif
