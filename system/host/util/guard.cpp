/*
 * guard.cpp - the line of an exception caught at a boundary of the host, and
 * the sink it goes to (the host's log once that set itself, standard error
 * before).
 *
 * Serves util/guard.h. When even the line cannot be written (no memory
 * left), it is lost and the caller still gets its failure value.
 */
#include "system/host/util/guard.h"

#include <atomic>
#include <cstdio>

#include "system/host/util/caught.h"

namespace tolvane::host {

namespace {

// to_stderr - the sink until the host's log takes the lines.
void to_stderr(const char *where, const char *what)
{
    std::fprintf(stderr, "tolvane: %.80s: the call failed: %.300s\n", where, what);
}

std::atomic<CaughtSink> g_sink{to_stderr};

} // namespace

// set_caught_sink - the sink from now on (none: standard error).
void set_caught_sink(CaughtSink sink) noexcept
{
    g_sink.store(sink ? sink : to_stderr);
}

// log_caught - the exception in flight, named with the boundary.
void log_caught(const char *where) noexcept
{
    const char *what = caught_text();
    try {
        g_sink.load()(where ? where : "?", what);
    } catch (...) {
        /* the line itself cannot be written: the caller still gets its failure */
    }
}

} // namespace tolvane::host
