/*
 * process.h - whether a process is the one it was: its start time from /proc,
 * which tells a live owner of a lease from a later process with the same id.
 */
#ifndef TV_SYSTEM_HOST_UTIL_PROCESS_H
#define TV_SYSTEM_HOST_UTIL_PROCESS_H

#include <cstdint>

namespace tolvane::host {

/* process_start_ticks - the start time of process pid (clock ticks since boot),
 * 0 when there is no such process or it is a zombie. */
uint64_t process_start_ticks(int pid);

} // namespace tolvane::host

#endif
