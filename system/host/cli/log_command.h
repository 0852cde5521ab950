/*
 * log_command.h - `tolvane log summary [FILE...]`: the mail log read back.
 */
#ifndef TV_SYSTEM_HOST_CLI_LOG_COMMAND_H
#define TV_SYSTEM_HOST_CLI_LOG_COMMAND_H

#include "system/host/cli/command_line.h"

namespace tolvane::host::cli {

/* log_command - the handler of the command table; the exit status. */
int log_command(CommandLine &line);

} // namespace tolvane::host::cli

#endif
