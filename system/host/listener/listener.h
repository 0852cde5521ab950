/*
 * listener.h - the SMTP submission listener: an RFC 5321 server for the
 * applications of this machine (and of trusted networks) that hands every
 * message it takes to one "accept message" function of its owner and answers
 * the final dot only with that function's verdict.
 *
 * What a caller sees: start a Server with a ServerConfig and an AcceptMessage;
 * it listens until stop() or its end. The server speaks EHLO/HELO, MAIL, RCPT,
 * DATA, RSET, NOOP, QUIT, HELP, VRFY (252), STARTTLS when a certificate and key
 * are given, AUTH PLAIN and LOGIN (over TLS or from loopback) against a users
 * file, and the extensions PIPELINING, SIZE, 8BITMIME, ENHANCEDSTATUSCODES. It
 * relays only for loopback clients, trusted networks and authenticated users;
 * postmaster (bare, or at one of the local domains) it takes from anyone.
 * Every limit of Limits holds against any client.
 *
 * Serves the host's run (the [Host] LISTEN setting). Nothing here throws; start
 * gives null with a reason.
 */
#ifndef TV_SYSTEM_HOST_LISTENER_LISTENER_H
#define TV_SYSTEM_HOST_LISTENER_LISTENER_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "system/host/listener/net.h"

namespace tolvane::host::listener {

/* What no client can pass. */
struct Limits {
    std::size_t max_message_size = 10 * 1024 * 1024; /* octets as received, SIZE */
    std::size_t max_recipients = 1000;               /* per message */
    std::size_t max_command_line = 2048;             /* octets without CR LF */
    std::size_t max_data_line = 8000;                /* octets without CR LF */
    int max_commands_before_mail = 20;               /* other commands since the last MAIL */
    int max_errors = 10;                             /* refused commands per connection */
    int max_auth_failures = 3;                       /* per connection */
    /* the wait before an AUTH attempt is judged, after a recent failure from
     * the same client address or for the same user: the first, doubled with
     * every further failure, never more than the longest */
    std::chrono::milliseconds auth_delay_first{500};
    std::chrono::milliseconds auth_delay_longest{30000};
    int max_connections = 100;           /* at once, all clients */
    int max_connections_per_client = 50; /* at once, per client address */
    /* of max_connections, the places only loopback and trusted clients take;
     * a full listener cuts the slowest other connection older than this */
    int kept_for_trusted = 10;
    std::chrono::milliseconds cut_slowest_after{10000};
    std::chrono::milliseconds idle_timeout{300000};      /* for each command and data line */
    std::chrono::milliseconds max_session_time{3600000}; /* a connection from start to end */
    std::size_t max_buffered_bytes = 256 * 1024 * 1024;  /* messages in memory, all sessions */
};

/* Where a message came from: what its Received header tells. */
struct Origin {
    std::string helo;           /* the name the client gave; "" none */
    std::string client_address; /* "127.0.0.1", "::1"; "" for a local program */
    std::string protocol;       /* "ESMTP", "ESMTPSA", "HTTP", "local" ... */
    std::string tls;            /* "TLSv1.3 with cipher ..." or "" */
    std::string user;           /* the authenticated user; "" none */
    long local_uid = -1;        /* the submitting user of this machine; -1 none */
    std::string id;             /* the session's identifier, for the logs */
};

/* One message's envelope. */
struct Envelope {
    std::string sender;      /* "" for the null reverse path <> */
    std::string sender_name; /* the sender's full name, for a From: field to add; "" none */
    std::vector<std::string> recipients;
    Origin origin;
};

/* The owner's verdict on a message. */
struct Accepted {
    bool ok = false;
    bool temporary = true; /* when not ok: try again later (4xx) or never (5xx) */
    std::string job_id;    /* when ok */
    /* when not ok: why; a temporary failure's is for the log only, a
     * permanent one's (what is wrong with the message) the client is told */
    std::string error;
};

/* accept_message - queue the message (LF line ends, dot-stuffing undone, no
 * Received header of this server yet) durably before it returns ok. Called on
 * a connection's thread; several may run at once. */
using AcceptMessage = std::function<Accepted(const Envelope &, std::string &&data)>;

struct ServerConfig {
    std::vector<Endpoint> endpoints;
    bool listen_any = false; /* allow endpoints that are not loopback addresses */
    std::string hostname;    /* the greeting and the EHLO reply */
    Limits limits;
    std::vector<Network> trusted_networks;  /* relay for these besides loopback */
    std::vector<std::string> local_domains; /* postmaster there is taken from any client */
    std::string tls_certificate;            /* PEM chain; with the key: STARTTLS */
    std::string tls_key;
    std::string users_file; /* "" no AUTH */
    std::function<void(const std::string &)> log;
};

/* check_config - the problems that keep start from serving config, found
 * without binding anything: an address beyond loopback without listen_any,
 * a certificate without a key (or the other way), TLS files that cannot be
 * used, a users file that cannot be read. Empty: none. */
std::vector<std::string> check_config(const ServerConfig &config);

class Server {
public:
    /* start - listen on every endpoint and serve; null with *error when an
     * endpoint, the TLS files or the users file cannot be used. */
    static std::unique_ptr<Server> start(ServerConfig config, AcceptMessage accept,
                                         std::string *error);
    virtual ~Server() = default;
    /* stop - close the listening sockets, end every connection, wait for
     * their threads. */
    virtual void stop() = 0;
    /* bound - the endpoints as bound (a port 0 of the configuration filled in). */
    virtual std::vector<Endpoint> bound() const = 0;
};

} // namespace tolvane::host::listener

#endif
