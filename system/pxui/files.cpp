/*
 * files.cpp - file copy and delete of the runtime layer: wr_copy_file,
 * wr_delete_file.
 *
 * Serves the module's management variables (copying the access list and
 * settings files in and out) and the host. A copy is written to a temporary
 * file beside the destination, flushed to disk and then renamed over it (or,
 * with fail_if_exists, linked to it, which fails when the name exists), so the
 * destination is always either the old file or the complete new one; a
 * destination that is a symbolic link is copied over where it leads. A new
 * destination is owner-only (0600), whatever the source's mode; one that
 * exists keeps its own mode.
 *
 * Return contract: 1 for success, 0 for failure (errno tells why); a failed
 * copy leaves no temporary file behind. Talks to no other file.
 */
#include "platform/winrt.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// write_all - write n bytes, retrying short writes; false on failure.
bool write_all(int fd, const char *data, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// copy_contents - copy everything readable from in to out; false on failure.
bool copy_contents(int in, int out)
{
    char buf[65536];
    for (;;) {
        ssize_t r = read(in, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (r == 0)
            return true;
        if (!write_all(out, buf, static_cast<size_t>(r)))
            return false;
    }
}

// sync_directory - flush the directory entry of a renamed file.
void sync_directory(const std::string &dir)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

} // namespace

extern "C" {

// wr_copy_file - copy from over to (unless fail_if_exists and to exists).
int TV_CDECL wr_copy_file(const char *from, const char *to, int32_t fail_if_exists)
{
    if (!from || !*from || !to || !*to)
        return 0;
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return 0;
    struct stat st;
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(in);
        errno = EINVAL;
        return 0;
    }
    if (fail_if_exists && access(to, F_OK) == 0) {
        close(in);
        errno = EEXIST;
        return 0;
    }

    /* a link is copied over where it leads (as cp does), so a settings file
     * of the base that links to /etc/tolvane stays a link */
    std::string target = to;
    char real[PATH_MAX];
    if (realpath(to, real))
        target = real;
    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "." : target.substr(0, slash ? slash : 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string temp = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) +
                       "." + base + ".copyXXXXXX";
    struct stat existing;
    mode_t mode = stat(target.c_str(), &existing) == 0 ? (existing.st_mode & 0777) : 0600;
    int out = mkostemp(&temp[0], O_CLOEXEC);
    if (out < 0) {
        int e = errno;
        close(in);
        errno = e;
        return 0;
    }
    bool ok = copy_contents(in, out) && fchmod(out, mode) == 0 && fsync(out) == 0;
    int e = errno;
    ok = (close(out) == 0) && ok;
    close(in);
    if (ok) {
        if (fail_if_exists) {
            ok = link(temp.c_str(), target.c_str()) == 0;
            e = errno;
            unlink(temp.c_str());
        } else {
            ok = rename(temp.c_str(), target.c_str()) == 0;
            e = errno;
        }
    }
    if (!ok) {
        unlink(temp.c_str());
        errno = e;
        return 0;
    }
    sync_directory(dir);
    return 1;
}

// wr_delete_file - remove a file (not a directory).
int TV_CDECL wr_delete_file(const char *path)
{
    if (!path || !*path)
        return 0;
    return unlink(path) == 0 ? 1 : 0;
}

} // extern "C"
