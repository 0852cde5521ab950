/*
 * host_request.cpp - a command's request to the running host over the control
 * socket: no host, no answer, an answer not understood and a refusal each give
 * one line on standard error.
 *
 * Serves the state commands and config.
 */
#include "system/host/cli/host_request.h"

#include <cstdio>

#include "system/host/cli/exit_status.h"
#include "system/host/control/client.h"

namespace tolvane::host::cli {

/* host_request - one request, its reply checked. */
int host_request(const std::string &base, const nlohmann::json &q, nlohmann::json *reply,
                 int *status)
{
    int ignored = 0;
    int &failed = status ? *status : ignored;
    failed = EXIT_SOFTWARE;
    std::string text, error;
    if (!control_request(base, q.dump(), &text, &error)) {
        fprintf(stderr, "tolvane: %s\n", error.c_str());
        failed = EXIT_UNAVAILABLE;
        return 0;
    }
    *reply = nlohmann::json::parse(text, nullptr, false);
    if (!reply->is_object()) {
        fprintf(stderr, "tolvane: the running host gave an answer that is not understood\n");
        return 0;
    }
    if (!reply->value("ok", false) && !reply->contains("code")) {
        fprintf(stderr, "tolvane: %s\n", reply->value("error", std::string("failed")).c_str());
        return 0;
    }
    return 1;
}

} // namespace tolvane::host::cli
