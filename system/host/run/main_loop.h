/*
 * main_loop.h - the main thread of a running host: the user-interface messages
 * pumped, the statistics flushed every second, this process's leases renewed,
 * the log files reopened on SIGHUP, until SIGINT or SIGTERM.
 */
#ifndef TV_SYSTEM_HOST_RUN_MAIN_LOOP_H
#define TV_SYSTEM_HOST_RUN_MAIN_LOOP_H

#include <csignal>

namespace tolvane::host {

/* run_main_loop - until SIGINT or SIGTERM of signals arrives; its number.
 * SIGHUP reopens the log files and the loop goes on. */
int run_main_loop(const sigset_t &signals);

} // namespace tolvane::host

#endif
