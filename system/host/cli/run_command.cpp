/*
 * run_command.cpp - `tolvane run [--user NAME] [--verbose] [--debug] [--console
 * ADDR:PORT [--console-any]]`: its options (the console's address checked
 * before anything starts), the user it runs as (root becomes NAME or the base
 * directory's owner, see util/privileges.h), then the running host of
 * system/host/run.
 *
 * Serves the command table. Exit status as run_host gives it, 2 bad usage.
 */
#include "system/host/cli/run_command.h"

#include <string>

#include "system/host/console/access.h"
#include "system/host/run/run_host.h"
#include "system/host/services/host_log.h"

namespace tolvane::host::cli {

/* run_command - the options, the base, the run. */
int run_command(CommandLine &line)
{
    bool verbose = false, console_any = false;
    std::string console, error;
    RunAs run_as;
    run_as.keep_bind_right = true; /* the listener's port 25 */
    ArgumentReader args(line.args());
    while (!args.done()) {
        int user = args.value("--user", "a user name", &run_as.user, &error);
        if (user < 0)
            return usage_error(error);
        if (user > 0)
            continue;
        if (args.flag("--verbose")) {
            verbose = true;
            continue;
        }
        if (args.flag("--debug")) {
            g_log_debug.store(true);
            continue;
        }
        if (args.flag("--console-any")) {
            console_any = true;
            continue;
        }
        int got = args.value("--console", "ADDR:PORT", &console, &error);
        if (got < 0)
            return usage_error(error);
        if (got == 0)
            return unknown_option(args.peek(), "run");
    }
    if (console_any && console.empty())
        return usage_error("--console-any goes with --console ADDR:PORT");
    if (!console.empty() && !console_configure(console, console_any, &error))
        return usage_error(error);
    int status = line.resolve_base(false, run_as);
    if (status != 0)
        return status;
    return run_host(line.base(), verbose);
}

} // namespace tolvane::host::cli
