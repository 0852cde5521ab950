/*
 * tcp_tls_sessions.h - the client's TLS sessions kept per server for resumption.
 *
 * A connection to a server that gave us a session before offers it again, so
 * the server skips its certificate and signature and we skip parsing them. A
 * session taken leaves the cache; tcp_tls.cpp puts it back when it may serve
 * again (a TLS 1.2 session, a TLS 1.3 ticket the server gave no successor for).
 * The cache is bounded in size (sessions per server, servers) and in lifetime
 * (the server's own lifetime for the session, at most an hour).
 *
 * The cache keeps each session in its encoded form and hands out a new object
 * made from it: a session the library gave us is still in use by the
 * connection that received it, and sharing that object (and its certificate
 * list) with a handshake on another thread made the two threads free and copy
 * the same certificates, ordered only by the library's atomic reference counts.
 * Every object handed out is the taker's alone.
 *
 * Used by tcp_tls.cpp; one cache serves the whole process, any thread.
 */
#ifndef TV_SYSTEM_TCPIP_TLS_SESSIONS_H
#define TV_SYSTEM_TCPIP_TLS_SESSIONS_H

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

typedef struct ssl_session_st SSL_SESSION;

#pragma GCC visibility push(hidden)

namespace tolvane::tcpip {

/* SessionLimits - how much the cache may hold, and for how long. */
struct SessionLimits {
    size_t per_server = 16;          /* sessions kept for one server */
    size_t servers = 256;            /* servers with sessions kept */
    int64_t lifetime_seconds = 3600; /* a session is never offered after this */
};

/* SessionCache - resumable client sessions by server ("address:port"). Times
 * are seconds of the wall clock, as OpenSSL stamps its sessions. */
class SessionCache {
public:
    explicit SessionCache(SessionLimits limits = {}) : limits_(limits) {}

    /* keep - hold a copy of session for server; the caller's reference is
     * taken over and freed. A session that cannot be resumed is not kept. The
     * oldest session of a full server, and the least recently used server of a
     * full cache, make room. */
    void keep(const std::string &server, SSL_SESSION *session, int64_t now);
    /* take - a live session for server, a new object which the caller then
     * owns, or nullptr. It leaves the cache. */
    SSL_SESSION *take(const std::string &server, int64_t now);
    /* size - the sessions held, over all servers. */
    size_t size() const;
    /* servers - the servers with sessions held. */
    size_t servers() const;

private:
    struct Kept {
        std::string encoded; /* the session as i2d_SSL_SESSION writes it */
        int64_t expires;     /* not offered from this second on */
    };
    struct Server {
        std::deque<Kept> sessions; /* oldest first */
        uint64_t last_use = 0;
    };

    /* drop_expired - forget the sessions of one server that are past their time. */
    static void drop_expired(Server &server, int64_t now);
    /* make_room_for_server - forget the least recently used server (lock held). */
    void make_room_for_server();

    SessionLimits limits_;
    mutable std::mutex lock_;
    std::unordered_map<std::string, Server> by_server_; /* under lock_ */
    uint64_t uses_ = 0;                                 /* under lock_ */
};

/* client_sessions - the process's cache, made on first use and never destroyed
 * (a detached thread may still finish a handshake while the process exits). */
SessionCache &client_sessions();

} // namespace tolvane::tcpip

#pragma GCC visibility pop

#endif
