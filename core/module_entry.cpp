/*
 * module_entry.cpp - where every call of the host enters the module: the
 * library's attach and detach, and the seven exported entry points _tpmi_init,
 * _tpmi_startup, _tpmi_state, _tpmi_shutdown, _tpmi_config, _tpmi_can_process
 * and _tpmi_create_dialog. Owns the module-wide state of core/module_state.h and
 * the copy of the host's table, g_host.
 *
 * Attach (the library's constructor) keeps the instance handle, registers the
 * status window's class, creates the three module locks and sets up the
 * active-jobs list. Detach (its destructor) shuts the network library instance
 * down. _tpmi_init wires the other parts together in a fixed order: network
 * library, settings, DNS library, access list, the names in the host's module
 * record; _tpmi_startup registers the management variables and the statistics
 * and starts the poller.
 *
 * Return contract: _tpmi_init 1 when the module can run, else 0 (without a
 * message of its own; the settings reader writes its fatal text itself);
 * _tpmi_startup, _tpmi_shutdown 1; _tpmi_state the state bits as they were when
 * the call began; _tpmi_config what run_config_sheet gives (1 when the sheet
 * was shown); _tpmi_can_process 0; _tpmi_create_dialog the status window or 0.
 * Nothing here ever ends the process.
 *
 * Talks to core/network_library (g_net), config/settings, config/management,
 * core/statistics, delivery/dns_adapter, delivery/access_list, core/poller,
 * ui/status_window, ui/config_sheet and ui/resources, the base library and the
 * window layer.
 */
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "config/management.h"
#include "config/settings.h"
#include "core/host_interface.h"
#include "core/module_state.h"
#include "core/network_library.h"
#include "core/poller.h"
#include "core/statistics.h"
#include "delivery/access_list.h"
#include "delivery/dns_adapter.h"
#include "delivery/job_slot.h"
#include "delivery/relay_routes.h"
#include "platform/module_entry.h"
#include "platform/pxui.h"
#include "ui/config_sheet.h"
#include "ui/resources.h"
#include "ui/status_window.h"

HostInterface *g_host = nullptr;

Instance g_instance = nullptr;
std::atomic<uint8_t> g_online{1};
std::atomic<uint8_t> g_paused{0};
std::atomic<uint8_t> g_force_poll{0};
std::atomic<uint32_t> g_job_serial{0};
std::atomic<intptr_t> g_stats_handle{0};
std::atomic<Window *> g_status_window{nullptr};

CsxLock g_job_count_lock;
CsxLock g_console_lock;
CsxLock g_failed_server_lock;

namespace {

/* The heap copy of the host's table that g_host points at after _tpmi_init. */
HostInterface *g_host_copy = nullptr;

std::mutex g_timezone_mutex;

#define CAPTION_BUFFER 80

} // namespace

// clear_runtime_timezone - the runtime's daylight flag and zone offset to 0.
// Every delivery thread does it at its start; the lock keeps those writes apart.
void clear_runtime_timezone()
{
    std::lock_guard<std::mutex> guard(g_timezone_mutex);
    tzset();
    timezone = 0;
    daylight = 0;
}

// module_attach - the library's attach: instance, window class, locks, job list.
__attribute__((constructor)) static void module_attach()
{
    g_instance = &g_module_resources;
    wr_register_class(STATUS_WINDOW_CLASS, status_dialog_proc, g_instance);
    csx_InitializeCriticalSection(&g_job_count_lock, MODULE_LOCK_TIMEOUT_MS, "deadlock.te1.log", 0);
    csx_InitializeCriticalSection(&g_console_lock, MODULE_LOCK_TIMEOUT_MS, "deadlock.te2.log", 0);
    csx_InitializeCriticalSection(&g_failed_server_lock, MODULE_LOCK_TIMEOUT_MS, "deadlock.te3.log",
                                  0);
    setup_list(&g_active_jobs, static_cast<int32_t>(sizeof(JobSlot)), 0, 0);
}

// module_detach - the library's detach: the network library instance ends.
__attribute__((destructor)) static void module_detach()
{
    if (g_tcp_instance >= 1 && g_net.tcp_shutdown)
        g_net.tcp_shutdown(g_tcp_instance);
}

// drop_host_copy - forget the host's table after a refused start.
static void drop_host_copy()
{
    if (g_host == g_host_copy)
        g_host = nullptr;
    std::free(g_host_copy);
    g_host_copy = nullptr;
}

