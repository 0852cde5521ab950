/*
 * main_loop.cpp - the main thread of `tolvane run`: it waits for the signals
 * 200 ms at a time (SIGHUP: the logs reopened and the settings read again), pumps the window messages of
 * the module's status window (and the web console's work), flushes the
 * statistics into the store every second (storing again the runs the store
 * could not record), renews the leases of the jobs in hand (every second
 * while renewals fail) and counts the queue for the console's plot every ten
 * seconds, and cancels a configuration sheet whose browser page has gone (its
 * heartbeat stopped). While the module's
 * configuration sheet is open its modal loop runs this thread; the same work
 * then runs in every turn of that loop, and a stop signal closes the sheet as
 * Cancel would.
 *
 * Serves run_host.cpp.
 */
#include "system/host/run/main_loop.h"

#include <ctime>

#include "platform/pxui.h"
#include "platform/winrt.h"
#include "system/host/console/activity.h"
#include "system/host/console/window_json.h"
#include "system/host/jobs/job_leases.h"
#include "system/host/jobs/unstored_runs.h"
#include "system/host/queue/lease_policy.h"
#include "system/host/run/reload.h"
#include "system/host/services/host_log.h"
#include "system/host/services/statistics.h"
#include "system/host/store/queue_store.h"
#include "system/host/util/clock.h"

namespace tolvane::host {

namespace {

/* reopen_logs - after SIGHUP (logrotate moved the files, or the administrator
 * changed the settings): the host's log opens its file by name for every line,
 * the module's general log looks at every line whether its name still leads to
 * the file it keeps open, and session logs open one for every session, so the
 * next line already goes to a new file; the line that says so is the first in
 * it. Then the settings are read again (run/reload.cpp). */
void reopen_logs()
{
    host_log_line("SIGHUP: log files reopened");
    reload_settings();
}

/* How often the queue is counted for the console's plot of its size. */
const int64_t QUEUE_COUNT_SECONDS = 10;

struct LoopState {
    const sigset_t *signals; /* SIGINT and SIGTERM stop, SIGHUP reopens the logs and reloads */
    int64_t last_renew, last_flush;
    int64_t last_count = 0;
    bool renew_failed = false;
    int signal_number = 0;
};

// periodic_work - the statistics and the leases, when they are due.
void periodic_work(LoopState *loop)
{
    configure_check_heartbeat();
    int64_t now = unix_time_now();
    if (now - loop->last_flush >= 1) {
        stats_flush();
        store_kept_runs();
        loop->last_flush = now;
    }
    /* a failed renewal is tried again every second */
    if (now - loop->last_renew >= (loop->renew_failed ? 1 : lease_renew_seconds())) {
        loop->renew_failed = !renew_held_leases();
        loop->last_renew = now;
    }
    if (now - loop->last_count >= QUEUE_COUNT_SECONDS) {
        JobQuery query;
        query.limit = 1;
        JobPage page;
        if (queue_store().select_jobs(query, &page))
            activity_queue_size(page.total);
        loop->last_count = now;
    }
}

// modal_turn - a turn of a modal loop: a stop signal ends every modal window.
void TV_CDECL modal_turn(void *ctx)
{
    auto *loop = static_cast<LoopState *>(ctx);
    struct timespec none = {0, 0};
    int s = loop->signal_number ? 0 : sigtimedwait(loop->signals, nullptr, &none);
    if (s == SIGINT || s == SIGTERM) {
        loop->signal_number = s;
        px_cancel_modals();
    }
    if (s == SIGHUP)
        reopen_logs();
    periodic_work(loop);
}

} // namespace

/* run_main_loop - one round every 200 ms. */
int run_main_loop(const sigset_t &signals)
{
    LoopState loop{&signals, unix_time_now(), unix_time_now()};
    px_set_modal_idle(modal_turn, &loop);
    while (loop.signal_number == 0) {
        struct timespec wait = {0, 200 * 1000 * 1000};
        int s = sigtimedwait(&signals, nullptr, &wait);
        if (s == SIGINT || s == SIGTERM)
            loop.signal_number = s;
        if (s == SIGHUP)
            reopen_logs();
        wr_pump_messages();
        periodic_work(&loop);
    }
    px_set_modal_idle(nullptr, nullptr);
    return loop.signal_number;
}

} // namespace tolvane::host
