/*
 * config_command.h - `tolvane config get|set|save`: the module's variables
 * through the running host's management registry, and the exit statuses of
 * the handlers' result codes.
 */
#ifndef TV_SYSTEM_HOST_CLI_CONFIG_COMMAND_H
#define TV_SYSTEM_HOST_CLI_CONFIG_COMMAND_H

#include "system/host/cli/command_line.h"

namespace tolvane::host::cli {

/* config_command - the handler of the command table; the exit status. */
int config_command(CommandLine &line);
/* config_result_message - the text and exit status of a handler result code. */
const char *config_result_message(int code, int *exit_status);

} // namespace tolvane::host::cli

#endif
