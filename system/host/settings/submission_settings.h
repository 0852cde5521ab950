/*
 * submission_settings.h - the [Host] keys of the ways mail comes in from
 * applications: the SMTP listener (LISTEN, LISTEN_ANY, MYNETWORKS, the TLS
 * certificate and key, the users file of AUTH, its connection limits,
 * time-out and session time), and the limits every way shares (MAX_MESSAGE_SIZE,
 * MAX_RECIPIENTS).
 *
 * The keys are read by their rows (host_setting_rows.cpp). Serves the
 * listener's start and the submission paths.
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
    std::size_t max_message_size = 0; /* the defaults: their rows (host_setting_rows.cpp) */
    std::size_t max_recipients = 0;
    std::string tls_certificate; /* LISTEN_CERT, relative to the base directory */
    std::string tls_key;         /* LISTEN_KEY */
    std::string users_file;      /* LISTEN_USERS; "" no AUTH */
    int max_connections = 0;
    int max_connections_per_client = 0;
    int64_t timeout = 0;      /* seconds, LISTEN_TIMEOUT */
    int64_t session_time = 0; /* seconds, LISTEN_SESSION_TIME */
};

} // namespace tolvane::host

#endif
