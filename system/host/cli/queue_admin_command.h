/*
 * queue_admin_command.h - the forms of `tolvane queue` after a word: show ID
 * (envelope, headers, history of attempts) and the administrator's actions
 * hold, release, delete, bounce and retry on named or selected jobs.
 */
#ifndef TV_SYSTEM_HOST_CLI_QUEUE_ADMIN_COMMAND_H
#define TV_SYSTEM_HOST_CLI_QUEUE_ADMIN_COMMAND_H

#include <string>

#include "system/host/cli/command_line.h"

namespace tolvane::host::cli {

/* queue_subcommand - word is "show" or an action. */
bool queue_subcommand(const std::string &word);
/* queue_admin_command - `tolvane queue WORD ...` (its first argument is
 * the word); the exit status: 0 done, 1 a job was not changed (refused,
 * gone, a store failure) or the store cannot be opened, 2 bad usage. */
int queue_admin_command(CommandLine &line);

} // namespace tolvane::host::cli

#endif
