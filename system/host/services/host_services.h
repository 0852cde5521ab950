/*
 * host_services.h - the service entries of the callback table: get_host_value
 * (the local domain, the main window), host_service (owner-only temporary
 * files, help topics) and make_log_path (a setting with its date fields
 * expanded, relative to the base directory).
 */
#ifndef TV_SYSTEM_HOST_SERVICES_HOST_SERVICES_H
#define TV_SYSTEM_HOST_SERVICES_HOST_SERVICES_H

#include <cstdint>

#include "platform/host_interface.h"

namespace tolvane::host {

intptr_t TV_CDECL host_get_host_value(int32_t kind);
intptr_t TV_CDECL host_host_service(int32_t service, intptr_t arg, intptr_t arg2);
int TV_CDECL host_make_log_path(char *out, const char *setting);
/* host_set_main_window - the value of get_host_value(6). */
void host_set_main_window(void *window);

} // namespace tolvane::host

#endif
