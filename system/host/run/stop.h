/*
 * stop.h - the end of `tolvane run`: no new jobs, a bounded wait for the jobs
 * in hand, the module shut down, every service closed, and the process ends.
 */
#ifndef TV_SYSTEM_HOST_RUN_STOP_H
#define TV_SYSTEM_HOST_RUN_STOP_H

#include "system/host/run/module_loader.h"

namespace tolvane::host {

/* stop_host - stop after signal_number; never returns (exit status 0). */
[[noreturn]] void stop_host(LoadedModule *module, int signal_number);

} // namespace tolvane::host

#endif
