/*
 * socket_io.cpp - the control socket's path and address, connecting, and
 * reads and writes with a time-out on every wait (poll) and a bound on size.
 */
#include "system/host/control/socket_io.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolvane::host {

/* control_socket_path - where a base directory's socket lives. */
std::string control_socket_path(const std::string &base)
{
    return base + "/tolvane.sock";
}

/* socket_address - the sockaddr of path; 0 when the path is too long. */
int socket_address(const std::string &path, struct sockaddr_un *a)
{
    memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    if (path.size() >= sizeof a->sun_path)
        return 0;
    memcpy(a->sun_path, path.c_str(), path.size() + 1);
    return 1;
}

/* connect_to - a connected socket to path, or -1. */
int connect_to(const std::string &path)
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

/* read_until - bytes until a line feed or EOF, bounded in size and time. */
bool read_until(int fd, std::string *out, size_t max, int timeout_ms, bool line)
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
bool write_text(int fd, const std::string &text, int timeout_ms)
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

} // namespace tolvane::host
