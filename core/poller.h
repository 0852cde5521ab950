/*
 * poller.h - the queue poller: the module's main loop and the queue scan, the
 * active-jobs list and the count of running delivery threads. Owned by
 * core/poller.cpp.
 */
#ifndef TV_CORE_POLLER_H
#define TV_CORE_POLLER_H

#include <cstdint>

#include "platform/abi.h"
#include "platform/baselib.h"

/* The active-jobs list: nodes whose data is a heap JobSlot; under g_console_lock. */
extern ItemList g_active_jobs;
/* Running delivery threads; under g_job_count_lock. */
extern int32_t g_running_threads;

#define MODULE_THREAD_STACK 0x8000

void TV_CDECL poller_thread(void *unused);
void scan_queue();

/* The poller's steps, for the thread and for tests that drive it without
 * waiting: poller_start_up does everything before the loop (banner, notice,
 * resolver information, the first due time, the status text); poller_tick is
 * one pass of the once-a-second loop and gives 1 when it made a poll. */
void poller_start_up();
int poller_tick();
/* Clock of the poller: seconds since the epoch. Tests replace it (0: the real
 * clock). */
typedef int64_t (*PollerClock)();
void poller_set_clock(PollerClock clock);
int64_t poller_next_poll_time();
/* lower_thread_count - the delivery thread's single decrement on its way out. */
void lower_thread_count(int32_t lock_site);

#endif
