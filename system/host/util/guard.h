/*
 * guard.h - the boundary of every entry into the host from outside its own
 * call chain: a callback of the module's table, a thread's body, a request
 * handler, a task of the user-interface thread. What the body throws stops
 * there, is written to the host's log with the name of the boundary and what
 * was thrown, and the caller gets the failure value its contract names.
 * Nothing is dropped without a line. Owned by util/guard.cpp.
 */
#ifndef TV_SYSTEM_HOST_UTIL_GUARD_H
#define TV_SYSTEM_HOST_UTIL_GUARD_H

#include <utility>

namespace tolvane::host {

/* log_caught - inside a handler: one line "WHERE: the call failed: TEXT" with
 * what the exception in flight says, through the sink. */
void log_caught(const char *where) noexcept;

/* set_caught_sink - where log_caught writes its lines; the host's log sets
 * itself here, standard error takes them until then (and in tests that run a
 * part of the host alone). */
using CaughtSink = void (*)(const char *where, const char *what);
void set_caught_sink(CaughtSink sink) noexcept;

/* guarded - body's result; on_failure when body threw (logged). */
template <typename Result, typename Body>
Result guarded(const char *where, Result on_failure, Body &&body) noexcept
{
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        log_caught(where);
        return on_failure;
    }
}

/* guarded_call - body run; false when it threw (logged). */
template <typename Body>
bool guarded_call(const char *where, Body &&body) noexcept
{
    try {
        std::forward<Body>(body)();
        return true;
    } catch (...) {
        log_caught(where);
        return false;
    }
}

} // namespace tolvane::host

#endif
