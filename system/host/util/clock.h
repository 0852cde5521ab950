/*
 * clock.h - the wall clock of the host in seconds since the epoch, its text
 * for people, and the host's own steady clock for judging leases.
 */
#ifndef TV_SYSTEM_HOST_UTIL_CLOCK_H
#define TV_SYSTEM_HOST_UTIL_CLOCK_H

#include <cstdint>
#include <string>

namespace tolvane::host {

/* unix_time_now - the current time in seconds since the epoch. */
int64_t unix_time_now();
/* unix_time_now_ms - the same clock in milliseconds. */
int64_t unix_time_now_ms();
/* set_clock_skew_for_tests - unix_time_now runs this many seconds off from
 * here on: a host whose clock is wrong, for tests only. */
void set_clock_skew_for_tests(int64_t seconds);
/* steady_ms - milliseconds of a clock that never jumps and goes on while the
 * process is stopped or the machine sleeps (CLOCK_BOOTTIME): how long ago this
 * host last heard from the queue, whatever its wall clock says. */
int64_t steady_ms();
/* format_local_time - "YYYY-MM-DD HH:MM:SS" of t in local time ("-" for 0). */
std::string format_local_time(int64_t t);

} // namespace tolvane::host

#endif
