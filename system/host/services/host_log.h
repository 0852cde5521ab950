/*
 * host_log.h - the host's own log (the [Host] HOST_LOG file under the base
 * directory, dated lines with the pid), optionally echoed to standard error,
 * and the module's host_log entry of the callback table that writes into it.
 */
#ifndef TV_SYSTEM_HOST_SERVICES_HOST_LOG_H
#define TV_SYSTEM_HOST_SERVICES_HOST_LOG_H

#include <atomic>
#include <cstdint>

#include "platform/host_interface.h"

namespace tolvane::host {

/* Set by `run --verbose`: every log line also goes to standard error. */
extern std::atomic<bool> g_log_to_stderr;
/* Set by `run --debug`: debug lines go into the log too (a line per call of
 * the queue store). */
extern std::atomic<bool> g_log_debug;

/* host_log_line - one line into the host's log (line breaks become spaces). */
void host_log_line(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* host_log_text - one line of text (no line break in it) into the host's log;
 * with echo also to the journal or, when asked for, standard error. */
void host_log_text(const char *text, bool echo);
/* host_host_log - a line of the module into the host's log; 0 without text. */
int TV_CDECL host_host_log(int32_t code, int32_t code2, const char *text);

} // namespace tolvane::host

#endif
