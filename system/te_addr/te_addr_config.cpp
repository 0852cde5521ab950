/*
 * te_addr_config.cpp - the DNS services library's settings: the module's three
 * message routines, the host's store callback, the time-out and tries of every
 * lookup and the list of name servers; the entry points _init_dns_services,
 * _set_nameservers and _resolv_info.
 *
 * Serves the module (delivery/dns_adapter.cpp binds these entry points) and the
 * rest of this library, which takes a consistent copy with ta_config_snapshot.
 * Every delivery thread hands its NAMESERVERS text over again, so the list is
 * guarded by one lock and marked with a generation that the answer cache
 * (te_addr_cache.cpp) checks: answers from an older list are never used.
 *
 * _init_dns_services gives 1 when c-ares is usable, else 0. A bad name-server
 * entry is skipped with a warning on the console routine; the others are kept.
 */
#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "system/te_addr/te_addr_internal.h"

static std::mutex g_ta_lock;
static TaConfig g_ta_config;          /* guarded by g_ta_lock */
static std::string g_ta_servers_text; /* last list text handed over, guarded likewise */
static std::once_flag g_ta_ares_once;
static int g_ta_ares_status = ARES_ENOTINITIALIZED;

/* Bounds of the numeric settings: a time-out of 0 would mean "never wait". */
#define TA_TIMEOUT_MIN_S 1
#define TA_TIMEOUT_MAX_S 600
#define TA_TRIES_MIN     1
#define TA_TRIES_MAX     20

/* ta_library_ready - initialise c-ares once per process; 1 when usable. */
int ta_library_ready()
{
    std::call_once(g_ta_ares_once, [] { g_ta_ares_status = ares_library_init(ARES_LIB_INIT_ALL); });
    return g_ta_ares_status == ARES_SUCCESS;
}

/* ta_config_snapshot - copy the settings under the library's lock. */
void ta_config_snapshot(TaConfig *out)
{
    std::lock_guard<std::mutex> hold(g_ta_lock);
    *out = g_ta_config;
}

/* ta_config_generation - the current server-list generation. */
uint64_t ta_config_generation()
{
    std::lock_guard<std::mutex> hold(g_ta_lock);
    return g_ta_config.generation;
}

/* ta_format_server - "addr:port" (IPv6 in brackets) into out of size bytes. */
void ta_format_server(const TaNameServer &server, char *out, int size)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (inet_ntop(server.family, server.address, text, sizeof text) == nullptr)
        snprintf(text, sizeof text, "?");
    if (server.family == AF_INET6)
        snprintf(out, (size_t)size, "[%s]:%d", text, server.port);
    else
        snprintf(out, (size_t)size, "%s:%d", text, server.port);
}

/* clamp - value within [low, high]. */
static int clamp(int value, int low, int high)
{
    return value < low ? low : (value > high ? high : value);
}

/* _init_dns_services - keep the module's routines, the store callback and the
 * time-out and tries; start c-ares. */
extern "C" TV_EXPORT int TV_CDECL _init_dns_services(DnsConsoleRoutine console,
                                                     DnsProgressRoutine progress,
                                                     DnsHostLogRoutine host_log,
                                                     ResolverCallback store,
                                                     int32_t timeout_seconds, int32_t retries)
{
    int ready = ta_library_ready();
    {
        std::lock_guard<std::mutex> hold(g_ta_lock);
        g_ta_config.console = console;
        g_ta_config.progress = progress;
        g_ta_config.host_log = host_log;
        g_ta_config.store = store;
        g_ta_config.timeout_ms = clamp(timeout_seconds, TA_TIMEOUT_MIN_S, TA_TIMEOUT_MAX_S) * 1000;
        g_ta_config.tries = clamp(retries, TA_TRIES_MIN, TA_TRIES_MAX);
    }
    if (!ready && host_log != nullptr)
        host_log("DNS: resolver library failed to start: %.80s", ares_strerror(g_ta_ares_status));
    return ready;
}

/* parse_port - a decimal port 1..65535 from text; 1 when valid. */
static int parse_port(const char *text, int *port)
{
    if (*text == '\0' || strlen(text) > 5)
        return 0;
    long value = 0;
    for (const char *p = text; *p; p++) {
        if (!isdigit((unsigned char)*p))
            return 0;
        value = value * 10 + (*p - '0');
    }
    if (value < 1 || value > 65535)
        return 0;
    *port = (int)value;
    return 1;
}

/* parse_server - one entry "a.b.c.d[:port]", "[v6][:port]" or a bare IPv6
 * address into *out; 1 when valid. */
