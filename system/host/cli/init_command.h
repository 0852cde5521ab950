/*
 * init_command.h - `tolvane init [--myname NAME]`: a new base directory with
 * its settings, template and queue.
 */
#ifndef TV_SYSTEM_HOST_CLI_INIT_COMMAND_H
#define TV_SYSTEM_HOST_CLI_INIT_COMMAND_H

#include "system/host/cli/command_line.h"

namespace tolvane::host::cli {

/* init_command - the handler of the command table; the exit status. */
int init_command(CommandLine &line);

} // namespace tolvane::host::cli

#endif
