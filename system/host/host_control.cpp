/*
 * host_control.cpp - the control socket of a running host: a Unix socket
 * base/tolvane.sock that only the owner can open (created under a umask that
 * never lets it be wider than 0600, peers checked for our user id), one JSON
 * request line in, one JSON reply line out.
 *
 * Serves host_run.cpp (the server thread) and host_cli.cpp (the client side
 * of stats, poll, pause, resume, online, offline and config). A path that is
 * not a socket of ours is never removed or used. Every read and write has a
 * time-out; requests are bounded to 1 MiB.
 */
#include <atomic>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "system/host/host.h"

static const size_t REQUEST_MAX = 1024 * 1024;
static const size_t REPLY_MAX = 64 * 1024 * 1024;

static std::atomic<bool> g_serve_stop{false};
static std::thread g_serve_thread;
static int g_listen_fd = -1;
static std::string g_listen_path;

/* control_socket_path - where a base directory's socket lives. */
std::string control_socket_path(const std::string &base)
{
    return base + "/tolvane.sock";
}

/* socket_address - the sockaddr of path; 0 when the path is too long. */
static int socket_address(const std::string &path, struct sockaddr_un *a)
{
    memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    if (path.size() >= sizeof a->sun_path)
        return 0;
    memcpy(a->sun_path, path.c_str(), path.size() + 1);
    return 1;
}

/* ours - path is a socket owned by this user. */
static bool ours(const std::string &path, std::string *error)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        *error = "no host is running on this base directory (" + path + " is missing)";
        return false;
    }
    if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) {
        *error = path + " is not a control socket of this user; it is left alone";
        return false;
    }
    return true;
}

/* connect_to - a connected socket to path, or -1. */
static int connect_to(const std::string &path)
{
    struct sockaddr_un a;
    if (!socket_address(path, &a))
        return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* control_listen - bind and listen on base's socket. */
int control_listen(const std::string &base, std::string *error)
{
    std::string path = control_socket_path(base);
    struct sockaddr_un a;
    if (!socket_address(path, &a)) {
        *error = "the control socket path " + path + " is too long for a Unix socket";
        return -1;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) {
            *error = path + " exists and is not a control socket of this user; remove it";
            return -1;
        }
        int live = connect_to(path);
        if (live >= 0) {
            close(live);
            return -2;
        }
        unlink(path.c_str()); /* a socket left by a run that died */
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("cannot make the control socket: ") + strerror(errno);
        return -1;
    }
    mode_t old = umask(0177);
    int rc = bind(fd, (struct sockaddr *)&a, sizeof a);
    int bind_errno = errno;
    umask(old);
    if (rc != 0 || listen(fd, 16) != 0) {
        *error = "cannot bind the control socket " + path + ": " + strerror(bind_errno);
        close(fd);
        return -1;
    }
    g_listen_path = path;
    return fd;
}

/* read_until - bytes until a line feed or EOF, bounded in size and time. */
static bool read_until(int fd, std::string *out, size_t max, int timeout_ms, bool line)
{
    char buffer[65536];
    out->clear();
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return !out->empty() || !line;
        out->append(buffer, (size_t)n);
        if (out->size() > max)
            return false;
        if (line) {
            size_t nl = out->find('\n');
            if (nl != std::string::npos) {
                out->resize(nl);
                return true;
            }
        }
    }
}

/* write_text - every byte, bounded in time. */
static bool write_text(int fd, const std::string &text, int timeout_ms)
{
    size_t done = 0;
    while (done < text.size()) {
        struct pollfd p = {fd, POLLOUT, 0};
        int r = poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

/* serve - the server thread: one request per connection. */
static void serve(int listen_fd, ControlHandler handler)
{
    while (!g_serve_stop.load()) {
        struct pollfd p = {listen_fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        struct ucred cred;
        socklen_t len = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
            close(fd);
            continue;
        }
        std::string request;
        if (read_until(fd, &request, REQUEST_MAX, 5000, true)) {
            std::string reply;
            try {
                reply = handler(request);
            } catch (...) {
                reply = "{\"ok\":false,\"error\":\"internal error\"}";
            }
            write_text(fd, reply + "\n", 5000);
        }
        close(fd);
    }
}

/* control_serve_start - answer requests on a thread of its own. */
int control_serve_start(int listen_fd, ControlHandler handler)
{
    g_serve_stop.store(false);
    g_listen_fd = listen_fd;
    try {
        g_serve_thread = std::thread(serve, listen_fd, handler);
    } catch (...) {
        return 0;
    }
    return 1;
}

/* control_serve_stop - end the thread, close and remove the socket. */
void control_serve_stop()
{
    g_serve_stop.store(true);
    if (g_serve_thread.joinable())
        g_serve_thread.join();
    if (g_listen_fd >= 0) {
        close(g_listen_fd);
        g_listen_fd = -1;
        unlink(g_listen_path.c_str());
    }
}

/* control_request - one request to the running host and its reply. */
int control_request(const std::string &base, const std::string &request, std::string *reply,
                    std::string *error)
{
    std::string path = control_socket_path(base);
    if (!ours(path, error))
        return 0;
    int fd = connect_to(path);
    if (fd < 0) {
        *error = "no host is running on this base directory (" + path + " does not answer)";
        return 0;
    }
    bool ok = write_text(fd, request + "\n", 5000) && read_until(fd, reply, REPLY_MAX, 60000, true);
    close(fd);
    if (!ok) {
        *error = "the running host did not answer";
        return 0;
    }
    return 1;
}
