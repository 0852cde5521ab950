/*
 * reload_command.cpp - `tolvane reload` (reload_command.h): one "reload"
 * request to the running host (run/reload.cpp does the work) and its report,
 * one line per changed setting.
 *
 * Serves the command table. Exit statuses of cli/exit_status.h.
 */
#include "system/host/cli/reload_command.h"

#include <cstdio>
#include <string>

#include "system/host/cli/command_table.h"
#include "system/host/cli/exit_status.h"
#include "system/host/cli/host_request.h"

namespace tolvane::host::cli {

int reload_command(CommandLine &line)
{
    if (!line.args().empty())
        return unknown_option(line.args()[0], "reload");
    /* the running host judges the file: a broken one is its answer to give */
    int status = line.resolve_base_unread();
    if (status != 0)
        return status;
    nlohmann::json reply;
    int failed = 0;
    if (!host_request(line.base(), {{"cmd", "reload"}}, &reply, &failed))
        return failed;
    if (!reply.value("ok", false)) {
        fprintf(stderr, "tolvane reload: %s; nothing changed\n",
                reply.value("error", std::string("refused")).c_str());
        return EXIT_CONFIG;
    }
    size_t applied = 0, waiting = 0;
    for (const auto &l : reply.value("applied", nlohmann::json::array())) {
        printf("in force: %s\n", l.get<std::string>().c_str());
        applied++;
    }
    for (const auto &l : reply.value("restart", nlohmann::json::array())) {
        printf("waits for a restart: %s\n", l.get<std::string>().c_str());
        waiting++;
    }
    if (applied + waiting == 0)
        printf("nothing changed\n");
    return EXIT_DONE;
}

} // namespace tolvane::host::cli
