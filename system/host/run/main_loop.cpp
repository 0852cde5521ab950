/*
 * main_loop.cpp - the main thread of `tolvane run`: it waits for the stop
 * signals 200 ms at a time, pumps the window messages of the module's status
 * window (and the web console's clicks), flushes the statistics into the
 * store every second, renews the leases of the jobs in delivery and stores
 * again the runs the store could not record.
 *
 * Serves run_host.cpp.
 */
#include "system/host/run/main_loop.h"

#include <ctime>

#include "platform/winrt.h"
#include "system/host/jobs/unstored_runs.h"
#include "system/host/queue/lease_policy.h"
#include "system/host/services/statistics.h"
#include "system/host/store/queue_store.h"
#include "system/host/util/clock.h"

namespace tolvane::host {

/* run_main_loop - one round every 200 ms. */
int run_main_loop(const sigset_t &stop_signals)
{
    int64_t last_renew = unix_time_now(), last_flush = unix_time_now();
    int signal_number = 0;
    while (signal_number == 0) {
        struct timespec wait = {0, 200 * 1000 * 1000};
        int s = sigtimedwait(&stop_signals, nullptr, &wait);
        if (s == SIGINT || s == SIGTERM)
            signal_number = s;
        wr_pump_messages();
        int64_t now = unix_time_now();
        if (now - last_flush >= 1) {
            stats_flush();
            store_kept_runs();
            last_flush = now;
        }
        if (now - last_renew >= lease_renew_seconds()) {
            queue_store().renew_leases(lease_seconds());
            last_renew = now;
        }
    }
    return signal_number;
}

} // namespace tolvane::host
