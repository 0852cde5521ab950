/*
 * host_interface.h - the module's copy of the host's callback table.
 *
 * _tpmi_init copies the table the host hands over into a heap block that lives
 * as long as the module; every file calls the host through g_host by entry name
 * (g_host->job_get_info(...)). Owned by core/module_entry.cpp.
 */
#ifndef TV_CORE_HOST_INTERFACE_H
#define TV_CORE_HOST_INTERFACE_H

#include "platform/host_interface.h"

extern HostInterface *g_host;

#endif
