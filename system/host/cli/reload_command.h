/*
 * reload_command.h - `tolvane reload`: the running host reads TOLVANE.INI and
 * TOLVANEE.ACL again (as on SIGHUP) and says what is in force and what waits
 * for a restart.
 */
#ifndef TV_SYSTEM_HOST_CLI_RELOAD_COMMAND_H
#define TV_SYSTEM_HOST_CLI_RELOAD_COMMAND_H

#include "system/host/cli/command_line.h"

namespace tolvane::host::cli {

/* reload_command - exit 0 when the host took the file, 78 when it refused it
 * (nothing changed), 69 without a running host. */
int reload_command(CommandLine &line);

} // namespace tolvane::host::cli

#endif
