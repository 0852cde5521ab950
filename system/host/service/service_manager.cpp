/*
 * service_manager.cpp - the readiness datagrams and journal lines of a run
 * under systemd (see service_manager.h). The readiness protocol is a datagram
 * of "KEY=value" lines on a Unix socket; the journal reads a "<N>" priority
 * prefix at the start of each line of a service's standard error.
 *
 * Serves run/ (start and stop) and the host's log. Talks only to the socket
 * named by NOTIFY_SOCKET and to standard error.
 */
#include "system/host/service/service_manager.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tolvane::host {

int notify_service_manager(const std::string &state)
{
    const char *name = getenv("NOTIFY_SOCKET");
    if (!name || (name[0] != '/' && name[0] != '@') || strlen(name) < 2)
        return 0;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    size_t length = strlen(name);
    if (length >= sizeof address.sun_path)
        return 0;
    memcpy(address.sun_path, name, length);
    if (name[0] == '@')
        address.sun_path[0] = '\0'; /* an abstract name */
    socklen_t size =
        (socklen_t)(offsetof(sockaddr_un, sun_path) + length + (name[0] == '@' ? 0 : 1));
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    ssize_t sent = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr *>(&address), size);
    close(fd);
    return sent == (ssize_t)state.size() ? 1 : 0;
}

bool journal_attached()
{
    const char *stream = getenv("JOURNAL_STREAM");
    unsigned long long device = 0, inode = 0;
    if (!stream || sscanf(stream, "%llu:%llu", &device, &inode) != 2)
        return false;
    struct stat st;
    if (fstat(STDERR_FILENO, &st) != 0)
        return false;
    return (unsigned long long)st.st_dev == device && (unsigned long long)st.st_ino == inode;
}

int journal_priority(char log_class)
{
    switch (log_class) {
    case 'E':
        return 3;
    case 'W':
        return 4;
    default:
        return 6;
    }
}

void journal_line(char log_class, const std::string &text)
{
    static const bool attached = journal_attached();
    if (!attached)
        return;
    fprintf(stderr, "<%d>%s\n", journal_priority(log_class), text.c_str());
    fflush(stderr);
}

} // namespace tolvane::host
