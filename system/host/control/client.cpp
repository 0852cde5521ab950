/*
 * client.cpp - the client side of the control socket: the commands stats,
 * poll, pause, resume, online, offline, config and the queue actions send one
 * request to the running host and read its reply; a process that queued a job
 * announces it. A path that is not a socket of this user
 * is never used.
 */
#include "system/host/control/client.h"

#include <sys/stat.h>
#include <unistd.h>

#include "system/host/control/socket_io.h"

namespace tolvane::host {

static const size_t REPLY_MAX = 64 * 1024 * 1024;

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

/* control_request - one request to the running host and its reply. */
int control_request(const std::string &base, const std::string &request, std::string *reply,
                    std::string *error, int reply_timeout_ms)
{
    std::string path = control_socket_path(base);
    if (!ours(path, error))
        return 0;
    int fd = connect_to(path);
    if (fd < 0) {
        *error = "no host is running on this base directory (" + path + " does not answer)";
        return 0;
    }
    bool ok = write_text(fd, request + "\n", 5000) &&
              read_until(fd, reply, REPLY_MAX, reply_timeout_ms, true);
    close(fd);
    if (!ok) {
        *error = "the running host did not answer";
        return 0;
    }
    return 1;
}

} // namespace tolvane::host
