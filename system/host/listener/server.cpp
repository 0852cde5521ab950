/*
 * server.cpp - the listening side of the submission listener: the sockets of
 * every endpoint, one acceptor thread, one thread per connection within the
 * connection limits (in total and per client address), the TLS context for
 * STARTTLS and the users table for AUTH, and a stop that ends every
 * connection and waits for its thread.
 *
 * Serves the host's run through listener.h. The places are slots.h's: some kept
 * for trusted clients, the slowest other connection cut when a newcomer finds
 * them full; a client over a limit gets "421 4.7.0" at once and is closed. Endpoints that are not loopback
 * addresses are refused unless listen_any is set. Return contract: start gives
 * the running server, or null with *error.
 */
#include "system/host/listener/listener.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "system/host/listener/connection.h"
#include "system/host/listener/session.h"
#include "system/host/listener/session_threads.h"
#include "system/host/listener/slots.h"
#include "system/host/listener/users.h"

namespace tolvane::host::listener {

namespace {

const int LISTEN_BACKLOG = 128;
// Upper bound on one poll, so that finished session threads are reaped even while no client
// arrives.
const int REAP_INTERVAL_MS = 1000;

/* tls_error - the last TLS library error as text. */
std::string tls_error()
{
    // Takes the earliest entry of this thread's error queue; the clearing below drops the others,
    // so that a later failure cannot report a stale one.
    unsigned long code = ERR_get_error();
    char text[256] = "unknown error";
    if (code)
        ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

/* make_tls_context - the server context for STARTTLS; null with *error. */
SSL_CTX *make_tls_context(const ServerConfig &config, std::string *error)
{
    SSL_CTX *context = SSL_CTX_new(TLS_server_method());
    if (!context) {
        *error = "cannot set up TLS: " + tls_error();
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    static const unsigned char session_context[] = "tolvane-listener";
    // The size less one leaves the terminating NUL out of the context id.
    SSL_CTX_set_session_id_context(context, session_context, sizeof session_context - 1);
    // The order matters: the check of the pair compares the key with the certificate loaded before
    // it. Each failing branch sets its own text and falls through to the one place that frees the
    // context.
    if (SSL_CTX_use_certificate_chain_file(context, config.tls_certificate.c_str()) != 1) {
        *error = "cannot use the certificate " + config.tls_certificate + ": " + tls_error();
    } else if (SSL_CTX_use_PrivateKey_file(context, config.tls_key.c_str(), SSL_FILETYPE_PEM) !=
               1) {
        *error = "cannot use the key " + config.tls_key + ": " + tls_error();
    } else if (SSL_CTX_check_private_key(context) != 1) {
        *error = "the key " + config.tls_key + " does not belong to the certificate";
    } else {
        return context;
    }
    SSL_CTX_free(context);
    return nullptr;
}

/* endpoints_allowed - every endpoint a loopback address unless listen_any. */
bool endpoints_allowed(const ServerConfig &config, std::string *error)
{
    for (const Endpoint &e : config.endpoints) {
        if (!config.listen_any && !e.address.loopback()) {
            *error = e.text() + " is not a loopback address; set LISTEN_ANY: 1 to listen on it";
            return false;
        }
    }
    return true;
}

/* tls_files_paired - a certificate and a key, or neither. */
bool tls_files_paired(const ServerConfig &config, std::string *error)
{
    // Equal emptiness means both are set or both are missing; only a half-configured pair gets
    // past this line.
    if (config.tls_certificate.empty() == config.tls_key.empty())
        return true;
    *error = "STARTTLS needs both a certificate and a key";
    return false;
}

/* listen_on - a listening socket bound to the endpoint (the bound port filled
 * in); -1 with *error. */
int listen_on(Endpoint *endpoint, std::string *error)
{
    // Large enough for either address family, and zeroed so that the fields not set below are 0.
    sockaddr_storage address{};
    socklen_t size = 0;
    if (endpoint->address.family == AF_INET) {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(endpoint->port);
        memcpy(&v4->sin_addr, endpoint->address.bytes.data(), 4);
        size = sizeof *v4;
    } else {
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(endpoint->port);
        memcpy(&v6->sin6_addr, endpoint->address.bytes.data(), 16);
        size = sizeof *v6;
    }
    int fd = socket(endpoint->address.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("cannot make a socket: ") + strerror(errno);
        return -1;
    }
    int one = 1;
    // Lets a restarted server bind its port again while old connections of that port are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Keeps an IPv6 wildcard socket from taking IPv4 traffic too, so that an IPv4 endpoint with
    // the same port can be bound beside it.
    if (endpoint->address.family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
        listen(fd, LISTEN_BACKLOG) != 0) {
        *error = "cannot listen on " + endpoint->text() + ": " + strerror(errno);
        // The error text is built before this call because close may change errno.
        close(fd);
        return -1;
    }
    sockaddr_storage bound{};
    socklen_t bound_size = sizeof bound;
    // With port 0 the kernel picks a free port; reading the address back puts the real number into
    // the endpoint.
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &bound_size) == 0) {
        endpoint->port =
            ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in *>(&bound)->sin_port
                                             : reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port);
    }
    return fd;
}

// The running server. The acceptor thread runs accept_loop and admit, and each admitted client
// gets a thread that runs serve; all of them use the members here through this. Members are
// initialised in the order of their declaration, so config_ has to stay ahead of budget_,
// throttle_ and slots_, which read its limits.
class TcpServer final : public Server {
public:
    TcpServer(ServerConfig config, AcceptMessage accept)
        : config_(std::move(config)), accept_(std::move(accept)),
          budget_(config_.limits.max_buffered_bytes), context_{config_, accept_, budget_},
          throttle_(config_.limits.auth_delay_first, config_.limits.auth_delay_longest),
          slots_({config_.limits.max_connections, config_.limits.max_connections_per_client,
                  config_.limits.kept_for_trusted, config_.limits.cut_slowest_after})
    {
        context_.throttle = &throttle_;
    }
    // Also cleans up after an open that failed halfway: sockets and TLS context made so far are in
    // members, and stop releases them.
    ~TcpServer() override { stop(); }
    TcpServer(const TcpServer &) = delete;
    TcpServer &operator=(const TcpServer &) = delete;

