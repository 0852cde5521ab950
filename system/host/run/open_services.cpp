/*
 * open_services.cpp - opening the services of a run: [Host] settings and the
 * two module sections of TOLVANE.INI, the working directory (relative names in
 * the settings mean the base directory), the signals taken by the main
 * thread only, the queue store (dead leases released, crashed runs finished,
 * orphaned data removed), the web console's socket (so that a port in use
 * stops the run before the module starts) and the control socket.
 *
 * Serves run_host.cpp. Exit statuses: 2 bad settings, 1 a service failed.
 */
#include "system/host/run/open_services.h"

#include <cstdio>
#include <unistd.h>

#include "system/host/console/http.h"
#include "system/host/control/server.h"
#include "system/host/queue/finish.h"
#include "system/host/services/host_log.h"
#include "system/host/settings/host_settings.h"
#include "system/host/store/queue_store.h"
#include "system/host/util/files.h"

namespace tolvane::host {

/* ORPHAN_AGE - whole data older than this that no job names is left over from
 * a submit that died before its envelope committed; it is set aside into the
 * queue's lost+found, never deleted. */
static const int64_t ORPHAN_AGE = 3600;

/* fail - the line on standard error, the exit status back. */
static int fail(int status, const std::string &text)
{
    fprintf(stderr, "tolvane run: %s\n", text.c_str());
    return status;
}

/* check_settings - the host's settings read, the module's sections present. */
static int check_settings(const std::string &base)
{
    std::string error;
    if (!host_read_settings(base, &g_host_settings, &error))
        return fail(2, error);
    std::string ini;
    read_file(base + "/TOLVANE.INI", &ini);
    for (const char *section : {"GENERAL", "TolvaneE"})
        if (!ini_has_section(ini, section))
            return fail(2, std::string("TOLVANE.INI has no [") + section +
                               "] section; the module needs it");
    return 0;
}

/* block_signals - signals are taken by the main thread only: blocked before
 * any thread starts. */
static void block_signals(sigset_t *signals)
{
    sigemptyset(signals);
    sigaddset(signals, SIGINT);
    sigaddset(signals, SIGTERM);
    sigaddset(signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

/* open_queue - the store, and what earlier runs left in it. */
static int open_queue(const std::string &base)
{
    std::string error;
    if (!open_queue_store(base, &error))
        return fail(1, error);
    if (!queue_store().check_integrity(&error)) {
        close_queue_store();
        return fail(1, error);
    }
    int released = queue_store().release_dead_leases();
    if (released > 0)
        host_log_line("released %d job(s) held by processes that are gone", released);
    queue_sweep();
    queue_store().set_aside_orphaned_data(ORPHAN_AGE);
    return 0;
}

/* open_services - in this order; the first failure ends the run. */
int open_services(const std::string &base, bool verbose, RunServices *services)
{
    int status = check_settings(base);
    if (status != 0)
        return status;
    /* relative names in the settings mean the base directory */
    if (chdir(base.c_str()) != 0)
        return fail(1, "cannot enter " + base);
    g_log_to_stderr.store(verbose);
    services->show_history = verbose || isatty(STDERR_FILENO);
    block_signals(&services->signals);
    status = open_queue(base);
    if (status != 0)
        return status;
    std::string error;
    if (!console_open(base, &error))
        return fail(1, error);
    services->control_fd = control_listen(base, &error);
    if (services->control_fd == -1)
        return fail(1, error);
    if (services->control_fd == -2) {
        fprintf(stderr,
                "tolvane run: another host serves the control socket of %s; this one "
                "runs without it\n",
                base.c_str());
        services->control_fd = -1;
    }
    return 0;
}

} // namespace tolvane::host
