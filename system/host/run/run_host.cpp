/*
 * run_host.cpp - `tolvane run` from start to stop: open_services.cpp (the
 * settings, the store, the sockets), submission_services.cpp (the SMTP
 * listener and the local submission socket), module_loader.cpp (tolvanee.so
 * with the callback table, its windows), then new jobs force polls of the
 * module, the control socket and the web console start answering, the service
 * manager hears READY=1, main_loop.cpp runs until SIGINT or SIGTERM, and
 * stop.cpp ends the process.
 *
 * When standard error is a terminal (or with --verbose) every new line of the
 * module's console history is printed there (history_printer.cpp); message
 * boxes and beeps of the module go where module_messages.cpp says.
 */
#include "system/host/run/run_host.h"

#include <cstdio>
#include <malloc.h>
#include <unistd.h>

#include "system/host/console/http.h"
#include "system/host/control/dispatch.h"
#include "system/host/control/server.h"
#include "system/host/queue/new_jobs.h"
#include "system/host/run/history_printer.h"
#include "system/host/run/journal_copy.h"
#include "system/host/run/main_loop.h"
#include "system/host/run/module_loader.h"
#include "system/host/run/module_messages.h"
#include "system/host/run/open_services.h"
#include "system/host/run/reload.h"
#include "system/host/run/stop.h"
#include "system/host/run/submission_services.h"
#include "system/host/service/service_manager.h"
#include "system/host/services/host_log.h"
#include "system/host/util/privileges.h"

namespace tolvane::host {

/* Memory pools of the allocator shared by all threads: each delivery thread
 * kept a pool of its own with what it had freed (half of the host's memory
 * at a queue of 100,000 jobs); small blocks still come from each thread's
 * own cache. */
static constexpr int MALLOC_POOLS = 2;

/* run_host - the sequence of a run. */
int run_host(const std::string &base, bool verbose)
{
    mallopt(M_ARENA_MAX, MALLOC_POOLS);
    RunServices services;
    int status = open_services(base, verbose, &services);
    if (status != 0)
        return status;

    new_jobs_serve(); /* jobs queued from here on are this process's to announce */
    status = start_submission_services(base);
    if (status != 0)
        return status;
    install_module_message_handlers();
    static LoadedModule module; /* as long as the process: the module may keep pointers */
    reload_remember(base);      /* the files as the module is about to read them */
    status = load_module(base, &module);
    if (status != 0)
        return status;
    control_attach_module(module.state, base);
    offer_new_jobs(module.state);
    open_module_windows(&module);
    if (services.show_history)
        history_printer_attach(module.status);
    journal_copy_start();

    if (services.control_fd >= 0)
        control_serve_start(services.control_fd, control_dispatch_from);
    console_serve(module.frame, module.status, module.config);
    host_log_line("running on %s with module %.31s as %s", base.c_str(), module.record.long_name,
                  user_text(geteuid()).c_str());
    if (geteuid() == 0)
        host_log_line("warning: running as root, since root owns %s; give the directory to a "
                      "user of its own (the package's is tolvane)",
                      base.c_str());
    fprintf(stderr, "tolvane: running on %s (pid %d)\n", base.c_str(), (int)getpid());
    notify_service_manager("READY=1\nSTATUS=delivering from " + base);

    stop_host(&module, run_main_loop(services.signals));
}

} // namespace tolvane::host
