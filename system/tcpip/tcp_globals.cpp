/*
 * tcp_globals.cpp - library instances, network availability, the use count and
 * the library-wide settings (time-out, session-log directory, prefix and mode).
 *
 * Serves the client programs (the delivery module, the host) and the other files
 * of this library, which read the settings through tcp_timeout_ms,
 * tcp_instance_name and tcp_logging_snapshot. The settings are changed by one
 * thread while sessions on other threads read them: the time-out is an atomic,
 * everything else sits behind g_globals_lock.
 *
 * Return contract: 1 (or a count, or a handle of 1 or more) for success, 0 for
 * failure; tcp_get_global_logging gives the log mode.
 *
 * Decisions: max_sessions of tcp_startup_ex is kept as a hint and does not limit
 * tcp_new (a refused session would fail deliveries for no reason the user can
 * see). A time-out below 1 second is refused: it would mean waiting forever on a
 * silent peer. A log prefix must not contain '/' or control characters, so that
 * the file names stay inside the log directory. tcp_is_available keeps a yes
 * for AVAILABLE_KEPT_MS: every delivery asks before it connects, and reading the
 * interface list costs a dozen system calls; a no is never kept.
 */
#include "system/tcpip/tcp_internal.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

namespace {

struct Instance {
    std::string client_name;
    int32_t max_sessions;
};

std::mutex g_globals_lock;
std::map<TcpInstance, Instance> g_instances; /* under g_globals_lock */
TcpInstance g_next_instance = 1;             /* under g_globals_lock */
int g_use_count = 0;                         /* under g_globals_lock */
char g_log_dir[TV_PATH_MAX];                 /* under g_globals_lock */
char g_log_prefix[TCP_PREFIX_MAX];           /* under g_globals_lock */
int g_log_mode = 0;                          /* under g_globals_lock */
std::atomic<int32_t> g_timeout_s{30};
constexpr int64_t AVAILABLE_KEPT_MS = 1000;
std::atomic<int64_t> g_available_until_ms{0}; /* a yes stands until then */

/* instance_live - 1 when the handle names a live instance (lock held). */
int instance_live(TcpInstance instance)
{
    return g_instances.find(instance) != g_instances.end();
}

/* prefix_acceptable - 1 when the text may begin a file name in the log directory. */
int prefix_acceptable(const char *prefix)
{
    size_t n = strlen(prefix);
    if (n >= TCP_PREFIX_MAX)
        return 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)prefix[i];
        if (c == '/' || c < 0x20 || c == 0x7f)
            return 0;
    }
    return !(n == 1 && prefix[0] == '.') && !(n == 2 && prefix[0] == '.' && prefix[1] == '.');
}

} // namespace

/* tcp_timeout_ms - the current time-out of one connect, read or write. */
int64_t tcp_timeout_ms()
{
    return (int64_t)g_timeout_s.load(std::memory_order_relaxed) * 1000;
}

/* tcp_instance_name - 1 when the instance is live; copies its client name. */
int tcp_instance_name(TcpInstance instance, char *name, size_t size)
{
    std::lock_guard<std::mutex> hold(g_globals_lock);
    auto it = g_instances.find(instance);
    if (it == g_instances.end())
        return 0;
    if (name && size > 0) {
        size_t n = it->second.client_name.size();
        if (n > size - 1)
            n = size - 1;
        memcpy(name, it->second.client_name.data(), n);
        name[n] = '\0';
    }
    return 1;
}

/* tcp_logging_snapshot - the log mode (0: no logging) with directory and prefix. */
int tcp_logging_snapshot(char *dir, size_t dir_size, char *prefix, size_t prefix_size)
{
    std::lock_guard<std::mutex> hold(g_globals_lock);
    if (g_log_mode == 0 || g_log_dir[0] == '\0' || dir_size < sizeof g_log_dir ||
        prefix_size < sizeof g_log_prefix)
        return 0;
    memcpy(dir, g_log_dir, sizeof g_log_dir);
    memcpy(prefix, g_log_prefix, sizeof g_log_prefix);
    return g_log_mode;
}

