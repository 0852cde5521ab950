/*
 * run_command.h - `tolvane run`: load the delivery module and deliver until a stop signal.
 */
#ifndef TV_SYSTEM_HOST_CLI_RUN_COMMAND_H
#define TV_SYSTEM_HOST_CLI_RUN_COMMAND_H

#include "system/host/cli/command_line.h"

namespace tolvane::host::cli {

/* run_command - the handler of the command table; the exit status. */
int run_command(CommandLine &line);

} // namespace tolvane::host::cli

#endif
