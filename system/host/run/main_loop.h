/*
 * main_loop.h - the main thread of a running host: the user-interface messages
 * pumped, the statistics flushed every second, this process's leases renewed,
 * until SIGINT or SIGTERM.
 */
#ifndef TV_SYSTEM_HOST_RUN_MAIN_LOOP_H
#define TV_SYSTEM_HOST_RUN_MAIN_LOOP_H

#include <csignal>

namespace tolvane::host {

/* run_main_loop - until one of stop_signals arrives; its number. */
int run_main_loop(const sigset_t &stop_signals);

} // namespace tolvane::host

#endif
