/*
 * session.h - the server side of one SMTP dialogue of the submission
 * listener, from the greeting to QUIT, a time-out, a broken limit or the end
 * of the connection.
 *
 * Serves server.cpp (and the tests, which run it on one end of a socket pair).
 * The session hands each message to the owner's AcceptMessage and answers the
 * final dot with its verdict. Nothing here throws.
 */
#ifndef TV_SYSTEM_HOST_LISTENER_SESSION_H
#define TV_SYSTEM_HOST_LISTENER_SESSION_H

#include <atomic>
#include <cstddef>
#include <string>

#include <openssl/ssl.h>

#include "system/host/listener/auth_throttle.h"
#include "system/host/listener/connection.h"
#include "system/host/listener/listener.h"
#include "system/host/listener/net.h"
#include "system/host/listener/users.h"

namespace tolvane::host::listener {

/* The memory that messages in the making may take, all sessions together. */
class MemoryBudget {
public:
    explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
    /* take - n bytes more, or false when they would pass the limit. */
    bool take(std::size_t n);
    void give(std::size_t n) { used_ -= n; }

private:
    std::size_t limit_;
    std::atomic<std::size_t> used_{0};
};

/* What every session of one server shares. */
struct SessionContext {
    const ServerConfig &config;
    const AcceptMessage &accept;
    MemoryBudget &budget;
    SSL_CTX *tls = nullptr;           /* null: no STARTTLS */
    UserTable *users = nullptr;       /* null: no AUTH */
    AuthThrottle *throttle = nullptr; /* null: no waits between AUTH attempts */
};

/* run_session - the whole dialogue with the client at the other end. */
void run_session(Connection &connection, const IpAddress &client, const SessionContext &context,
                 const std::string &id);

} // namespace tolvane::host::listener

#endif
