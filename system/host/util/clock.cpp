/*
 * clock.cpp - the host's wall clock in seconds (and milliseconds), its
 * local-time text and the steady clock.
 */
#include "system/host/util/clock.h"

#include <atomic>
#include <ctime>

namespace tolvane::host {

static std::atomic<int64_t> g_skew{0}; /* tests only */

/* unix_time_now - time(0). */
int64_t unix_time_now()
{
    return (int64_t)time(nullptr) + g_skew.load(std::memory_order_relaxed);
}

void set_clock_skew_for_tests(int64_t seconds)
{
    g_skew = seconds;
}

/* steady_ms - CLOCK_BOOTTIME in milliseconds. */
int64_t steady_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* unix_time_now_ms - the wall clock in milliseconds, without a test's skew:
 * the clock the session library stamps its connections with. */
int64_t unix_time_now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* format_local_time - a time for people. */
std::string format_local_time(int64_t t)
{
    if (t <= 0)
        return "-";
    time_t tt = (time_t)t;
    struct tm tm;
    localtime_r(&tt, &tm);
    char buffer[32];
    strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
    return buffer;
}

} // namespace tolvane::host
