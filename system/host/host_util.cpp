/*
 * host_util.cpp - small helpers of the host: whole-file reads and durable
 * writes, directory creation, process liveness from /proc, case-insensitive
 * comparisons, trimming and time texts.
 *
 * Serves every file of system/host. Return contract: 1 success, 0 failure.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "system/host/host.h"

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
static int write_all(int fd, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return 0;
        }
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

/* process_start_ticks - field 22 of /proc/PID/stat; 0 for a zombie. */
uint64_t process_start_ticks(int pid)
{
    if (pid <= 0)
        return 0;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    std::string text;
    if (!read_file(path, &text))
        return 0;
    size_t paren = text.rfind(')');
    if (paren == std::string::npos)
        return 0;
    /* after the command name in parentheses come field 3 (the state), 4, ... */
    std::vector<std::string> fields;
    size_t i = paren + 1;
    while (i < text.size() && fields.size() < 20) {
        while (i < text.size() && text[i] == ' ')
            i++;
        size_t b = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\n')
            i++;
        if (i > b)
            fields.push_back(text.substr(b, i - b));
        else
            break;
    }
    if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X")
        return 0;
    return strtoull(fields[19].c_str(), nullptr, 10);
}

/* now_seconds - time(0). */
int64_t now_seconds()
{
    return (int64_t)time(nullptr);
}

/* iequals - equal texts, case ignored. */
bool iequals(const std::string &a, const std::string &b)
{
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

/* istarts - text begins with prefix, case ignored. */
bool istarts(const std::string &text, const char *prefix)
{
    size_t n = strlen(prefix);
    return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

/* trim - without white space around it. */
std::string trim(const std::string &text)
{
    size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t' || text[b] == '\r' || text[b] == '\n'))
        b++;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r' ||
                     text[e - 1] == '\n'))
        e--;
    return text.substr(b, e - b);
}

/* format_local_time - a time for people. */
std::string format_local_time(int64_t t)
{
    if (t <= 0)
        return "-";
    time_t tt = (time_t)t;
    struct tm tm;
    localtime_r(&tt, &tm);
    char buffer[32];
    strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
    return buffer;
}

/* job_id_text - the identifier of a queue id. */
std::string job_id_text(int64_t id)
{
    char buffer[24];
    snprintf(buffer, sizeof buffer, "%08llX", (unsigned long long)id);
    return buffer;
}
