/*
 * queue_command.h - `tolvane queue`: the jobs of the queue for people or programs.
 */
#ifndef TV_SYSTEM_HOST_CLI_QUEUE_COMMAND_H
#define TV_SYSTEM_HOST_CLI_QUEUE_COMMAND_H

#include "system/host/cli/command_line.h"

namespace tolvane::host::cli {

/* queue_command - the handler of the command table; the exit status. */
int queue_command(CommandLine &line);

} // namespace tolvane::host::cli

#endif
