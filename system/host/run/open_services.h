/*
 * open_services.h - the first part of `tolvane run`: the settings checked,
 * the base directory entered, the signals blocked, the queue store open
 * with what crashed runs left finished, the web console's socket and the
 * control socket bound - everything before the module is loaded.
 */
#ifndef TV_SYSTEM_HOST_RUN_OPEN_SERVICES_H
#define TV_SYSTEM_HOST_RUN_OPEN_SERVICES_H

#include <csignal>
#include <string>

namespace tolvane::host {

struct RunServices {
    sigset_t signals{};  /* SIGINT, SIGTERM (stop) and SIGHUP (logs), blocked in every thread */
    int control_fd = -1; /* the bound control socket; -1 when another run serves it */
    bool show_history = false;
};

/* open_services - 0 with *services filled, else the exit status of the run
 * (2 bad settings, 1 a service would not open), with a line on standard error. */
int open_services(const std::string &base, bool verbose, RunServices *services);

} // namespace tolvane::host

#endif
