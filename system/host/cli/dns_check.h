/*
 * dns_check.h - `tolvane check --dns`: whether what receivers look up about
 * this system is published and agrees with its configuration, for MYNAME and
 * each signing domain of [DKIM]: SPF (a "v=spf1" record that passes the
 * sending address), each DKIM key (selector._domainkey TXT holding the public
 * half of the key file), DMARC (_dmarc TXT) and, for the sending address, its
 * reverse name (PTR) and that name resolving back to it. The sending
 * addresses are MYNAME's IPv4 addresses (the module sends over IPv4).
 *
 * Serves check_command.cpp.
 */
#ifndef TV_SYSTEM_HOST_CLI_DNS_CHECK_H
#define TV_SYSTEM_HOST_CLI_DNS_CHECK_H

#include <string>

namespace tolvane::host::cli {

/* dns_check - one line per record on standard output ("NAME: WHAT: ok|missing|
 * mismatch|broken|not looked up: ..."), then a summary line; 0 when all are
 * published and agree, 78 when one is missing or disagrees, 75 when only
 * look-ups failed (try again later). */
int dns_check(const std::string &base);

} // namespace tolvane::host::cli

#endif
