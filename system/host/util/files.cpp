/*
 * files.cpp - whole-file reads, durable writes (temporary name, fsync, rename,
 * fsync of the directory), exclusive creation and mkdir -p.
 *
 * Serves every part of the host. Return contract: 1 success, 0 failure.
 */
#include "system/host/util/files.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvane::host {

/* read_file - the whole content of path. */
int read_file(const std::string &path, std::string *content)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return 0;
    content->clear();
    char buffer[8192];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        content->append(buffer, n);
    int ok = !ferror(f);
    fclose(f);
    return ok;
}

/* fsync_directory - make a rename or creation in path's directory durable. */
int fsync_directory(const std::string &path)
{
    std::string dir = path;
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return 0;
    int ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

/* write_all - write every byte or fail. */
int write_all(int fd, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return 0;
        }
        if (n == 0)
            return 0;
        data += n;
        size -= (size_t)n;
    }
    return 1;
}

/* write_file_durable - temporary file, fsync, rename, fsync of the directory. */
int write_file_durable(const std::string &path, const std::string &content, int mode)
{
    char suffix[48];
    snprintf(suffix, sizeof suffix, ".tmp%d.%ld", (int)getpid(), (long)random());
    std::string temp = path + suffix;
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
        return 0;
    int ok = write_all(fd, content.data(), content.size()) && fsync(fd) == 0;
    ok = (close(fd) == 0) && ok;
    if (ok)
        ok = rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        unlink(temp.c_str());
        return 0;
    }
    return fsync_directory(path);
}

/* link_target_path - where path leads through symbolic links, else path. */
std::string link_target_path(const std::string &path)
{
    char real[PATH_MAX];
    return realpath(path.c_str(), real) ? std::string(real) : path;
}

/* write_new_file_durable - a new file with content, durable with its entry. */
int write_new_file_durable(const std::string &path, const std::string &content, int mode,
                           NewEntry entry)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
        return errno == EEXIST ? 2 : 0;
    bool ok = write_all(fd, content.data(), content.size()) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && (entry == NewEntry::renamed_later || fsync_directory(path));
    if (!ok) {
        int saved = errno;
        unlink(path.c_str());
        errno = saved;
        return 0;
    }
    return 1;
}

/* make_directory - every missing directory of path, created with mode. */
int make_directory(const std::string &path, int mode)
{
    if (path.empty())
        return 0;
    for (size_t i = 1; i <= path.size(); i++) {
        if (i < path.size() && path[i] != '/')
            continue;
        std::string part = path.substr(0, i);
        if (mkdir(part.c_str(), (mode_t)mode) != 0 && errno != EEXIST)
            return 0;
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace tolvane::host
