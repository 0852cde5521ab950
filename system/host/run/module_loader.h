/*
 * module_loader.h - the delivery module in a run: tolvanee.so loaded from the
 * executable's directory, its entry points, the callback table handed over in
 * _tpmi_init, _tpmi_startup, and the windows it shows (the host's frame and
 * the module's status window).
 */
#ifndef TV_SYSTEM_HOST_RUN_MODULE_LOADER_H
#define TV_SYSTEM_HOST_RUN_MODULE_LOADER_H

#include <string>

#include "platform/host_interface.h"
#include "platform/module_entry.h"
#include "platform/winrt.h"

namespace tolvane::host {

struct LoadedModule {
    std::string path;
    TpmiInit init = nullptr;
    TpmiStartup startup = nullptr;
    TpmiShutdown shutdown = nullptr;
    TpmiCreateDialog create_dialog = nullptr;
    TpmiState state = nullptr;
    TpmiConfig config = nullptr; /* the configuration sheet, shown on the web console */
    HostInterface table{};       /* the module keeps a copy; this one lives as long as the run */
    ModuleRecord record{};
    Window *frame = nullptr;  /* the host's main window, parent of the status window */
    Window *status = nullptr; /* the module's status window, when it made one */
};

/* load_module - load, init and start the module; 0 done, else the exit status
 * (1) with a line on standard error. */
int load_module(const std::string &base, LoadedModule *module);
/* open_module_windows - the host's frame and the module's status window. */
void open_module_windows(LoadedModule *module);

} // namespace tolvane::host

#endif
