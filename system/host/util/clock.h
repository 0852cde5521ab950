/*
 * clock.h - the wall clock of the host in seconds since the epoch, and its
 * text for people.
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
/* format_local_time - "YYYY-MM-DD HH:MM:SS" of t in local time ("-" for 0). */
std::string format_local_time(int64_t t);

} // namespace tolvane::host

#endif
