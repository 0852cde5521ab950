/*
 * run_host.h - the life of a running host (`tolvane run`): the services
 * opened, the module loaded, the main loop, the stop.
 */
#ifndef TV_SYSTEM_HOST_RUN_RUN_HOST_H
#define TV_SYSTEM_HOST_RUN_RUN_HOST_H

#include <string>

namespace tolvane::host {

/* run_host - run on base until SIGINT or SIGTERM. The exit status: 0 after a
 * clean stop (the process ends inside), 2 bad settings, 1 the module or a
 * service would not start. */
int run_host(const std::string &base, bool verbose);

} // namespace tolvane::host

#endif
