/*
 * registry.h - the management registry (ManagementInterface) that the module
 * registers its variables with and that every client reads and sets them
 * through.
 */
#ifndef TV_SYSTEM_HOST_SERVICES_REGISTRY_H
#define TV_SYSTEM_HOST_SERVICES_REGISTRY_H

#include "platform/host_interface.h"

namespace tolvane::host {

extern ManagementInterface g_management;
/* registry_reset - forget every registration and connection (tests). */
void registry_reset();

} // namespace tolvane::host

#endif
