/*
 * queue_summary.cpp - the console's kept count of the queue (queue_summary.h):
 * the store's tally_queue with the shape's age buckets, made again on a
 * slower beat than the pages ask.
 */
#include "system/host/console/queue_summary.h"

#include <chrono>
#include <mutex>

#include "system/host/store/queue_store.h"
#include "system/host/util/clock.h"

namespace tolvane::host {

namespace {

std::mutex g_counting;                      /* held while a count is made */
std::mutex g_kept_mutex;                    /* guards g_kept and g_stale */
std::shared_ptr<const QueueSummary> g_kept; /* the last count */
bool g_stale = false;                       /* forgotten: count again */

std::shared_ptr<const QueueSummary> kept(bool *due)
{
    std::lock_guard<std::mutex> guard(g_kept_mutex);
    int64_t now = unix_time_now();
    *due = !g_kept || g_stale ||
           (double)(now - g_kept->at) >=
               std::max((double)SUMMARY_MIN_SECONDS, SUMMARY_COST_FACTOR * g_kept->seconds);
    return g_kept;
}

std::shared_ptr<const QueueSummary> count()
{
    auto summary = std::make_shared<QueueSummary>();
    auto t0 = std::chrono::steady_clock::now();
    summary->at = unix_time_now();
    summary->ok = queue_store().tally_queue(shape_ages(), summary->at, &summary->tally) != 0;
    if (summary->ok)
        summary->shape = queue_shape(summary->tally);
    summary->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return summary;
}

} // namespace

std::shared_ptr<const QueueSummary> queue_summary()
{
    bool due = false;
    std::shared_ptr<const QueueSummary> last = kept(&due);
    if (!due)
        return last;
    std::unique_lock<std::mutex> counting(g_counting, std::defer_lock);
    if (last && !counting.try_lock())
        return last; /* another request is counting: the one before will do */
    if (!last)
        counting.lock();
    last = kept(&due);
    if (!due)
        return last;
    std::shared_ptr<const QueueSummary> fresh = count();
    std::lock_guard<std::mutex> guard(g_kept_mutex);
    g_kept = fresh;
    g_stale = false;
    return fresh;
}

void queue_summary_forget()
{
    std::lock_guard<std::mutex> guard(g_kept_mutex);
    g_stale = true;
}

} // namespace tolvane::host
