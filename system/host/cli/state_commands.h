/*
 * state_commands.h - `tolvane poll`, `pause`, `resume`, `offline` and
 * `online`: the module's state bits changed through the running host.
 */
#ifndef TV_SYSTEM_HOST_CLI_STATE_COMMANDS_H
#define TV_SYSTEM_HOST_CLI_STATE_COMMANDS_H

#include "system/host/cli/command_line.h"

namespace tolvane::host::cli {

/* state_command - the handler of all five rows (by the row's name). */
int state_command(CommandLine &line);

} // namespace tolvane::host::cli

#endif
