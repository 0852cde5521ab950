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
/* control_dispatch - the running host's answer to one control request (JSON)
 * of a caller inside the host (the web console), which names itself in the
 * request's "requester" for the host's log. */
std::string control_dispatch(const std::string &request);
/* control_dispatch_from - the same for a client of the control socket; peer
 * names it as the kernel vouches for it. */
std::string control_dispatch_from(const std::string &request, const std::string &peer);

} // namespace tolvane::host

#endif
