/*
 * run_batch.h - the runs that many delivery threads close at the same moment,
 * applied to the SQLite queue store in one transaction (group commit).
 *
 * Each closing thread used to take the store's lock for a transaction of its
 * own, so that fifty threads queued for the lock one commit at a time and the
 * poller waited behind them. Now the first thread to arrive applies every run
 * that is waiting (at most BATCH_MAX) in one transaction, each run inside a
 * savepoint of its own so that one that fails leaves the others; the threads
 * whose runs it took wait for it and return with their own results. A thread
 * that arrives while a batch is being applied joins the next one. Nobody
 * returns before the transaction that holds its run has committed, as before.
 *
 * Used by sqlite_store.cpp. Return contract as the queue store's.
 */
#ifndef TV_SYSTEM_HOST_STORE_RUN_BATCH_H
#define TV_SYSTEM_HOST_STORE_RUN_BATCH_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "system/host/store/records.h"

namespace tolvane::host {

/* One thread's run on its way into the store, and what came of it. */
struct QueuedRun {
    int64_t id = 0;
    const RunRecord *run = nullptr;
    int result = 0;        /* apply_run's: 1 applied, 0 not */
    int removed = 0;       /* the run removed the job */
    std::string data_file; /* the removed job's data, for the caller to hand on */
    bool done = false;     /* under RunBatch's lock */
};

class RunBatch {
public:
    static constexpr size_t BATCH_MAX = 64;

    /* ApplyAll - applies the runs in one transaction, setting each one's
     * result, removed and data_file. */
    using ApplyAll = std::function<void(std::span<QueuedRun *const>)>;

    /* apply - run applied, with whatever other threads hand over meanwhile,
     * by apply_all on this thread or on the one that took it. */
    void apply(QueuedRun *run, const ApplyAll &apply_all);

private:
    std::mutex mutex_;
    std::condition_variable applied_;
    std::vector<QueuedRun *> waiting_; /* under mutex_ */
    bool applying_ = false;            /* a thread is applying a batch */
};

} // namespace tolvane::host

#endif
