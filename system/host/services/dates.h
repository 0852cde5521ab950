/*
 * dates.h - the date entries of the callback table: get_timestamp (the 8-byte
 * local date-time record), format_date and current_date_text (RFC 5322 date
 * texts in local time with the zone offset), and the date text of a time for
 * the host's own messages.
 */
#ifndef TV_SYSTEM_HOST_SERVICES_DATES_H
#define TV_SYSTEM_HOST_SERVICES_DATES_H

#include <cstdint>
#include <string>

#include "platform/host_interface.h"

namespace tolvane::host {

int TV_CDECL host_get_timestamp(DateTimeRecord *record);
int TV_CDECL host_format_date(int32_t zero, char *out, const DateTimeRecord *record);
char *TV_CDECL host_current_date_text(char *buffer);
/* rfc5322_date - the date text of t (local time with the zone offset). */
std::string rfc5322_date(int64_t t);

} // namespace tolvane::host

#endif
