/*
 * stats_command.h - `tolvane stats`: the statistics counters, from the running host or the store.
 */
#ifndef TV_SYSTEM_HOST_CLI_STATS_COMMAND_H
#define TV_SYSTEM_HOST_CLI_STATS_COMMAND_H

#include "system/host/cli/command_line.h"

namespace tolvane::host::cli {

/* stats_command - the handler of the command table; the exit status. */
int stats_command(CommandLine &line);

} // namespace tolvane::host::cli

#endif
