/*
 * route_check.h - the [Routes] lines of TOLVANE.INI judged for `tolvane
 * check`: each ROUTE line read exactly as the delivery module reads it
 * (config/relay_route_line), and what would keep the route from being used:
 * a credentials file that cannot be read, belongs to another user or has a
 * wider mode, a login without TLS, a relay name that does not resolve, a CA
 * file that cannot be read; and the loud warning of verify=no.
 *
 * Return contract: the problems of one line, none when it is clean; stops_run
 * where the module refuses to start on the line.
 */
#ifndef TV_SYSTEM_HOST_CHECK_ROUTE_CHECK_H
#define TV_SYSTEM_HOST_CHECK_ROUTE_CHECK_H

#include <string>
#include <vector>

#include "system/host/check/config_check.h"

namespace tolvane::host {

struct RouteProblem {
    std::string text;
    bool stops_run = false;
};

/* route_line_problems - one "keyword: value" line of [Routes]. */
std::vector<RouteProblem> route_line_problems(const std::string &base, const std::string &keyword,
                                              const std::string &value,
                                              const HostValueReaders &readers);

} // namespace tolvane::host

#endif
