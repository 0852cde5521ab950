/*
 * local_socket.cpp - the local submission socket (see local_socket.h): the
 * server that the running host keeps on base/submit.sock and the client that
 * the sendmail command uses.
 *
 * The server trusts nothing the client says about itself: the uid comes from
 * the kernel, the sender is checked as the SMTP listener checks it (or is a
 * bare name of this machine), a recipient is bounded printable text (a bare
 * name is completed by the owner, one that is no address fails alone in its
 * job, with a report to the sender, never the whole message), the request line
 * and the message are bounded, and the whole request must arrive within the
 * time-out (its first line soon after the connection is served). At most
 * max_connections requests are served at once and at most
 * max_connections_per_uid of one user; the acceptor takes every connection at
 * once and keeps those without a place waiting in its own list (bounded per
 * user and in all), so a full backlog never makes another user's connect
 * hang.
 *
 * Serves the host's run and the sendmail command. Return contracts in the
 * header.
 */
#include "system/host/listener/local_socket.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "system/host/listener/path.h"
#include "system/host/listener/session_threads.h"

namespace tolvane::host::listener {

namespace {

using Clock = std::chrono::steady_clock;

const std::size_t REQUEST_LINE_MAX = 1024 * 1024;
const std::size_t SENDER_NAME_MAX = 200;
const int CLIENT_TIMEOUT_MS = 120000;
/* connections waiting for a place: of one user, and in all */
const std::size_t WAITING_PER_UID = 32;
const std::size_t WAITING_MAX = 256;

/* unix_address - the sockaddr of path; false when the path is too long. */
bool unix_address(const std::string &path, sockaddr_un *address)
{
    // With sun_path of 108 bytes, as on Linux, a path of 107 bytes still fits and one of 108 is
    // refused, because the copy below includes the terminating NUL.
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof address->sun_path)
        return false;
    memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

/* connect_to - a connected socket, or -1 with errno. */
int connect_to(const std::string &path)
{
    sockaddr_un address;
    if (!unix_address(path, &address)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        // close may change errno, and the callers turn the errno of the failed connect into their
        // message.
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

/* read_more - append what arrives before the deadline; false at the end of the
 * connection, a failure or the deadline. */
bool read_more(int fd, std::string *buffer, std::size_t want, Clock::time_point deadline)
{
    // Each call does at most one successful recv, so callers loop until they have what they need.
    // The deadline is absolute: a client that sends a byte at a time gains no extra time. Less
    // than a whole millisecond left counts as passed.
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        struct pollfd p = {fd, POLLIN, 0};
        int n = poll(&p, 1, (int)left.count());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        char chunk[65536];
        // The caller's want is a ceiling, not a promise; it must be above 0, since a recv of 0
        // bytes returns 0 and would look like the end of the connection.
        ssize_t got = recv(fd, chunk, want < sizeof chunk ? want : sizeof chunk, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        buffer->append(chunk, (std::size_t)got);
        return true;
    }
}

/* send_all - the whole text; false when the peer is gone. */
bool send_all(int fd, const std::string &text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        // MSG_NOSIGNAL turns a vanished peer into an error return; a SIGPIPE would by default end
        // the whole process.
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += (std::size_t)n;
    }
    return true;
}

/* printable - control characters become blanks, the text is cut to max. */
/* bare_local_part - a name of this machine without a domain ("root"). */
bool bare_local_part(const std::string &text)
{
    if (text.empty() || text.size() > LOCAL_PART_MAX)
        return false;
    for (unsigned char c : text)
        if (!isalnum(c) && !strchr("!#$%&'*+-/=?^_`{|}~.", c))
            return false;
    return true;
}

/* submitted_recipient - text the queue may hold as a recipient: 1 to 320
 * printable bytes. */
bool submitted_recipient(const std::string &text)
{
    if (text.empty() || text.size() > 320)
        return false;
    for (unsigned char c : text)
        if (c < 32 || c == 127)
            return false;
    return true;
}

/* printable - control characters become blanks, the text is cut to max. */
std::string printable(const std::string &text, std::size_t max)
{
    std::string out;
    for (char c : text) {
        if (out.size() >= max)
            break;
        // The cast matters where char is signed: without it every byte from 128 up would be
        // negative, thus below 32, and UTF-8 text would become blanks. The cut counts bytes and
        // may split a character.
        out += (unsigned char)c < 32 || c == 127 ? ' ' : c;
    }
    return out;
}

/* login_name - the user name of uid, or "uidN" when it has none. */
std::string login_name(uid_t uid)
{
    struct passwd pw, *found = nullptr;
    char buffer[4096];
    // The reentrant form is needed because several session threads may look up names at once. Any
    // failure, a buffer too small included, falls back to a name such as "uid1001".
    if (getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return "uid" + std::to_string((unsigned long)uid);
}

class UnixServer final : public LocalServer {
public:
    UnixServer(LocalConfig config, AcceptMessage accept)
        : config_(std::move(config)), accept_(std::move(accept))
    {
    }
    // The thread callbacks capture this, so the threads must have ended before the members are
    // destroyed.
    ~UnixServer() override { stop(); }
    UnixServer(const UnixServer &) = delete;
    UnixServer &operator=(const UnixServer &) = delete;

    bool open(std::string *error);
    void stop() override;

private:
    /* A connection accepted that waits for a place (the acceptor's own). */
    struct Waiting {
        int fd;
        uid_t uid;
        Clock::time_point since;
    };
    void accept_loop(int wake_fd);
    /* take_new - accept one connection and queue it, or refuse it at once;
     * false when none was waiting. */
    bool take_new();
    /* start_waiting - serve the waiting connections that have a place now, in
     * their order; answer those that waited too long. */
    void start_waiting();
    /* refuse_now - a temporary refusal on a connection nobody serves. */
    void refuse_now(int fd, const std::string &why);
    void serve(int fd, uid_t uid);
    /* answer - the request on fd, taken apart and handed over; the reply. */
    nlohmann::json answer(int fd, uid_t uid);
    void log(const std::string &text) const
    {
        if (config_.log)
            config_.log(text);
    }

    LocalConfig config_;
    AcceptMessage accept_;
    int listen_fd_ = -1;
    AcceptorThread acceptor_;
    SessionThreads threads_;
    std::deque<Waiting> waiting_; /* the acceptor thread's alone */
    Clock::time_point last_refusal_log_{};
    std::mutex mutex_; /* guards what follows */
    int active_ = 0;
    std::map<uid_t, int> active_per_uid_;
    unsigned long serial_ = 0;
    bool stopped_ = false;
};

bool UnixServer::open(std::string *error)
{
    sockaddr_un address;
    if (!unix_address(config_.path, &address)) {
        *error = "the socket name " + config_.path + " is too long";
        return false;
    }
    int live = connect_to(config_.path);
    if (live >= 0) {
        close(live);
        *error = "another host serves " + config_.path;
        return false;
    }
    unlink(config_.path.c_str());
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0 ||
        bind(listen_fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        chmod(config_.path.c_str(), 0666) != 0 || listen(listen_fd_, 64) != 0) {
        *error = "cannot listen on " + config_.path + ": " + strerror(errno);
        return false;
    }
    return acceptor_.start([this](int wake_fd) { accept_loop(wake_fd); }, error);
}

void UnixServer::accept_loop(int wake_fd)
{
    struct pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    for (;;) {
        int n = poll(fds, 2, waiting_.empty() ? 1000 : 20);
        if (fds[1].revents & POLLIN)
            break;
        threads_.reap();
        /* every connection waiting in the backlog, so that it never fills */
        for (int i = 0; n > 0 && (fds[0].revents & POLLIN) && i < 64; i++)
            if (!take_new())
                break;
        start_waiting();
    }
    for (const Waiting &w : waiting_)
        close(w.fd);
    waiting_.clear();
}

bool UnixServer::take_new()
{
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return false;
    struct ucred peer = {};
    socklen_t size = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        refuse_now(fd, "the caller is unknown");
        return true;
    }
    std::size_t of_uid = 0;
    for (const Waiting &w : waiting_)
        of_uid += w.uid == peer.uid ? 1 : 0;
    if (of_uid >= WAITING_PER_UID || waiting_.size() >= WAITING_MAX) {
        Clock::time_point now = Clock::now();
        if (now - last_refusal_log_ >= std::chrono::seconds(1)) {
            last_refusal_log_ = now;
            log("local submission: too many connections at once from uid " +
                std::to_string((long)peer.uid) + "; refused for now");
        }
        refuse_now(fd, "too many submissions at once; try again later");
        return true;
    }
    waiting_.push_back({fd, peer.uid, Clock::now()});
    return true;
}

void UnixServer::start_waiting()
{
    Clock::time_point now = Clock::now();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (now - it->since > config_.timeout) {
            refuse_now(it->fd, "no place to serve the submission became free in time");
            it = waiting_.erase(it);
            continue;
        }
        uid_t uid = it->uid;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            auto of_uid = active_per_uid_.find(uid);
            if (active_ >= config_.max_connections ||
                (of_uid != active_per_uid_.end() &&
                 of_uid->second >= config_.max_connections_per_uid)) {
                ++it;
                continue;
            }
            active_++;
            active_per_uid_[uid]++;
        }
        int fd = it->fd;
        it = waiting_.erase(it);
        if (!threads_.start(fd, [this, uid](int session_fd) { serve(session_fd, uid); })) {
            std::lock_guard<std::mutex> guard(mutex_);
            active_--;
            if (--active_per_uid_[uid] == 0)
                active_per_uid_.erase(uid);
        }
    }
}

void UnixServer::refuse_now(int fd, const std::string &why)
{
    nlohmann::json reply = {{"ok", false}, {"temporary", true}, {"error", why}};
    std::string text = reply.dump() + "\n";
    /* a new connection's buffer is empty: the short answer never waits */
    (void)!send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    close(fd);
}

void UnixServer::serve(int fd, uid_t uid)
{
    nlohmann::json reply;
    try {
        reply = answer(fd, uid);
    } catch (const std::exception &e) {
        reply = {{"ok", false}, {"temporary", true}, {"error", "the request failed"}};
        log(std::string("local submission failed: ") + e.what());
    }
    send_all(fd, reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    std::lock_guard<std::mutex> guard(mutex_);
    active_--;
    if (--active_per_uid_[uid] == 0)
        active_per_uid_.erase(uid);
}

nlohmann::json UnixServer::answer(int fd, uid_t uid)
{
    auto refuse = [](const std::string &why) {
        return nlohmann::json({{"ok", false}, {"temporary", false}, {"error", why}});
    };
    Clock::time_point start = Clock::now();
    Clock::time_point deadline = start + config_.timeout;
    Clock::time_point line_deadline = std::min(deadline, start + config_.request_timeout);
    std::string buffer;
    std::size_t newline;
    while ((newline = buffer.find('\n')) == std::string::npos) {
        if (buffer.size() > REQUEST_LINE_MAX)
            return refuse("the request line is too long");
        if (!read_more(fd, &buffer, REQUEST_LINE_MAX + 1 - buffer.size(), line_deadline))
            return refuse("the request did not arrive whole");
    }
    nlohmann::json q = nlohmann::json::parse(buffer.substr(0, newline), nullptr, false);
    buffer.erase(0, newline + 1);
    if (q.is_object() && q.value("list", false) == true) {
        if (!config_.list_queue)
            return refuse("this host gives no queue listings");
        log("queue listing for uid " + std::to_string((long)uid));
        return {{"ok", true}, {"text", config_.list_queue((long)uid)}};
    }
    if (!q.is_object() || !q.contains("recipients") || !q["recipients"].is_array() ||
        !q.contains("size") || !q["size"].is_number_unsigned())
        return refuse("the request is not understood");
    std::size_t size = q["size"].get<std::size_t>();
    if (size > config_.max_message_size)
        return refuse("the message is larger than the limit of " +
                      std::to_string(config_.max_message_size) + " bytes");
    Envelope envelope;
    for (const auto &r : q["recipients"]) {
        if (!r.is_string() || !submitted_recipient(r.get<std::string>()))
            return refuse("a recipient is not a mail address: " +
                          printable(r.is_string() ? r.get<std::string>() : r.dump(), 80));
        envelope.recipients.push_back(r.get<std::string>());
    }
    if (envelope.recipients.empty())
        return refuse("no recipients");
    if (envelope.recipients.size() > config_.max_recipients)
        return refuse("more than " + std::to_string(config_.max_recipients) + " recipients");
    std::string sender = q.value("sender", "");
    if (!q.value("have_sender", false)) {
        sender =
            login_name(uid) + "@" + (config_.hostname.empty() ? "localhost" : config_.hostname);
    } else if (sender == "<>") {
        sender.clear();
    }
    if (!sender.empty() && !valid_mailbox(sender) && !bare_local_part(sender))
        return refuse("the sender is not a mail address: " + printable(sender, 80));
    envelope.sender = sender;
    envelope.sender_name = printable(q.value("sender_name", ""), SENDER_NAME_MAX);
    while (buffer.size() < size)
        if (!read_more(fd, &buffer, size - buffer.size(), deadline))
            return refuse("the message did not arrive whole");
    if (buffer.size() > size)
        return refuse("more bytes came than the request announced");
    {
        std::lock_guard<std::mutex> guard(mutex_);
        envelope.origin.id = "L" + std::to_string(++serial_);
    }
    envelope.origin.protocol = "local";
    envelope.origin.local_uid = (long)uid;
    Accepted verdict = accept_(envelope, std::move(buffer));
    if (!verdict.ok) {
        log("local submission by uid " + std::to_string((long)uid) +
            " not queued: " + verdict.error);
        return {{"ok", false},
                {"temporary", verdict.temporary},
                {"error", verdict.temporary ? "the message could not be queued; try again later"
                                            : "the message cannot be sent: " + verdict.error}};
    }
    log("local submission by uid " + std::to_string((long)uid) + " queued as " + verdict.job_id +
        " from <" + envelope.sender + "> to " + std::to_string(envelope.recipients.size()) +
        " recipient(s), " + std::to_string(size) + " bytes");
    return {{"ok", true}, {"id", verdict.job_id}};
}

void UnixServer::stop()
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (stopped_)
            return;
        stopped_ = true;
    }
    // The acceptor ends first so that no session starts while stop_all runs. mutex_ is released
    // before this, because serve takes it at its end and waiting for it with the lock held would
    // deadlock.
    acceptor_.stop();
    threads_.stop_all();
    // After open found another live host, listen_fd_ is still -1, and this test keeps the
    // destructor from removing that host's socket file.
    if (listen_fd_ >= 0) {
        close(listen_fd_);
        unlink(config_.path.c_str());
    }
    listen_fd_ = -1;
}

} // namespace

