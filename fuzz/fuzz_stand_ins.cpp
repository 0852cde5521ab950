/*
 * fuzz_stand_ins.cpp - the module state that the fuzzed files use and that
 * lives elsewhere in the module: the console lock, the status window (never
 * made here) and a network library table whose settings calls do nothing.
 * The fuzz targets link only the files under test, these stand-ins and the
 * base and dialog libraries.
 */
#include <atomic>

#include "core/module_state.h"
#include "core/network_library.h"

CsxLock g_console_lock{};
std::atomic<Window *> g_status_window{nullptr};
TcpInstance g_tcp_instance = 1;

namespace {

int TV_CDECL quiet_set_global(TcpInstance, int32_t, int32_t)
{
    return 1;
}
int TV_CDECL quiet_set_logging(TcpInstance, const char *path, const char *, int32_t)
{
    /* the library reads the path text: touch every byte of it */
    volatile size_t n = 0;
    while (path && path[n])
        n = n + 1;
    return 1;
}
int TV_CDECL quiet_get_logging(TcpInstance, char *path)
{
    path[0] = '\0';
    return 0;
}

NetworkLibrary quiet_library()
{
    NetworkLibrary table{};
    table.tcp_set_global = quiet_set_global;
    table.tcp_set_global_logging = quiet_set_logging;
    table.tcp_get_global_logging = quiet_get_logging;
    return table;
}

} // namespace

NetworkLibrary g_net = quiet_library();

// fuzz_init_console_lock - the console lock, as the module's attach makes it.
void fuzz_init_console_lock()
{
    if (!g_console_lock.impl)
        csx_InitializeCriticalSection(&g_console_lock, MODULE_LOCK_TIMEOUT_MS, "deadlock.te2.log",
                                      0);
}
