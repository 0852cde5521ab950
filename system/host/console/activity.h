/*
 * activity.h - what the host did in each minute of the last hour, kept in
 * memory for the console's plots: recipients delivered, deferred and failed,
 * and the size of the queue. Any thread may note; the numbers of a minute
 * older than an hour are dropped.
 */
#ifndef TV_SYSTEM_HOST_CONSOLE_ACTIVITY_H
#define TV_SYSTEM_HOST_CONSOLE_ACTIVITY_H

#include <cstdint>
#include <string>

namespace tolvane::host {

#define ACTIVITY_MINUTES 60

enum class Outcome { delivered, deferred, failed };

/* activity_note - count recipients with an outcome in the current minute. */
void activity_note(Outcome outcome, int64_t count = 1);
/* activity_queue_size - the queue holds jobs now (the minute keeps the last). */
void activity_queue_size(int64_t jobs);
/* activity_json - {"minutes": [{"minute": epoch minute, "delivered", "deferred",
 * "failed", "queue"}, ...]}, the last ACTIVITY_MINUTES minutes, oldest first;
 * a minute without a queue sample repeats the one before. now: seconds since
 * the epoch (0: the clock). */
std::string activity_json(int64_t now = 0);
/* activity_reset - every number gone (tests). */
void activity_reset();

} // namespace tolvane::host

#endif
