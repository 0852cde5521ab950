/*
 * unstored_runs.cpp - runs whose outcome the queue store could not record,
 * kept and stored again (unstored_runs.h).
 *
 * Serves job_run.cpp (job_close keeps a run the store refused) and the main
 * loop of `run`, which calls store_kept_runs every few seconds and once more
 * as it stops. While a run is kept its job's lease stays with this process
 * (renewed with the others), so no one runs the job meanwhile; a run still
 * kept when the process ends is lost with it and the job is run again after
 * the restart, as after a crash (a delivery may repeat, none is lost).
 */
#include "system/host/jobs/unstored_runs.h"

#include <mutex>
#include <vector>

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

/* keep_unstored_run - keep the run of job id. */
void keep_unstored_run(int64_t id, const std::string &id_text, const RunRecord &run)
{
    std::lock_guard<std::mutex> hold(g_kept_mutex);
    g_kept.push_back({id, id_text, run});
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
        if (!store.apply_run(k.id, k.run, &removed)) {
            again.push_back(std::move(k));
            continue;
        }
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

} // namespace tolvane::host
