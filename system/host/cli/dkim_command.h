/*
 * dkim_command.h - `tolvane dkim keygen`: a signing key for a domain and the
 * DNS record that publishes it.
 */
#ifndef TV_SYSTEM_HOST_CLI_DKIM_COMMAND_H
#define TV_SYSTEM_HOST_CLI_DKIM_COMMAND_H

#include "system/host/cli/command_table.h"

namespace tolvane::host::cli {

/* dkim_command - "keygen DOMAIN SELECTOR [--type rsa|ed25519]": 0 made, 73 it
 * could not be written, 64 bad usage (exit_status.h). */
int dkim_command(CommandLine &line);

inline constexpr Command DKIM_COMMAND = {
    "dkim", "keygen DOMAIN SELECTOR [--type rsa|ed25519]", dkim_command,
    "make a DKIM signing key and print its DNS record\n"
    "\n"
    "Writes a new private key (RSA of 2048 bits unless --type ed25519) to\n"
    "DIR/dkim/SELECTOR.DOMAIN.TYPE.key, mode 0600 (an existing file is never\n"
    "replaced), and prints the line for the [DKIM] section of TOLVANE.INI\n"
    "(\"DOMAIN: SELECTOR dkim/SELECTOR.DOMAIN.TYPE.key\") and the TXT record to\n"
    "publish as SELECTOR._domainkey.DOMAIN. Messages queued with a From address\n"
    "of DOMAIN are then signed (relaxed/relaxed; rsa-sha256 or ed25519-sha256, both\n"
    "when both keys are configured). The host reads TOLVANE.INI at start: restart\n"
    "`tolvane run` after adding the line.\n"};

} // namespace tolvane::host::cli

#endif
