/*
 * listener_harness.h - one listener session on one end of a socket pair, with
 * the client address a test chooses, a recording accept function and a raw
 * client on the other end that sends bytes and reads whole replies.
 */
#ifndef TV_TESTS_UNIT_HOST_LISTENER_HARNESS_H
#define TV_TESTS_UNIT_HOST_LISTENER_HARNESS_H

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "system/host/listener/listener.h"
#include "system/host/listener/session.h"

namespace listener_test {

namespace ls = tolvane::host::listener;

/* A message the session handed over. */
struct Taken {
    ls::Envelope envelope;
    std::string data;
};

/* What the harness's accept function records and answers. */
struct Owner {
    std::mutex mutex;
    std::vector<Taken> taken;
    ls::Accepted answer; /* ok with job_id "J1" unless a test changes it */
    Owner();
    ls::AcceptMessage function();
    std::vector<Taken> messages();
};

class SessionHarness {
public:
    /* start - run a session for a client at client_address on the server side
     * of a fresh socket pair; early bytes are in the socket before it starts. */
    SessionHarness(const std::string &client_address, ls::ServerConfig config,
                   SSL_CTX *tls = nullptr, ls::UserTable *users = nullptr,
                   const std::string &early = "", ls::AuthThrottle *throttle = nullptr);
    ~SessionHarness();
    SessionHarness(const SessionHarness &) = delete;
    SessionHarness &operator=(const SessionHarness &) = delete;

    /* send - raw bytes to the session; false when it is gone. */
    bool send(const std::string &bytes);
    /* reply - the next whole reply (every line, CR LF removed, joined by LF);
     * "" when the session closed or nothing came within timeout_ms. */
    std::string reply(int timeout_ms = 5000);
    /* talk - send a line (CR LF added) and read the reply. */
    std::string talk(const std::string &line);
    /* closed - whether the session closed its end within timeout_ms. */
    bool closed(int timeout_ms = 5000);
    /* hang_up - close the client's end. */
    void hang_up();
    /* start_tls - the client side of a TLS handshake; send and reply go
     * through TLS afterwards. */
    bool start_tls();
    /* log_lines - what the session logged so far. */
    std::vector<std::string> log_lines();

    Owner owner;

private:
    ls::ServerConfig config_;
    ls::AcceptMessage accept_;
    ls::MemoryBudget budget_;
    ls::SessionContext context_;
    int client_fd_ = -1;
    SSL_CTX *client_tls_ = nullptr;
    SSL *client_ssl_ = nullptr;
    std::vector<std::string> log_;
    std::thread thread_;
    std::string pending_;
    std::mutex log_mutex_;
};

/* base_config - a server configuration with small, quick limits for tests. */
ls::ServerConfig base_config();

/* make_tls_context - a server TLS context with a fresh self-signed
 * certificate in dir (made with the openssl program); null on failure. */
SSL_CTX *make_tls_context(const std::string &dir);

} // namespace listener_test

#endif