    bool open(std::string *error);
    void stop() override;
    std::vector<Endpoint> bound() const override { return bound_; }

private:
    void accept_loop(int wake_fd);
    /* admit - start a session for the client, or refuse it over a limit. */
    void admit(int fd, const sockaddr_storage &peer);
    void serve(int fd, const IpAddress &client, const std::string &id,
               std::shared_ptr<std::atomic<uint64_t>> received);
    bool trusted(const IpAddress &client) const;
    void log(const std::string &text) const
    {
        if (config_.log)
            config_.log(text);
    }

    ServerConfig config_;
    AcceptMessage accept_;
    MemoryBudget budget_;
    SessionContext context_;
    AuthThrottle throttle_; /* shared by every session */
    SlotTable slots_;
    SSL_CTX *tls_ = nullptr;
    std::unique_ptr<UserTable> users_;
    std::vector<int> listen_fds_;
    std::vector<Endpoint> bound_;
    AcceptorThread acceptor_;

    SessionThreads threads_;

    std::mutex mutex_; /* guards what follows */
    bool stopped_ = false;
    unsigned long serial_ = 0;
};

// Checks that need no resources come first, then TLS and users, then the sockets. The acceptor
// starts last because its thread reads listen_fds_ and context_ without a lock; neither may change
// while it runs.
bool TcpServer::open(std::string *error)
{
    if (config_.endpoints.empty()) {
        *error = "no address to listen on";
        return false;
    }
    if (!endpoints_allowed(config_, error) || !tls_files_paired(config_, error))
        return false;
    if (!config_.tls_certificate.empty()) {
        tls_ = make_tls_context(config_, error);
        if (!tls_)
            return false;
    }
    if (!config_.users_file.empty()) {
        users_ = std::make_unique<UserTable>(config_.users_file);
        if (!users_->load(error))
            return false;
    }
    // Either pointer is null when the feature is not configured; the session then answers STARTTLS
    // or AUTH with 502.
    context_.tls = tls_;
    context_.users = users_.get();
    // A copy on purpose: listen_on writes the bound port into it, so bound_ gets the real port
    // while config_ keeps the one asked for.
    for (Endpoint e : config_.endpoints) {
        int fd = listen_on(&e, error);
        if (fd < 0)
            return false;
        listen_fds_.push_back(fd);
        bound_.push_back(e);
    }
    return acceptor_.start([this](int wake_fd) { accept_loop(wake_fd); }, error);
}

void TcpServer::accept_loop(int wake_fd)
{
    std::vector<pollfd> fds;
    for (int fd : listen_fds_)
        fds.push_back({fd, POLLIN, 0});
    // The wake descriptor must stay last: the loop tests it through fds.back() and leaves it out
    // of the accept pass. With two listeners they are at 0 and 1, and it is at 2.
    fds.push_back({wake_fd, POLLIN, 0});
    for (;;) {
        int n = poll(fds.data(), fds.size(), REAP_INTERVAL_MS);
        // Tested before anything is accepted, so a stop takes effect even when clients keep
        // arriving.
        if (fds.back().revents & POLLIN)
            return;
        // Placed ahead of the test of n so that it also happens when poll merely timed out.
        threads_.reap();
        if (n <= 0)
            continue;
        for (std::size_t i = 0; i + 1 < fds.size(); i++) {
            if (!(fds[i].revents & POLLIN))
                continue;
            sockaddr_storage peer{};
            socklen_t size = sizeof peer;
            // One client per ready listener and round; poll reports the socket again while more
            // are queued. When descriptors run out the client stays queued and poll would return
            // at once, so the short sleep below keeps the loop from spinning.
            int fd = accept4(fds[i].fd, reinterpret_cast<sockaddr *>(&peer), &size, SOCK_CLOEXEC);
            if (fd >= 0)
                admit(fd, peer);
            else if (errno == EMFILE || errno == ENFILE)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

// Judges by address alone, since no AUTH can have happened yet; the session's own test also counts
// an authenticated user.
bool TcpServer::trusted(const IpAddress &client) const
{
    if (client.loopback())
        return true;
    for (const Network &n : config_.trusted_networks)
        if (n.contains(client))
            return true;
    return false;
}

void TcpServer::admit(int fd, const sockaddr_storage &peer)
{
    IpAddress client = IpAddress::from_socket(peer);
    std::string id;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        char text[40];
        // Seconds in hexadecimal, a dot and a running number: the third client at time 255 is
        // "FF.3". The number keeps ids apart within one second. The longest text with 64-bit
        // values is 16 + 1 + 20 characters and a NUL, 38 bytes.
        snprintf(text, sizeof text, "%lX.%lu", (unsigned long)time(nullptr), ++serial_);
        id = text;
    }
    // One counter goes both to the slot table and, through serve, to the Connection; shared
    // ownership frees neither side from under the other.
    auto received = std::make_shared<std::atomic<uint64_t>>(0);
    // A slot is taken before the thread exists, so each later way out has to give it back: serve
    // at its end, or the failure branch below.
    SlotTable::Admission a = slots_.admit(id, client.text(), trusted(client), fd, received);
    if (!a.cut.empty())
        log("smtp " + client.text() + ": the listener is full; cut the slowest connection, " +
            a.cut);
    if (!a.admitted) {
        std::string line =
            "421 4.7.0 " +
            (config_.hostname.empty() ? std::string("localhost") : config_.hostname) +
            " Error: " + a.refusal + "; try again later\r\n";
        // This runs on the acceptor thread: MSG_DONTWAIT keeps a client that does not read from
        // holding up the others, and MSG_NOSIGNAL turns a SIGPIPE into an error. The line is a
        // courtesy, so a failed send changes nothing.
        ssize_t sent = send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        (void)sent;
        close(fd);
        log("smtp " + client.text() + ": refused, " + a.refusal);
        return;
    }
    // The captures are copies because admit returns while the session is still running.
    if (!threads_.start(fd, [this, client, id, received](int session_fd) {
            serve(session_fd, client, id, received);
        })) {
        // serve never ran for this client, so nothing else would free its slot.
        slots_.leave(id);
        log("smtp " + client.text() + ": refused, no thread for it");
    }
}

void TcpServer::serve(int fd, const IpAddress &client, const std::string &id,
                      std::shared_ptr<std::atomic<uint64_t>> received)
{
    {
        // The inner block destroys the Connection before the slot is given back, so a client
        // counts against the limits until then. run_session catches what a session throws, which
        // lets leave be reached.
        Connection connection(fd);
        connection.count_received(std::move(received));
        run_session(connection, client, context_, id);
    }
    slots_.leave(id);
}

// Ends the server once; a later call, such as the destructor's after an explicit stop, returns at
// the flag. The lock covers only the flag: admit needs the same mutex, and holding it while
// waiting for the acceptor could block both.
void TcpServer::stop()
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (stopped_)
            return;
        stopped_ = true;
    }
    // The acceptor goes first, so that no client is admitted any more and nothing polls the
    // sockets closed next. The TLS context is freed only after the sessions, which may still be
    // using it, have ended.
    acceptor_.stop();
    for (int fd : listen_fds_)
        close(fd);
    listen_fds_.clear();
    threads_.stop_all();
    if (tls_)
        SSL_CTX_free(tls_);
    tls_ = nullptr;
}

} // namespace

