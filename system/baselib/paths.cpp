/*
 * paths.cpp - the path builder of the base library.
 *
 * pth_make_path joins a directory named by a prefix ("base:" the installation's
 * base directory, "exe:" the directory of the running executable) with a name
 * relative to it. pth_set_base_directory (called by the host) and
 * pth_set_exe_directory override the two directories; without an override
 * "base:" is the environment variable TOLVANE_BASE, else the current directory,
 * and "exe:" the directory of /proc/self/exe.
 *
 * Return contract: 1 for success, 0 for failure (out emptied). Names that are
 * absolute, that hold a ".." component, unknown prefixes and results that do not
 * fit TV_PATH_MAX are refused. Talks to no other file.
 */
#include "platform/baselib.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <unistd.h>

namespace {

std::mutex g_path_mutex;
std::string g_base_override; /* empty: not set */
std::string g_exe_override;  /* empty: not set */

// clean_directory - dir made absolute (against the current directory) without
// trailing slashes; empty when it cannot be.
std::string clean_directory(const char *dir)
{
    std::string d = dir;
    if (d.empty())
        return d;
    if (d[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd))
            return std::string();
        d = std::string(cwd) + "/" + d;
    }
    while (d.size() > 1 && d.back() == '/')
        d.pop_back();
    return d;
}

// exe_directory - the directory of the running executable.
std::string exe_directory()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return std::string();
    buf[n] = 0;
    char *slash = std::strrchr(buf, '/');
    if (!slash)
        return std::string();
    if (slash == buf)
        return "/";
    *slash = 0;
    return buf;
}

// base_directory - the current "base:" directory (override, environment, cwd).
std::string base_directory()
{
    {
        std::lock_guard<std::mutex> guard(g_path_mutex);
        if (!g_base_override.empty())
            return g_base_override;
    }
    const char *env = std::getenv("TOLVANE_BASE");
    if (env && *env)
        return clean_directory(env);
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd))
        return std::string();
    return cwd;
}

// name_is_safe - 1 when name is relative and never climbs with "..".
int name_is_safe(const char *name)
{
    if (name[0] == '/' || name[0] == '\\')
        return 0;
    const char *p = name;
    while (*p) {
        const char *end = p;
        while (*end && *end != '/' && *end != '\\')
            end++;
        if (end - p == 2 && p[0] == '.' && p[1] == '.')
            return 0;
        p = *end ? end + 1 : end;
    }
    return 1;
}

} // namespace

extern "C" {

// pth_make_path - out (TV_PATH_MAX bytes) gets the prefix's directory joined with name.
int TV_CDECL pth_make_path(char *out, const char *prefix, const char *name)
{
    if (!out)
        return 0;
    out[0] = 0;
    if (!prefix || !name || !name_is_safe(name))
        return 0;

    std::string dir;
    if (strcasecmp(prefix, "base:") == 0) {
        dir = base_directory();
    } else if (strcasecmp(prefix, "exe:") == 0) {
        std::lock_guard<std::mutex> guard(g_path_mutex);
        dir = g_exe_override;
        if (dir.empty()) {
            static const std::string from_proc = exe_directory();
            dir = from_proc;
        }
    } else {
        return 0;
    }
    if (dir.empty())
        return 0;

    std::string path = dir;
    if (*name) {
        if (path.back() != '/')
            path += '/';
        path += name;
    }
    if (path.size() + 1 > TV_PATH_MAX)
        return 0;
    std::memcpy(out, path.c_str(), path.size() + 1);
    return 1;
}

// pth_set_base_directory - set "base:"; 0 or "" returns to the fallbacks.
int TV_CDECL pth_set_base_directory(const char *dir)
{
    std::string d = dir ? clean_directory(dir) : std::string();
    if (dir && *dir && (d.empty() || d.size() + 1 > TV_PATH_MAX))
        return 0;
    std::lock_guard<std::mutex> guard(g_path_mutex);
    g_base_override = d;
    return 1;
}

// pth_set_exe_directory - override "exe:"; 0 or "" returns to /proc/self/exe.
int TV_CDECL pth_set_exe_directory(const char *dir)
{
    std::string d = dir ? clean_directory(dir) : std::string();
    if (dir && *dir && (d.empty() || d.size() + 1 > TV_PATH_MAX))
        return 0;
    std::lock_guard<std::mutex> guard(g_path_mutex);
    g_exe_override = d;
    return 1;
}

} // extern "C"
