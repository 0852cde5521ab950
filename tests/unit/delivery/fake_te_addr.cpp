/*
 * fake_te_addr.cpp - a stand-in DNS library for the adapter's tests, built twice
 * as te_addr.so in two folders: with _init_dns_services (recording what it was
 * handed) and without it. Neither has _set_nameservers or _resolv_info.
 */
#include <cstdio>

#include "platform/te_addr.h"

// Records what the adapter hands over in one exported global, which a test fetches by name and
// compares. The start routine, built only with FAKE_WITH_INIT, keeps the routines and settings;
// the resolver keeps its arguments and gives fixed answers. The test reads this memory through its
// own copy of the struct, so both must keep the same fields in the same order.
struct FakeInit {
    int calls;
    DnsConsoleRoutine console;
    DnsProgressRoutine progress;
    DnsHostLogRoutine host_log;
    ResolverCallback store;
    int32_t timeout, retries;
    void *last_node;
    JobHandle last_job;
    const char *last_domain;
};

// C linkage keeps the symbol name plain, so dlsym can find it.
extern "C" TV_EXPORT FakeInit fake_init_record;
FakeInit fake_init_record;

#ifdef FAKE_WITH_INIT
extern "C" TV_EXPORT int TV_CDECL _init_dns_services(DnsConsoleRoutine console,
                                                     DnsProgressRoutine progress,
                                                     DnsHostLogRoutine host_log,
                                                     ResolverCallback store, int32_t timeout,
                                                     int32_t retries)
{
    fake_init_record.calls++;
    fake_init_record.console = console;
    fake_init_record.progress = progress;
    fake_init_record.host_log = host_log;
    fake_init_record.store = store;
    fake_init_record.timeout = timeout;
    fake_init_record.retries = retries;
    return 1;
}
#endif

extern "C" TV_EXPORT int TV_CDECL _resolve_addresses(void *node, JobHandle job, const char *domain,
                                                     int32_t *code)
{
    fake_init_record.last_node = node;
    fake_init_record.last_job = job;
    fake_init_record.last_domain = domain;
    *code = 77;
    // 3 and 77 differ from the 0 and 0 of an unbound wrapper, so a passed-through call is
    // recognisable.
    return 3;
}

extern "C" TV_EXPORT const char *TV_CDECL _DecodeResCode(int32_t code, char *buffer256)
{
    snprintf(buffer256, 256, "fake text %d", (int)code);
    return buffer256;
}
