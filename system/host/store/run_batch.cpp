/*
 * run_batch.cpp - group commit of the runs closed at the same moment
 * (run_batch.h): a leader applies what waits, the others wait for it.
 */
#include "system/host/store/run_batch.h"

#include "system/host/util/guard.h"

#include <algorithm>
#include <array>

namespace tolvane::host {

/* apply - queue the run; while it is not applied, apply what waits when no
 * other thread is applying, else wait for the thread that is. */
void RunBatch::apply(QueuedRun *run, const ApplyAll &apply_all)
{
    std::unique_lock<std::mutex> lock(mutex_);
    run->done = false;
    waiting_.push_back(run);
    while (!run->done) {
        if (applying_) {
            applied_.wait(lock);
            continue;
        }
        applying_ = true;
        std::array<QueuedRun *, BATCH_MAX> batch; /* taking it allocates nothing */
        size_t n = std::min(waiting_.size(), BATCH_MAX);
        std::copy_n(waiting_.begin(), n, batch.begin());
        waiting_.erase(waiting_.begin(), waiting_.begin() + (std::ptrdiff_t)n);
        lock.unlock();
        std::span<QueuedRun *const> taken(batch.data(), n);
        if (!guarded_call("store run batch", [&] { apply_all(taken); }))
            for (QueuedRun *r : taken)
                r->result = r->removed = 0;
        lock.lock();
        for (QueuedRun *r : taken)
            r->done = true;
        applying_ = false;
        applied_.notify_all();
    }
}

} // namespace tolvane::host
