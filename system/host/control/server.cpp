/*
 * server.cpp - the control socket of a running host: a Unix socket
 * base/tolvane.sock that only the owner can open (created under a umask that
 * never lets it be wider than 0600, peers checked for our user id), one JSON
 * request line in, one JSON reply line out, on a thread of its own.
 *
 * Serves the running host (run/). A path that is not a socket of ours is never
 * removed or used. Every read and write has a time-out; requests are bounded
 * to 1 MiB.
 */
#include "system/host/control/server.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "system/host/control/socket_io.h"
#include "system/host/util/guard.h"
#include "system/host/util/privileges.h"

namespace tolvane::host {

static const size_t REQUEST_MAX = 1024 * 1024;

static std::atomic<bool> g_serve_stop{false};
static std::thread g_serve_thread;
static int g_listen_fd = -1;
static std::string g_listen_path;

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
            if (!guarded_call("control request", [&] {
                    reply =
                        handler(request, user_text(cred.uid) + ", pid " + std::to_string(cred.pid));
                }))
                reply = "{\"ok\":false,\"error\":\"internal error\"}";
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
    return guarded_call("control server start",
                        [&] { g_serve_thread = std::thread(serve, listen_fd, handler); })
               ? 1
               : 0;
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

} // namespace tolvane::host
