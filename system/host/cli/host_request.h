/*
 * host_request.h - one control request of a command to the running host,
 * its reply parsed.
 */
#ifndef TV_SYSTEM_HOST_CLI_HOST_REQUEST_H
#define TV_SYSTEM_HOST_CLI_HOST_REQUEST_H

#include <string>

#include <nlohmann/json.hpp>

namespace tolvane::host::cli {

/* host_request - 1 with the reply object (it is ok or carries a result code),
 * or 0 with the reason on standard error and *status (when given) the exit
 * status for it: 69 no running host answers, 70 an answer not understood or
 * a refusal. */
int host_request(const std::string &base, const nlohmann::json &request, nlohmann::json *reply,
                 int *status = nullptr);

} // namespace tolvane::host::cli

#endif