std::unique_ptr<LocalServer> LocalServer::start(LocalConfig config, AcceptMessage accept,
                                                std::string *error)
{
    try {
        auto server = std::make_unique<UnixServer>(std::move(config), std::move(accept));
        if (!server->open(error))
            return nullptr;
        return server;
    } catch (const std::exception &e) {
        *error = std::string("cannot start the local submission socket: ") + e.what();
        return nullptr;
    }
}

/* read_answer - the server's one line of JSON (at most max bytes) from fd,
 * which is closed; a non-object when none came whole. */
static nlohmann::json read_answer(int fd, std::size_t max)
{
    std::string answer;
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(CLIENT_TIMEOUT_MS);
    while (answer.find('\n') == std::string::npos && answer.size() < max)
        if (!read_more(fd, &answer, max - answer.size(), deadline))
            break;
    close(fd);
    return nlohmann::json::parse(answer.substr(0, answer.find('\n')), nullptr, false);
}

int local_listing(const std::string &path, std::string *text, std::string *error)
{
    int fd = connect_to(path);
    if (fd < 0) {
        *error = "no running host answers on " + path + ": " + strerror(errno);
        return 0;
    }
    if (!send_all(fd, "{\"list\": true}\n")) {
        close(fd);
        *error = "the running host closed " + path;
        return -1;
    }
    nlohmann::json r = read_answer(fd, LOCAL_LISTING_MAX);
    if (!r.is_object()) {
        *error = "the running host did not answer on " + path;
        return -1;
    }
    if (!r.value("ok", false)) {
        *error = r.value("error", std::string("the listing was refused"));
        return -1;
    }
    *text = r.value("text", "");
    return 1;
}

int local_submit(const std::string &path, const LocalRequest &request, const std::string &message,
                 LocalReply *reply, std::string *error)
{
    int fd = connect_to(path);
    if (fd < 0) {
        *error = "no running host answers on " + path + ": " + strerror(errno);
        return 0;
    }
    nlohmann::json q = {{"have_sender", request.have_sender},
                        {"sender", request.sender},
                        {"sender_name", request.sender_name},
                        {"recipients", request.recipients},
                        {"size", message.size()}};
    std::string head = q.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    /* the server may refuse before the message: its answer counts, not the send */
    bool sent = send_all(fd, head) && send_all(fd, message);
    nlohmann::json r = read_answer(fd, 65536);
    if (!r.is_object()) {
        *error = sent ? "the running host did not answer on " + path
                      : "the running host closed " + path + " before the message was sent";
        return -1;
    }
    reply->ok = r.value("ok", false);
    reply->temporary = r.value("temporary", false);
    reply->job_id = r.value("id", "");
    reply->error = r.value("error", "");
    return 1;
}

} // namespace tolvane::host::listener