// Collects the problems instead of ending at the first, and opens no socket, so a port already in
// use does not show up here.
std::vector<std::string> check_config(const ServerConfig &config)
{
    std::vector<std::string> problems;
    std::string error;
    for (const Endpoint &e : config.endpoints) {
        // A configuration with a single endpoint makes endpoints_allowed judge each one alone: two
        // refused addresses give two entries, where the full list would give one.
        ServerConfig one = config;
        one.endpoints = {e};
        if (!endpoints_allowed(one, &error))
            problems.push_back(error);
    }
    if (!tls_files_paired(config, &error)) {
        problems.push_back(error);
    } else if (!config.tls_certificate.empty()) {
        // Built only to see whether the files load and match, then freed at once.
        SSL_CTX *context = make_tls_context(config, &error);
        if (context)
            SSL_CTX_free(context);
        else
            problems.push_back(error);
    }
    if (!config.users_file.empty()) {
        UserTable users(config.users_file);
        if (!users.load(&error))
            problems.push_back(error);
    }
    return problems;
}

std::unique_ptr<Server> Server::start(ServerConfig config, AcceptMessage accept, std::string *error)
{
    try {
        auto server = std::make_unique<TcpServer>(std::move(config), std::move(accept));
        // On false the unique_ptr destroys the server, whose destructor releases whatever open had
        // acquired.
        if (!server->open(error))
            return nullptr;
        return server;
    } catch (const std::exception &e) {
        *error = std::string("cannot start the listener: ") + e.what();
        return nullptr;
    }
}

} // namespace tolvane::host::listener