static int parse_server(const std::string &entry, TaNameServer *out)
{
    std::string host = entry;
    std::string port_text;
    memset(out, 0, sizeof *out);
    out->port = 53;
    if (!entry.empty() && entry[0] == '[') {
        size_t close = entry.find(']');
        if (close == std::string::npos)
            return 0;
        host = entry.substr(1, close - 1);
        std::string rest = entry.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return 0;
            port_text = rest.substr(1);
            if (port_text.empty())
                return 0;
        }
        out->family = AF_INET6;
    } else {
        size_t first = entry.find(':');
        if (first != std::string::npos && entry.find(':', first + 1) != std::string::npos) {
            out->family = AF_INET6; /* bare IPv6, no port */
        } else {
            out->family = AF_INET;
            if (first != std::string::npos) {
                host = entry.substr(0, first);
                port_text = entry.substr(first + 1);
                if (port_text.empty())
                    return 0;
            }
        }
    }
    if (!port_text.empty() && !parse_port(port_text.c_str(), &out->port))
        return 0;
    return inet_pton(out->family, host.c_str(), out->address) == 1;
}

/* same_servers - 1 when both lists name the same servers in the same order. */
static int same_servers(const std::vector<TaNameServer> &a, const std::vector<TaNameServer> &b)
{
    if (a.size() != b.size())
        return 0;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].family != b[i].family || a[i].port != b[i].port ||
            memcmp(a[i].address, b[i].address, sizeof a[i].address) != 0)
            return 0;
    return 1;
}

/* trim - text without surrounding blanks and tabs. */
static std::string trim(const std::string &text)
{
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return std::string();
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

/* _set_nameservers - take a new NAMESERVERS text (empty: the system's resolvers). */
extern "C" TV_EXPORT void TV_CDECL _set_nameservers(const char *list)
{
    std::string text = list != nullptr ? list : "";
    DnsConsoleRoutine console;
    {
        std::lock_guard<std::mutex> hold(g_ta_lock);
        if (text == g_ta_servers_text)
            return; /* handed over again unchanged */
        g_ta_servers_text = text;
        console = g_ta_config.console;
    }

    /* Parse outside the lock; warnings go to the console routine. */
    std::vector<TaNameServer> servers;
    int entries = 0;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos)
            comma = text.size();
        std::string entry = trim(text.substr(start, comma - start));
        start = comma + 1;
        if (entry.empty())
            continue;
        entries++;
        TaNameServer server;
        if (!parse_server(entry, &server)) {
            if (console)
                console("DNS: ignoring bad name server entry \"%.60s\"", entry.c_str());
            continue;
        }
        if ((int)servers.size() >= TA_MAX_NAMESERVERS) {
            if (console)
                console("DNS: more than %d name servers, ignoring \"%.60s\"", TA_MAX_NAMESERVERS,
                        entry.c_str());
            continue;
        }
        servers.push_back(server);
    }
    if (entries > 0 && servers.empty() && console)
        console("DNS: no usable name server in \"%.80s\", using the system's", text.c_str());

    int changed = 0;
    {
        std::lock_guard<std::mutex> hold(g_ta_lock);
        if (!same_servers(servers, g_ta_config.servers)) {
            g_ta_config.servers = servers;
            g_ta_config.generation++;
            changed = 1;
        }
    }
    if (changed)
        ta_cache_clear();
}

/* append_servers - "a:p, b:p" of the list into out (bounded). */
static void append_servers(const std::vector<TaNameServer> &servers, char *out, int size)
{
    int used = 0;
    out[0] = '\0';
    for (size_t i = 0; i < servers.size() && used < size - 1; i++) {
        char one[INET6_ADDRSTRLEN + 10];
        ta_format_server(servers[i], one, sizeof one);
        int n = snprintf(out + used, (size_t)(size - used), "%s%s", i ? ", " : "", one);
        if (n < 0)
            break;
        used += n;
    }
}

/* _resolv_info - tell the console which name servers are in use. */
extern "C" TV_EXPORT void TV_CDECL _resolv_info(void)
{
    TaConfig config;
    ta_config_snapshot(&config);
    if (config.console == nullptr)
        return;
    char list[TA_TEXT_MAX];
    if (!config.servers.empty()) {
        append_servers(config.servers, list, sizeof list);
        config.console("DNS: using name servers %.200s", list);
        return;
    }
    std::vector<TaNameServer> system;
    if (ta_library_ready() && ta_system_servers(system) && !system.empty()) {
        append_servers(system, list, sizeof list);
        config.console("DNS: using the system's name servers %.200s", list);
    } else {
        config.console("DNS: using the system's name servers (none found)");
    }
}
