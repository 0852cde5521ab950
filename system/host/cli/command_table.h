/*
 * command_table.h - the commands of `tolvane`, one row each: its name, its
 * options as the usage shows them, its handler, and its help (a summary for
 * the list of commands and the text of `tolvane help COMMAND`). The general
 * usage and every command's help are made from the rows; adding a command is
 * one row and one handler.
 */
#ifndef TV_SYSTEM_HOST_CLI_COMMAND_TABLE_H
#define TV_SYSTEM_HOST_CLI_COMMAND_TABLE_H

#include <cstdio>

#include "system/host/cli/command_line.h"

namespace tolvane::host::cli {

/* A handler parses its own arguments and gives the exit status. */
using CommandHandler = int (*)(CommandLine &line);

struct Command {
    const char *name;
    /* the synopsis after "tolvane NAME --base DIR"; several lines for several forms */
    const char *options;
    CommandHandler handler;
    /* help: the summary line(s) of the list of commands, then (after an empty
     * line) the text of `tolvane help NAME` */
    const char *help;
};

/* find_command - the row of a name, or null. */
const Command *find_command(const char *name);
/* print_usage - the general usage: every row's synopsis and summary. */
void print_usage(FILE *to);
/* print_command_help - one command's usage lines and text. */
void print_command_help(const Command &command, FILE *to);
/* tolvane_main - the whole command line; the exit status. */
int tolvane_main(int argc, char **argv);

} // namespace tolvane::host::cli

#endif
