/*
 * module_loader.cpp - loading the delivery module: its entry points found by
 * name in tolvanee.so beside the executable, the callback table filled and
 * handed to _tpmi_init (which reads the module's settings and may refuse),
 * then _tpmi_startup; and the host's frame window, whose child the module's
 * status window becomes.
 *
 * Serves run_host.cpp. Exit status 1 when the module cannot be loaded or
 * refuses to start.
 */
#include "system/host/run/module_loader.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "platform/baselib.h"
#include "system/host/services/callback_table.h"
#include "system/host/services/host_services.h"

namespace tolvane::host {

/* exe_directory - the directory of the running executable. */
static std::string exe_directory()
{
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    path[n] = 0;
    char *slash = strrchr(path, '/');
    if (slash)
        *slash = 0;
    return path;
}

/* entry - an entry point of the module by name, or null. */
template <typename Entry>
static Entry entry(void *library, const char *name)
{
    return library ? (Entry)wr_get_proc_address(library, name) : nullptr;
}

/* load_module - the library, its entry points, init and startup. */
int load_module(const std::string &base, LoadedModule *m)
{
    pth_set_base_directory(base.c_str());
    m->path = exe_directory() + "/tolvanee.so";
    void *library = wr_load_library(m->path.c_str());
    m->init = entry<TpmiInit>(library, "_tpmi_init");
    m->startup = entry<TpmiStartup>(library, "_tpmi_startup");
    m->shutdown = entry<TpmiShutdown>(library, "_tpmi_shutdown");
    m->create_dialog = entry<TpmiCreateDialog>(library, "_tpmi_create_dialog");
    m->state = entry<TpmiState>(library, "_tpmi_state");
    m->config = entry<TpmiConfig>(library, "_tpmi_config");
    if (!m->init || !m->startup || !m->shutdown || !m->state) {
        fprintf(stderr, "tolvane run: cannot load the delivery module %s\n", m->path.c_str());
        return 1;
    }
    host_fill_table(&m->table);
    memset(&m->record, 0, sizeof m->record);
    if (!m->init(m->path.c_str(), &m->table, &m->record)) {
        fprintf(stderr,
                "tolvane run: the delivery module refused to start; check the "
                "[GENERAL], [TolvaneE] and [Routes] sections of %s/TOLVANE.INI "
                "(tolvane check names the problem)\n",
                base.c_str());
        return 1;
    }
    m->startup(&m->record);
    return 0;
}

/* open_module_windows - the frame first: get_host_value(6) names it. */
void open_module_windows(LoadedModule *m)
{
    m->frame = wr_create_window(nullptr, nullptr, nullptr);
    host_set_main_window(m->frame);
    m->status = m->create_dialog && m->frame ? m->create_dialog(m->frame) : nullptr;
}

} // namespace tolvane::host