/* tcp_startup_ex - start an instance for the named client. */
TcpInstance TV_CDECL tcp_startup_ex(int32_t flags, int32_t max_sessions, const char *client_name)
{
    Instance rec;
    rec.client_name = client_name ? std::string(client_name).substr(0, TCP_NAME_MAX - 1) : "";
    rec.max_sessions = max_sessions;
    std::lock_guard<std::mutex> hold(g_globals_lock);
    if (g_next_instance >= INTPTR_MAX)
        return 0;
    TcpInstance id = g_next_instance++;
    g_instances.emplace(id, std::move(rec));
    return id;
}

/* tcp_count_instances - number of live instances. */
int TV_CDECL tcp_count_instances(void)
{
    std::lock_guard<std::mutex> hold(g_globals_lock);
    return (int)g_instances.size();
}

/* tcp_shutdown - end the instance; sessions left over stay usable until disposed of. */
int TV_CDECL tcp_shutdown(TcpInstance instance)
{
    std::lock_guard<std::mutex> hold(g_globals_lock);
    return g_instances.erase(instance) ? 1 : 0;
}

/* tcp_is_available - non-zero when a TCP socket can be made and an IPv4 interface is up. */
int TV_CDECL tcp_is_available(void)
{
    int64_t now = tcp_now_ms();
    if (now < g_available_until_ms.load(std::memory_order_relaxed))
        return 1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    close(fd);

    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return 0;
    int up = 0;
    for (struct ifaddrs *ifa = list; ifa && !up; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr && ifa->ifa_addr->sa_family == AF_INET && (ifa->ifa_flags & IFF_UP))
            up = 1;
    }
    freeifaddrs(list);
    if (up)
        g_available_until_ms.store(now + AVAILABLE_KEPT_MS, std::memory_order_relaxed);
    return up;
}

/* tcp_before - start one use of the network when it is available. */
int TV_CDECL tcp_before(void)
{
    if (!tcp_is_available())
        return 0;
    std::lock_guard<std::mutex> hold(g_globals_lock);
    g_use_count++;
    return 1;
}

/* tcp_after - end one use of the network (0), or all of them at shutdown (1). */
int TV_CDECL tcp_after(int32_t at_shutdown)
{
    std::lock_guard<std::mutex> hold(g_globals_lock);
    if (at_shutdown)
        g_use_count = 0;
    else if (g_use_count > 0)
        g_use_count--;
    return 1;
}

/* tcp_set_global - set a library-wide option; option 0 is the time-out in seconds. */
int TV_CDECL tcp_set_global(TcpInstance instance, int32_t option, int32_t value)
{
    {
        std::lock_guard<std::mutex> hold(g_globals_lock);
        if (!instance_live(instance))
            return 0;
    }
    if (option != TCP_OPT_TIMEOUT || value < 1)
        return 0;
    g_timeout_s.store(value, std::memory_order_relaxed);
    return 1;
}

/* tcp_set_global_logging - set the session-log directory, prefix and mode; all or nothing. */
int TV_CDECL tcp_set_global_logging(TcpInstance instance, const char *path, const char *prefix,
                                    int32_t mode)
{
    if (path && strlen(path) >= TV_PATH_MAX)
        return 0;
    if (prefix && !prefix_acceptable(prefix))
        return 0;
    std::lock_guard<std::mutex> hold(g_globals_lock);
    if (!instance_live(instance))
        return 0;
    if (path)
        memcpy(g_log_dir, path, strlen(path) + 1);
    if (prefix)
        memcpy(g_log_prefix, prefix, strlen(prefix) + 1);
    if (mode != -1)
        g_log_mode = mode;
    return 1;
}

/* tcp_get_global_logging - the log mode; copies the directory into path (TV_PATH_MAX bytes). */
int TV_CDECL tcp_get_global_logging(TcpInstance instance, char *path)
{
    std::lock_guard<std::mutex> hold(g_globals_lock);
    if (!instance_live(instance)) {
        if (path)
            path[0] = '\0';
        return 0;
    }
    if (path)
        memcpy(path, g_log_dir, sizeof g_log_dir);
    return g_log_mode;
}
