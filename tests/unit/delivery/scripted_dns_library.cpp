// A scripted DNS services library for the delivery-job tests, loaded by the
// module's own dns_load in place of te_addr.so: it keeps the routines the
// module hands over and answers every resolution through the routine that the
// test sets with scripted_dns_set_resolver, and counts the name-server lists
// it is handed.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/te_addr.h"

namespace {
DnsResolveAddresses g_resolver = nullptr;
std::atomic<int> g_nameserver_lists{0};
std::mutex g_last_mutex;
std::string g_last_list; /* under g_last_mutex */
} // namespace

extern "C" {

TV_EXPORT void scripted_dns_set_resolver(DnsResolveAddresses resolver)
{
    g_resolver = resolver;
}

TV_EXPORT int TV_CDECL _init_dns_services(DnsConsoleRoutine, DnsProgressRoutine, DnsHostLogRoutine,
                                          ResolverCallback, int32_t, int32_t)
{
    return 1;
}

TV_EXPORT int TV_CDECL _resolve_addresses(void *job_node, JobHandle job, const char *domain,
                                          int32_t *code)
{
    if (!g_resolver) {
        *code = DNS_CODE_INTERNAL;
        return 0;
    }
    return g_resolver(job_node, job, domain, code);
}

TV_EXPORT const char *TV_CDECL _DecodeResCode(int32_t code, char *buffer256)
{
    snprintf(buffer256, 256, "description of %d", code);
    return buffer256;
}

TV_EXPORT void TV_CDECL _resolv_info(void) {}

TV_EXPORT void TV_CDECL _set_nameservers(const char *list)
{
    {
        std::lock_guard<std::mutex> guard(g_last_mutex);
        g_last_list = list ? list : "<null>";
    }
    g_nameserver_lists++;
}

TV_EXPORT void scripted_dns_last_nameservers(char *out, int size)
{
    std::lock_guard<std::mutex> guard(g_last_mutex);
    snprintf(out, static_cast<size_t>(size), "%s", g_last_list.c_str());
}

TV_EXPORT int scripted_dns_nameserver_lists(void)
{
    return g_nameserver_lists.load();
}

} // extern "C"
