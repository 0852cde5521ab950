/*
 * check_command.h - `tolvane check` and `tolvane version`.
 */
#ifndef TV_SYSTEM_HOST_CLI_CHECK_COMMAND_H
#define TV_SYSTEM_HOST_CLI_CHECK_COMMAND_H

#include <string>

#include "system/host/cli/command_table.h"

namespace tolvane::host::cli {

/* check_command - TOLVANE.INI and TOLVANEE.ACL as the module and the host read
 * them: one line per problem; 0 clean, 78 problems, 64 bad usage; --dns
 * adds dns_check's lines and status. */
int check_command(CommandLine &line);
/* warn_when_run_refuses - one line on standard error for each fault of
 * base/TOLVANE.INI that keeps `tolvane run` from starting ("NAME: warning:
 * ..."), for commands that queue without a running host. */
void warn_when_run_refuses(const char *name, const std::string &base);
/* version_command - the version of the system; 0. */
int version_command(CommandLine &line);

/* The rows of the command table. */
inline constexpr Command CHECK_COMMAND = {
    "check", "[--dns]", check_command,
    "read TOLVANE.INI and the access list as the module\n"
    "and the host do: every problem with its file and line\n"
    "\n"
    "Reads DIR/TOLVANE.INI and DIR/TOLVANEE.ACL with the rules of the delivery\n"
    "module and of the host and prints one line per problem, \"FILE:LINE: what is\n"
    "wrong\": an unknown section or keyword, a value that is not understood or out\n"
    "of its range, a file or directory named by a setting that is missing or\n"
    "unreadable, a bad name server, a broken access-list line, whatever keeps the\n"
    "SMTP listener from starting (an address beyond loopback without LISTEN_ANY, a\n"
    "certificate or key that cannot be used, an unreadable users file). It says\n"
    "so when the access list is absent (an empty list). Nothing is changed.\n"
    "\n"
    "--dns also looks up what receivers check, with the name servers of\n"
    "NAMESERVERS (else the system's), for MYNAME and each domain of [DKIM]: the\n"
    "SPF record and whether it passes the sending address (MYNAME's IPv4\n"
    "addresses), each DKIM key's TXT record against the key file's public key,\n"
    "the DMARC record and its policy, and the reverse name (PTR) of each sending\n"
    "address and whether it resolves back to it: one line each, \"NAME: WHAT:\n"
    "ok|missing|mismatch|broken|not looked up: ...\".\n"
    "Exit status 0 only when nothing is wrong, 78 when something is, 75 when\n"
    "only DNS look-ups failed (try again later).\n"};
inline constexpr Command VERSION_COMMAND = {
    "version", "", version_command,
    "the version of this system\n"
    "\n"
    "Prints \"tolvane VERSION\"; needs no base directory.\n"};

} // namespace tolvane::host::cli

#endif