// _tpmi_init - take the host's table, start the network library, read the
// settings, load the DNS library and the access list, name the module.
extern "C" TV_EXPORT int TV_CDECL _tpmi_init(const char *module_path, const HostInterface *host,
                                             ModuleRecord *record)
{
    g_job_serial.store(static_cast<uint32_t>(time(nullptr)));
    clear_runtime_timezone();

    if (!host)
        return 0;
    HostInterface *copy = static_cast<HostInterface *>(std::malloc(sizeof(HostInterface)));
    if (!copy)
        return 0;
    std::memcpy(copy, host, sizeof(HostInterface));
    std::free(g_host_copy);
    g_host_copy = copy;
    g_host = copy;

    g_tcp_instance = g_net.tcp_startup_ex(0, 30, "TolvaneE SMTP Client");
    if (g_tcp_instance < 1) {
        drop_host_copy();
        return 0;
    }
    if (g_net.tcp_is_available() == 0) {
        drop_host_copy();
        return 0;
    }
    if (!read_settings() || !relay_routes_read()) {
        drop_host_copy();
        return 0;
    }

    dns_load();
    if (setting_is_set_nonempty(g_settings.nameservers))
        dns_set_nameservers(setting_text(g_settings.nameservers));

    char path[TV_PATH_MAX];
    if (pth_make_path(path, "base:", "TOLVANEE.ACL"))
        live_acl_load(path);

    if (record) {
        load_module_string(STR_LONG_NAME, record->long_name, sizeof record->long_name);
        load_module_string(STR_SHORT_NAME, record->short_name, sizeof record->short_name);
    }
    return 1;
}

// _tpmi_startup - management variables, statistics, and the poller thread.
extern "C" TV_EXPORT int TV_CDECL _tpmi_startup(ModuleRecord *record)
{
    register_management();

    char long_name[sizeof(ModuleRecord::long_name) + 1] = "";
    if (record)
        bounded_copy(long_name, sizeof long_name, record->long_name,
                     static_cast<int32_t>(sizeof record->long_name));
    stats_register(long_name);

    wr_begin_thread(poller_thread, MODULE_THREAD_STACK, nullptr);
    return 1;
}

// _tpmi_state - the state bits as they were, then the changes that flags ask for.
extern "C" TV_EXPORT uint32_t TV_CDECL _tpmi_state(int32_t set, uint32_t flags)
{
    uint32_t state = g_online.load() ? STATE_ONLINE : STATE_OFFLINE;
    state |= g_paused.load() ? STATE_PAUSED : STATE_NOT_PAUSED;
    if (g_net.tcp_count_instances() < 1)
        state |= STATE_NO_NETWORK_INSTANCE;
    if (set == 0)
        return state;

    if (flags & STATE_ONLINE)
        g_online.store(1);
    if (flags & STATE_OFFLINE)
        g_online.store(0);
    if (flags & STATE_TOGGLE_ONLINE)
        g_online.store(g_online.load() ? 0 : 1);
    if (flags & STATE_PAUSED)
        g_paused.store(1);
    if (flags & STATE_NOT_PAUSED)
        g_paused.store(0);
    if (flags & STATE_TOGGLE_PAUSED)
        g_paused.store(g_paused.load() ? 0 : 1);
    if (Window *window = g_status_window.load())
        wr_check_dlg_button(window, ITEM_PAUSE, g_paused.load() ? 1 : 0);
    if (flags & STATE_FORCE_POLL)
        g_force_poll.store(1);
    return state;
}

// _tpmi_shutdown - with flag 0, end the module's use of the network library.
extern "C" TV_EXPORT int TV_CDECL _tpmi_shutdown(int32_t flag)
{
    if (flag == 0)
        g_net.tcp_after(1);
    return 1;
}

// _tpmi_config - the configuration property sheet, modal, on the caller's thread.
extern "C" TV_EXPORT int TV_CDECL _tpmi_config(void)
{
    return run_config_sheet();
}

// _tpmi_can_process - the module takes no work handed to it directly.
extern "C" TV_EXPORT int TV_CDECL _tpmi_can_process(intptr_t a, intptr_t b)
{
    return 0;
}

// _tpmi_create_dialog - the status window as a modeless child of parent.
extern "C" TV_EXPORT Window *TV_CDECL _tpmi_create_dialog(Window *parent)
{
    char caption[CAPTION_BUFFER];
    if (load_module_string(STR_CAPTION, caption, sizeof caption) > 0)
        wr_set_window_text(parent, caption);

    Window *window = xCreateDialog(g_instance, "MC1", parent, 0);
    if (!window)
        return nullptr;
    Window *history = list_by_template(window, ITEM_HISTORY_PLACEHOLDER, ITEM_HISTORY, 1);
    if (history)
        wr_send_message(history, PX_MSG_SET_LIST_LOCK, 0,
                        reinterpret_cast<intptr_t>(&g_console_lock));
    Window *connections =
        list_by_template(window, ITEM_CONNECTIONS_PLACEHOLDER, ITEM_CONNECTIONS, 1);
    if (connections)
        wr_send_message(connections, PX_MSG_SET_LIST_LOCK, 0,
                        reinterpret_cast<intptr_t>(&g_console_lock));
    /* Published only once its lists exist: other threads send to them. */
    g_status_window.store(window);
    return window;
}
