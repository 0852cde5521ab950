/*
 * listener_harness.cpp - the socket-pair session harness of the listener tests.
 */
#include "tests/unit/host/listener/listener_harness.h"

#include <csignal>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/process_helpers.h"

namespace listener_test {

Owner::Owner()
{
    answer.ok = true;
    answer.job_id = "J1";
}

// The returned lambda keeps a pointer to this Owner, so the Owner must outlive the session that
// calls it. The call comes on the session's thread while the test reads from its own, which is why
// the message is stored under the mutex.
ls::AcceptMessage Owner::function()
{
    return [this](const ls::Envelope &envelope, std::string &&data) {
        std::lock_guard<std::mutex> guard(mutex);
        taken.push_back({envelope, std::move(data)});
        return answer;
    };
}

// Returns a copy made under the lock, so a test can look through it while the session may still be
// adding messages.
std::vector<Taken> Owner::messages()
{
    std::lock_guard<std::mutex> guard(mutex);
    return taken;
}

ls::ServerConfig base_config()
{
    ls::ServerConfig c;
    c.hostname = "mx.test";
    // Shorter than the 5000 ms that reply() and closed() wait by default, so a test can see an
    // idle session end without passing its own wait.
    c.limits.idle_timeout = std::chrono::milliseconds(3000);
    return c;
}

SessionHarness::SessionHarness(const std::string &client_address, ls::ServerConfig config,
                               SSL_CTX *tls, ls::UserTable *users, const std::string &early,
                               ls::AuthThrottle *throttle)
    : config_(std::move(config)), accept_(owner.function()),
      budget_(config_.limits.max_buffered_bytes), context_{config_, accept_, budget_,
                                                           tls,     users,   throttle}
{
    // SSL_write has no counterpart to the MSG_NOSIGNAL that the plain send passes, so the signal
    // is ignored for the whole process.
    signal(SIGPIPE, SIG_IGN); /* the client writes to sessions that closed */
    config_.log = [this](const std::string &line) {
        std::lock_guard<std::mutex> guard(log_mutex_);
        log_.push_back(line);
    };
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return;
    client_fd_ = fds[1];
    // Nothing reads the other end yet and the socket blocks, so early must fit in the socket
    // buffer or the constructor would hang here.
    if (!early.empty())
        send(early);
    ls::IpAddress client;
    ls::IpAddress::from_text(client_address, &client);
    int server_fd = fds[0];
    thread_ = std::thread([this, server_fd, client] {
        {
            // The inner scope destroys the Connection before its descriptor is closed. That close
            // is what the client sees as end of stream in reply() and closed().
            ls::Connection connection(server_fd);
            ls::run_session(connection, client, context_, "T1");
        }
        close(server_fd);
    });
}

SessionHarness::~SessionHarness()
{
    // Hanging up comes before the join: a session blocked on a read then sees end of stream and
    // can finish, where it would otherwise sit out its idle time-out.
    hang_up();
    if (thread_.joinable())
        thread_.join();
    if (client_ssl_)
        SSL_free(client_ssl_);
    if (client_tls_)
        SSL_CTX_free(client_tls_);
}

void SessionHarness::hang_up()
{
    if (client_fd_ >= 0)
        close(client_fd_);
    // A test may hang up itself and the destructor calls this again; -1 keeps the second call from
    // closing a number that has since been reused.
    client_fd_ = -1;
}

std::vector<std::string> SessionHarness::log_lines()
{
    std::lock_guard<std::mutex> guard(log_mutex_);
    return log_;
}

bool SessionHarness::send(const std::string &bytes)
{
    // A write may take only part of the bytes, so the loop goes on from the first unsent one.
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n =
            client_ssl_
                ? SSL_write(client_ssl_, bytes.data() + done, (int)(bytes.size() - done))
                : ::send(client_fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += (std::size_t)n;
    }
    return true;
}

std::string SessionHarness::reply(int timeout_ms)
{
    std::string whole;
    for (;;) {
        // Bytes past the first whole reply stay in pending_ for the next call, so pipelined
        // replies come out one at a time.
        std::size_t end = pending_.find("\r\n");
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 2);
            whole += (whole.empty() ? "" : "\n") + line;
            // A hyphen after the code means more lines follow: "250-a" then "250 b" gives
            // "250-a\n250 b". A line under four characters ends the reply too.
            if (line.size() < 4 || line[3] != '-')
                return whole;
            continue;
        }
        // Bytes that OpenSSL has already decrypted no longer show on the socket, so poll would
        // wait for them in vain.
        if (!client_ssl_ || SSL_pending(client_ssl_) == 0) {
            struct pollfd p = {client_fd_, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) <= 0)
                return "";
        }
        char buffer[65536];
        ssize_t n = client_ssl_ ? SSL_read(client_ssl_, buffer, (int)sizeof buffer)
                                : recv(client_fd_, buffer, sizeof buffer, 0);
        if (n <= 0)
            return "";
        pending_.append(buffer, (std::size_t)n);
    }
}

std::string SessionHarness::talk(const std::string &line)
{
    if (!send(line + "\r\n"))
        return "";
    return reply();
}

bool SessionHarness::closed(int timeout_ms)
{
    // Reads the raw socket and throws the bytes away, even under TLS, until end of stream or an
    // error. Each arrival starts the wait afresh.
    for (;;) {
        struct pollfd p = {client_fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return false;
        char buffer[4096];
        ssize_t n = recv(client_fd_, buffer, sizeof buffer, 0);
        if (n <= 0)
            return true;
    }
}

bool SessionHarness::start_tls()
{
    // A new client context does not verify the peer by default, so the self-signed certificate
    // passes.
    client_tls_ = SSL_CTX_new(TLS_client_method());
    if (!client_tls_)
        return false;
    client_ssl_ = SSL_new(client_tls_);
    if (!client_ssl_ || SSL_set_fd(client_ssl_, client_fd_) != 1)
        return false;
    return SSL_connect(client_ssl_) == 1;
}

SSL_CTX *make_tls_context(const std::string &dir)
{
    // The key is written without a passphrase (-nodes), so loading it below never prompts. The
    // caller owns the returned context; the harness frees only its client side.
    std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
    int status = 0;
    tvtest::StartOptions options;
    options.search_path = true;
    if (!tvtest::run_process({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                              "2", "-subj", "/CN=mx.test", "-keyout", key, "-out", cert},
                             options, 60000, &status) ||
        tvtest::exit_code(status) != 0)
        return nullptr;
    SSL_CTX *context = SSL_CTX_new(TLS_server_method());
    if (!context || SSL_CTX_use_certificate_chain_file(context, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        // The context may be null here, which SSL_CTX_free accepts.
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}

} // namespace listener_test
