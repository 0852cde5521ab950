/*
 * stop.cpp - stopping a run: the service manager hears STOPPING=1, no more
 * messages are taken (the submission services) and new jobs force no more
 * polls, job_find_first and job_open give nothing any more, the jobs in hand
 * get [Host] SHUTDOWN_WAIT to close (those that do not are run again later),
 * then the web console, _tpmi_shutdown(0), the control
 * socket, the leases and a last flush of the statistics. The process leaves
 * with _exit: delivery threads that did not finish must not meet static
 * destructors.
 *
 * Serves run_host.cpp.
 */
#include "system/host/run/stop.h"

#include <cstdio>
#include <unistd.h>

#include "platform/winrt.h"
#include "system/host/console/http.h"
#include "system/host/control/server.h"
#include "system/host/jobs/job_leases.h"
#include "system/host/jobs/job_state.h"
#include "system/host/jobs/unstored_runs.h"
#include "system/host/queue/lease_policy.h"
#include "system/host/run/history_printer.h"
#include "system/host/run/journal_copy.h"
#include "system/host/run/submission_services.h"
#include "system/host/service/service_manager.h"
#include "system/host/services/host_log.h"
#include "system/host/services/statistics.h"
#include "system/host/settings/host_settings.h"
#include "system/host/store/queue_store.h"
#include "system/host/util/clock.h"

namespace tolvane::host {

/* wait_for_jobs_in_hand - a bounded wait, the window messages pumped and the
 * leases of the runs still under way renewed meanwhile (a run whose lease is
 * not renewed in time gives its message up before the final dot). */
static void wait_for_jobs_in_hand(int64_t seconds)
{
    int64_t deadline = unix_time_now() + seconds;
    int64_t last_renew = unix_time_now();
    while (jobs_in_hand() > 0 && unix_time_now() < deadline) {
        wr_pump_messages();
        wr_sleep(100);
        stats_flush();
        if (unix_time_now() - last_renew >= lease_renew_seconds()) {
            renew_held_leases();
            last_renew = unix_time_now();
        }
    }
    int left = jobs_in_hand();
    if (left > 0)
        host_log_line("%d job(s) still in delivery at the stop; they will be run again", left);
}

/* stop_host - in this order. */
void stop_host(LoadedModule *module, int signal_number)
{
    notify_service_manager("STOPPING=1");
    g_stopping.store(true);
    host_log_line("stopping on signal %d", signal_number);
    stop_submission_services();
    wait_for_jobs_in_hand(live_host_settings()->shutdown_wait);
    console_close();
    module->shutdown(0);
    history_printer_detach();
    control_serve_stop();
    jobs_release_all();
    if (store_kept_runs() > 0)
        host_log_line("runs the queue store could not record are lost; their jobs run again");
    stats_flush();
    queue_store().settle_removed_data();
    host_log_line("stopped");
    journal_copy_stop();
    fflush(stdout);
    fflush(stderr);
    _exit(0);
}

} // namespace tolvane::host
