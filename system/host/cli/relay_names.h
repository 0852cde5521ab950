/*
 * relay_names.h - whether a relay's name resolves as the delivery module
 * would resolve it: the DNS library (te_addr) beside the executable, with the
 * NAMESERVERS, DNS_TIMEOUT and DNS_RETRIES of the base's [TolvaneE].
 *
 * Serves `tolvane check` (the [Routes] lines). Return contract: "" when the
 * name resolves to an IPv4 address, else why not in words.
 */
#ifndef TV_SYSTEM_HOST_CLI_RELAY_NAMES_H
#define TV_SYSTEM_HOST_CLI_RELAY_NAMES_H

#include <string>

namespace tolvane::host::cli {

/* relay_name_problem - why host does not resolve, "" when it does. */
std::string relay_name_problem(const std::string &base, const std::string &host);

} // namespace tolvane::host::cli

#endif
