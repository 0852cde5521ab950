/*
 * queue_summary.h - the whole queue counted for the console: jobs and held
 * jobs, the recipients of each domain by state with its newest note, and the
 * queue's shape by age (queue_shape). Counting reads every recipient, so the
 * count is kept and made again only when it is older than
 * SUMMARY_MIN_SECONDS and than SUMMARY_COST_FACTOR times what the last one
 * cost: the status page asks twice a second, and a queue of 100,000 jobs
 * keeps the store busy for a tenth of a second or so per count.
 *
 * Serves the queue page and the status page's destinations. Thread-safe: a
 * request that finds a count being made meanwhile gets the one before.
 */
#ifndef TV_SYSTEM_HOST_CONSOLE_QUEUE_SUMMARY_H
#define TV_SYSTEM_HOST_CONSOLE_QUEUE_SUMMARY_H

#include <cstdint>
#include <memory>
#include <vector>

#include "system/host/queue/queue_shape.h"
#include "system/host/store/records.h"

namespace tolvane::host {

inline constexpr int64_t SUMMARY_MIN_SECONDS = 5;
inline constexpr int SUMMARY_COST_FACTOR = 20;

struct QueueSummary {
    bool ok = false;    /* the store answered */
    int64_t at = 0;     /* when it was counted (Unix time) */
    double seconds = 0; /* what counting took */
    QueueTally tally;   /* by domain */
    std::vector<ShapeRow> shape;
};

/* queue_summary - the kept count, made again when it is too old (null only
 * when none was ever made and another request is making the first). */
std::shared_ptr<const QueueSummary> queue_summary();
/* queue_summary_forget - the next queue_summary counts again (after an
 * administrator's action, so its page shows what it did). */
void queue_summary_forget();

} // namespace tolvane::host

#endif
