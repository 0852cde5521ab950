/*
 * callback_table.h - the callback table this host hands the module in
 * _tpmi_init.
 */
#ifndef TV_SYSTEM_HOST_SERVICES_CALLBACK_TABLE_H
#define TV_SYSTEM_HOST_SERVICES_CALLBACK_TABLE_H

#include "platform/host_interface.h"

namespace tolvane::host {

/* host_fill_table - every entry of the table this host provides. */
void host_fill_table(HostInterface *table);

} // namespace tolvane::host

#endif
