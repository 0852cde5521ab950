/*
 * sendmail_command.h - `tolvane` as sendmail and mailq (started under those
 * names), and the `tolvane sendmail` row of the command table.
 */
#ifndef TV_SYSTEM_HOST_CLI_SENDMAIL_COMMAND_H
#define TV_SYSTEM_HOST_CLI_SENDMAIL_COMMAND_H

#include "system/host/cli/command_line.h"

namespace tolvane::host::cli {

/* sendmail_command - the handler of the table's row; the exit status. */
int sendmail_command(CommandLine &line);
/* run_as_named - the program started as "sendmail", "mailq" or "newaliases" with
 * the whole argument vector; the exit status. */
int run_as_named(const char *program, int argc, char **argv);

} // namespace tolvane::host::cli

#endif
