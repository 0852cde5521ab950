/*
 * te_addr_harness.h - what the DNS library's tests share: loading te_addr.so from
 * the build's bin directory, routines that record what the library says and
 * stores, and starting and stopping the test DNS servers (tests/peers/dns) on
 * loopback by their PIDs.
 */
#ifndef TV_TESTS_TE_ADDR_HARNESS_H
#define TV_TESTS_TE_ADDR_HARNESS_H

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/te_addr.h"
#include "tests/support/process_helpers.h"

/* The library's entry points, bound from the loaded te_addr.so. */
struct TeAddr {
    void *handle = nullptr;
    DnsInitServices init = nullptr;
    DnsResolveAddresses resolve = nullptr;
    DnsDecodeResCode decode = nullptr;
    DnsResolvInfo info = nullptr;
    DnsSetNameservers set_nameservers = nullptr;
};

/* te_addr - the process's one copy of the library (loaded on first use). */
inline TeAddr &te_addr()
{
    static TeAddr lib;
    if (lib.handle == nullptr) {
        std::string path = tvtest::bin_dir(".") + "/te_addr.so";
        lib.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (lib.handle == nullptr) {
            fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
            return lib;
        }
        lib.init = (DnsInitServices)dlsym(lib.handle, "_init_dns_services");
        lib.resolve = (DnsResolveAddresses)dlsym(lib.handle, "_resolve_addresses");
        lib.decode = (DnsDecodeResCode)dlsym(lib.handle, "_DecodeResCode");
        lib.info = (DnsResolvInfo)dlsym(lib.handle, "_resolv_info");
        lib.set_nameservers = (DnsSetNameservers)dlsym(lib.handle, "_set_nameservers");
    }
    return lib;
}

/* What the library handed to the routines below. */
struct Recorded {
    std::mutex mutex;
    std::vector<std::string> console;
    std::vector<std::pair<void *, std::string>> progress;
    std::vector<std::string> host_log;
    std::map<JobHandle, std::vector<std::string>> stored; /* servers per job, in order */
    int store_result = 1;
};

inline Recorded &recorded()
{
    static Recorded r;
    return r;
}

inline std::string vformat(const char *format, va_list args)
{
    char text[1024];
    vsnprintf(text, sizeof text, format, args);
    return text;
}

inline int TV_CDECL record_console(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    std::lock_guard<std::mutex> hold(recorded().mutex);
    recorded().console.push_back(text);
    return 1;
}

inline int TV_CDECL record_progress(void *node, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    std::lock_guard<std::mutex> hold(recorded().mutex);
    recorded().progress.emplace_back(node, text);
    return 1;
}

inline int TV_CDECL record_host_log(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    std::lock_guard<std::mutex> hold(recorded().mutex);
    recorded().host_log.push_back(text);
    return 1;
}

inline int TV_CDECL record_store(JobHandle job, const char *domain, int32_t count,
                                 const char (*servers)[JOBINFO_SERVER_SIZE])
{
    std::lock_guard<std::mutex> hold(recorded().mutex);
    if (recorded().store_result != 1)
        return recorded().store_result;
    std::vector<std::string> list;
    for (int i = 0; i < count; i++)
        list.emplace_back(servers[i]);
    recorded().stored[job] = list;
    return 1;
}

/* init_te_addr - load and initialise the library with the recording routines. */
inline bool init_te_addr(int timeout_seconds, int retries)
{
    TeAddr &lib = te_addr();
    if (lib.init == nullptr)
        return false;
    lib.init(record_console, record_progress, record_host_log, record_store, timeout_seconds,
             retries);
    return true;
}

/* stored_for - the servers stored for job (empty when none). */
inline std::vector<std::string> stored_for(JobHandle job)
{
    std::lock_guard<std::mutex> hold(recorded().mutex);
    auto found = recorded().stored.find(job);
    return found == recorded().stored.end() ? std::vector<std::string>() : found->second;
}

/* The test DNS servers: dnsmasq on port, knotd on knot_port, nothing on dead_port. */
struct DnsPeers {
    std::string dir;
    int port, knot_port, dead_port;

    DnsPeers(int p, int k, int d) : port(p), knot_port(k), dead_port(d) {}

    std::string script() const { return tvtest::source_dir(".") + "/tests/peers/dns/dns_peers.sh"; }
    bool start()
    {
        if (dir.empty()) {
            dir = tvtest::make_temp_dir(
                (std::filesystem::temp_directory_path() / "tv-dns-").string());
            if (dir.empty())
                return false;
        }
        std::string command = "bash '" + script() + "' start '" + dir + "' " +
                              std::to_string(port) + " " + std::to_string(knot_port) + " " +
                              std::to_string(dead_port);
        return system(command.c_str()) == 0;
    }
    void stop()
    {
        if (dir.empty())
            return;
        std::string command = "bash '" + script() + "' stop '" + dir + "'";
        if (system(command.c_str()) != 0)
            fprintf(stderr, "dns_peers stop failed\n");
    }
    void remove()
    {
        tvtest::remove_tree(dir);
        dir.clear();
    }
    std::string servers() const { return "127.0.0.1:" + std::to_string(port); }
};

#endif
