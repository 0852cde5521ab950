/*
 * address.h - RFC 5322 address parsing: the parse_address, next_address and
 * parse_full_name entries of the callback table, and the helpers the host's
 * own commands use (a bare address, the items of a list, a mailbox check).
 */
#ifndef TV_SYSTEM_HOST_SERVICES_ADDRESS_H
#define TV_SYSTEM_HOST_SERVICES_ADDRESS_H

#include <cstdint>
#include <string>
#include <vector>

#include "platform/host_interface.h"

namespace tolvane::host {

int TV_CDECL host_parse_address(char *out, const char *text, int32_t limit);
intptr_t TV_CDECL host_next_address(char *out, const char *list, intptr_t state);
int TV_CDECL host_parse_full_name(char *out, const char *text, int32_t limit);
/* bare_address - parse_address into a string; "" when text holds none. */
std::string bare_address(const std::string &text);
/* split_addresses - every address of a header value, as next_address gives them. */
std::vector<std::string> split_addresses(const std::string &list);
/* valid_mailbox - 1 when a bare address is local@domain with both parts present,
 * a domain of labels and no white space; *why names the fault otherwise. */
int valid_mailbox(const std::string &address, std::string *why);

} // namespace tolvane::host

#endif
