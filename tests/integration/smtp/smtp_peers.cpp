// The peers of the SMTP client's integration tests; see smtp_peers.h.
#include "tests/integration/smtp/smtp_peers.h"
#include "tests/support/process_helpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock keeps the 30 second bounds below independent of changes to the system time.
double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

sockaddr_in loopback(const char *address, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// send_all - the whole text, or false.
bool send_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string upper(std::string s)
{
    // toupper is undefined for negative values, hence the cast to unsigned char first.
    for (char &c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

// Tries the ports from low to high, both included, by binding each one; 0 means none was free or
// no socket could be made. The probe socket is closed again, so the port is found but not reserved
// for the caller.
int free_port(const char *address, int low, int high)
{
    for (int port = low; port <= high; port++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            return 0;
        int one = 1;
        // Lets a port be bound again while old connections from an earlier run are still in
        // TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = loopback(address, port);
        bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(fd);
        if (ok)
            return port;
    }
    return 0;
}

bool wait_for_port(const char *address, int port, double seconds)
{
    return tvtest::wait_for_port(address, port, seconds);
}

// Gives the exit code, or -1 when run_process reports failure or the child ended other than by
// exiting, for instance by a signal. The limit is converted to milliseconds: 60 becomes 60000.
int run_command(const std::vector<std::string> &argv, double seconds)
{
    tvtest::StartOptions quiet;
    quiet.search_path = true; /* both outputs to /dev/null */
    int status = 0;
    if (!tvtest::run_process(argv, quiet, static_cast<int>(seconds * 1000), &status))
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool make_self_signed(const std::string &dir)
{
    // The -nodes option leaves the key without a passphrase, so the peer can load it unattended.
    // The certificate is valid for two days, enough for one made afresh for each run of the suite.
    int rc = run_command({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                          "-subj", "/CN=mx1.example.test", "-keyout", dir + "/key.pem", "-out",
                          dir + "/cert.pem"},
                         60);
    return rc == 0 && !read_whole_file(dir + "/cert.pem").empty();
}

std::string temp_dir(const char *stem)
{
    return tvtest::make_temp_dir(std::string("/tmp/") + stem + "_");
}

std::string read_whole_file(const std::string &path)
{
    return tvtest::read_file(path);
}

bool PeerProcess::start(const std::vector<std::string> &argv, const std::string &log_path)
{
    tvtest::StartOptions logged;
    logged.log = log_path;
    pid_ = tvtest::start_process(argv, logged);
    return pid_ >= 0;
}

// Resetting pid_ to -1 makes a second call do nothing, so a process number that may since belong
// to another process is not signalled.
void PeerProcess::stop()
{
    if (pid_ <= 0)
        return;
    tvtest::stop_process(pid_, SIGTERM, 10000);
    pid_ = -1;
}

// Takes the first port from kPortLow on that can be bound and listened on. The socket listens
// before the thread starts, so a client may connect as soon as this returns; the kernel queues it
// until run accepts. The script is copied first because the thread reads it without a lock.
bool LoopbackServer::start(const char *address, const LoopbackScript &script)
{
    script_ = script;
    for (int port = kPortLow; port <= kPortHigh && listen_fd_ < 0; port++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = loopback(address, port);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd, 4) == 0) {
            listen_fd_ = fd;
            port_ = port;
        } else {
            close(fd);
        }
    }
    if (listen_fd_ < 0)
        return false;
    thread_ = std::thread([this] { run(); });
    return true;
}

// The order matters: the flag ends the loops, the join waits for the thread, and only then is the
// socket closed, since run still polls it until it returns. A second call finds nothing to join or
// close.
void LoopbackServer::stop()
{
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    if (listen_fd_ >= 0)
        close(listen_fd_);
    listen_fd_ = -1;
}

// Returns a copy under the lock, as the server thread may still be adding lines. Each command
// keeps its line ending; message lines are not among them.
std::vector<std::string> LoopbackServer::commands()
{
    std::lock_guard<std::mutex> hold(mutex_);
    return commands_;
}

// Holds the lines of the latest DATA as they came over the wire, doubled dots included and the end
// marker left out.
std::string LoopbackServer::data()
{
    std::lock_guard<std::mutex> hold(mutex_);
    return data_;
}

int LoopbackServer::connections()
{
    std::lock_guard<std::mutex> hold(mutex_);
    return connections_;
}

// Serves one connection at a time and stops accepting after 20. The 50 ms poll lets the loop
// notice the stop flag while nobody connects.
void LoopbackServer::run()
{
    for (int accepted = 0; accepted < 20 && !stopping_;) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0)
            continue;
        accepted++;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            connections_++;
        }
        // serve returns from many places without closing the descriptor; the close after it covers
        // them all.
        serve(fd);
        close(fd);
    }
}

