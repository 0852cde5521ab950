/*
 * run_host.cpp - `tolvane run` from start to stop: open_services.cpp (the
 * settings, the store, the sockets), submission_services.cpp (the SMTP
 * listener and the local submission socket), module_loader.cpp (tolvanee.so
 * with the callback table, its windows), then the control socket and the web
 * console start answering, main_loop.cpp runs until SIGINT or SIGTERM, and stop.cpp
 * ends the process.
 *
 * When standard error is a terminal (or with --verbose) every new line of the
 * module's console history is printed there (history_printer.cpp); message
 * boxes and beeps of the module go where module_messages.cpp says.
 */
#include "system/host/run/run_host.h"

#include <cstdio>
#include <unistd.h>

#include "system/host/console/http.h"
#include "system/host/control/dispatch.h"
#include "system/host/control/server.h"
#include "system/host/run/history_printer.h"
#include "system/host/run/main_loop.h"
#include "system/host/run/module_loader.h"
#include "system/host/run/module_messages.h"
#include "system/host/run/open_services.h"
#include "system/host/run/stop.h"
#include "system/host/run/submission_services.h"
#include "system/host/services/host_log.h"

namespace tolvane::host {

/* run_host - the sequence of a run. */
int run_host(const std::string &base, bool verbose)
{
    RunServices services;
    int status = open_services(base, verbose, &services);
    if (status != 0)
        return status;

    status = start_submission_services(base);
    if (status != 0)
        return status;
    install_module_message_handlers();
    static LoadedModule module; /* as long as the process: the module may keep pointers */
    status = load_module(base, &module);
    if (status != 0)
        return status;
    control_attach_module(module.state, base);
    offer_new_jobs(module.state);
    open_module_windows(&module);
    if (services.show_history)
        history_printer_attach(module.status);

    if (services.control_fd >= 0)
        control_serve_start(services.control_fd, control_dispatch);
    console_serve(module.frame, module.status, module.config);
    host_log_line("running on %s with module %.31s", base.c_str(), module.record.long_name);
    fprintf(stderr, "tolvane: running on %s (pid %d)\n", base.c_str(), (int)getpid());

    stop_host(&module, run_main_loop(services.stop_signals));
}

} // namespace tolvane::host
