/*
 * unstored_runs.cpp - runs whose outcome the queue store could not record,
 * kept and stored again (unstored_runs.h).
 *
 * Serves job_run.cpp (job_close keeps a run the store did not take) and the
 * main loop of `run`, which calls store_kept_runs every second and once more
 * as it stops. While a run is kept its job's lease stays with this process
 * (renewed with the jobs in hand), so no one runs the job meanwhile; when the
 * lease is lost all the same (the store was away longer than the lease), the
 * run is written under its fence once the store is back: its deliveries count,
 * the rest is the new holder's. A run applied again after a lost answer
 * changes nothing twice (the lease generation says it is in). A run still
 * kept when the process ends is lost with it and the job is run again after
 * its lease expires, as after a crash (a delivery may repeat, none is lost).
 */
#include "system/host/jobs/unstored_runs.h"

#include <mutex>

#include "system/host/queue/finish.h"
#include "system/host/services/host_log.h"
#include "system/host/store/queue_store.h"

namespace tolvane::host {

namespace {

struct KeptRun {
    int64_t id;
    std::string id_text;
    RunRecord run;
};

std::mutex g_kept_mutex;
std::vector<KeptRun> g_kept; /* guarded by g_kept_mutex */

} // namespace

/* keep_unstored_run - keep the run of job id, within the bound. */
bool keep_unstored_run(int64_t id, const std::string &id_text, const RunRecord &run)
{
    std::lock_guard<std::mutex> hold(g_kept_mutex);
    if (g_kept.size() >= KEPT_RUNS_MAX) {
        host_log_line("job %s: %zu runs wait for the queue store already; this one is let go "
                      "and the job runs again once its lease expires",
                      id_text.c_str(), g_kept.size());
        return false;
    }
    g_kept.push_back({id, id_text, run});
    return true;
}

/* store_kept_runs - record what the store takes now; the number still kept. */
int store_kept_runs()
{
    std::vector<KeptRun> kept;
    {
        std::lock_guard<std::mutex> hold(g_kept_mutex);
        kept.swap(g_kept);
    }
    QueueStore &store = queue_store();
    std::vector<KeptRun> again;
    for (KeptRun &k : kept) {
        int removed = 0;
        int stored = store.apply_run(k.id, k.run, &removed);
        if (stored == RUN_NOT_STORED || stored == RUN_UNKNOWN) {
            again.push_back(std::move(k));
            continue;
        }
        if (stored == RUN_JOB_GONE) {
            host_log_line("job %s: left the queue before its kept run could be recorded; the "
                          "run is dropped",
                          k.id_text.c_str());
            continue;
        }
        if (stored == RUN_FENCED) /* the store said so; the new holder finishes the job */
            continue;
        host_log_line("job %s: the run is recorded in the queue store now", k.id_text.c_str());
        if (!removed) {
            finish_after_run(k.id);
            store.release_lease(k.id);
        }
    }
    std::lock_guard<std::mutex> hold(g_kept_mutex);
    g_kept.insert(g_kept.end(), std::make_move_iterator(again.begin()),
                  std::make_move_iterator(again.end()));
    return (int)g_kept.size();
}

/* kept_run_leases - each kept run's job with the generation it ran under. */
void kept_run_leases(std::vector<HeldLease> *held)
{
    std::lock_guard<std::mutex> hold(g_kept_mutex);
    for (const KeptRun &k : g_kept)
        held->push_back({k.id, k.run.lease_generation});
}

} // namespace tolvane::host