// serve - one connection, by the script; bounded by 30 seconds and the stop flag.
namespace {

// drip - continuation lines of a reply that never ends, until the client
// leaves, the server stops or 30 seconds have passed.
void drip(int fd, int interval_ms, const std::atomic<bool> &stopping)
{
    auto start = Clock::now();
    for (long n = 0; !stopping && seconds_since(start) < 30; n++) {
        // The hyphen after the code marks a line with more to follow, so the client never sees the
        // end of the reply.
        if (!send_all(fd, "250-still talking " + std::to_string(n) + "\r\n"))
            return;
        if (interval_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
    }
}

} // namespace

void LoopbackServer::serve(int fd)
{
    auto start = Clock::now();
    // A negative drip_ms means no dripping. In this case the greeting itself never ends, and no
    // command is read.
    if (script_.drip_ms >= 0 && !script_.drip_in_ehlo) {
        send_all(fd, "220-loopback.test\r\n");
        drip(fd, script_.drip_ms, stopping_);
        return;
    }
    std::string pending;
    bool in_data = false;
    long data_bytes = 0;
    if (!script_.silent && !send_all(fd, script_.greeting))
        return;
    while (!stopping_ && seconds_since(start) < 30) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        char chunk[65536];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return;
        // A silent server still reads, so that it notices when the client leaves, but it throws
        // the bytes away.
        if (script_.silent)
            continue;
        // TCP does not keep line boundaries: one read may hold several commands or half of one.
        // The unfinished tail stays in pending until its newline arrives.
        pending.append(chunk, static_cast<size_t>(n));
        size_t lf;
        while ((lf = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, lf + 1);
            pending.erase(0, lf + 1);
            if (in_data) {
                data_bytes += static_cast<long>(line.size());
                // Line endings count too. With a limit of 4000, the line that brings the total to
                // 4000 or more ends the connection and is not stored; a negative limit switches
                // this off.
                if (script_.close_after_data_bytes >= 0 &&
                    data_bytes >= script_.close_after_data_bytes)
                    return; /* the connection breaks in the middle of the message */
                // Only a line with a single dot ends the message; a doubled dot is data.
                if (line == ".\r\n") {
                    in_data = false;
                    if (script_.close_after_data)
                        return;
                    // The connection stays open without a reply, which leaves the client to its
                    // read time-out.
                    if (script_.silent_after_data)
                        continue;
                    if (!send_all(fd, script_.end))
                        return;
                } else {
                    std::lock_guard<std::mutex> hold(mutex_);
                    data_ += line;
                }
                continue;
            }
            {
                std::lock_guard<std::mutex> hold(mutex_);
                commands_.push_back(line);
            }
            std::string verb = upper(line.substr(0, 4));
            std::string reply;
            if (verb == "EHLO" && script_.drip_ms >= 0 && script_.drip_in_ehlo) {
                drip(fd, script_.drip_ms, stopping_);
                return;
            }
            if (verb == "EHLO") {
                reply = script_.ehlo;
            } else if (verb == "HELO") {
                reply = "250 loopback.test\r\n";
            } else if (verb == "MAIL") {
                reply = script_.mail;
            } else if (verb == "RCPT") {
                size_t open = line.find('<'), close = line.find('>');
                std::string address =
                    open != std::string::npos && close != std::string::npos && close > open
                        ? line.substr(open + 1, close - open - 1)
                        : "";
                auto it = script_.rcpt.find(address);
                reply = it == script_.rcpt.end() ? script_.rcpt_default : it->second;
            } else if (verb == "DATA") {
                reply = script_.data;
                // Only a 3xx reply switches to reading the message; after a 554 the next line is a
                // command again. Clearing data_ here keeps an earlier message out of data().
                if (reply[0] == '3') {
                    in_data = true;
                    std::lock_guard<std::mutex> hold(mutex_);
                    data_.clear();
                }
            } else if (verb == "QUIT") {
                send_all(fd, "221 bye\r\n");
                return;
            } else {
                reply = "500 5.5.1 command not recognised\r\n";
            }
            if (!send_all(fd, reply))
                return;
            // The reply goes out first, so the client can read the 421 before the close. The reply
            // to the end of the data is sent further up and does not pass through here.
            if (reply.rfind("421", 0) == 0)
                return; /* 421 closes the connection */
        }
    }
}
