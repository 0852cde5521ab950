/*
 * submit_command.h - `tolvane submit`: queue the message on standard input (sendmail style).
 */
#ifndef TV_SYSTEM_HOST_CLI_SUBMIT_COMMAND_H
#define TV_SYSTEM_HOST_CLI_SUBMIT_COMMAND_H

#include "system/host/cli/command_line.h"

namespace tolvane::host::cli {

/* submit_command - the handler of the command table; the exit status. */
int submit_command(CommandLine &line);

} // namespace tolvane::host::cli

#endif
