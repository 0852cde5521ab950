/*
 * dispatch.h - the running host's side of the control requests: one JSON
 * request to one JSON reply.
 */
#ifndef TV_SYSTEM_HOST_CONTROL_DISPATCH_H
#define TV_SYSTEM_HOST_CONTROL_DISPATCH_H

#include <string>

#include "platform/module_entry.h"

namespace tolvane::host {

/* control_attach_module - the module's state entry and the base directory the
 * requests work on (before the control socket serves; null: no module). */
void control_attach_module(TpmiState state, const std::string &base);
/* control_dispatch - the running host's answer to one control request (JSON). */
std::string control_dispatch(const std::string &request);

} // namespace tolvane::host

#endif
