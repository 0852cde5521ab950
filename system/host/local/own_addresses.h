/*
 * own_addresses.h - whether a mail server the DNS library found for a
 * recipient is this host itself: one of the listener's addresses (an
 * address of this machine when the listener takes every address) on the port
 * the module delivers to (SERVER_PORT, or the ports of the domain's relay
 * route). Mail sent there would come back in a loop.
 *
 * Serves the job walk (the resolver callback). Nothing here throws but
 * bad_alloc.
 */
#ifndef TV_SYSTEM_HOST_LOCAL_OWN_ADDRESSES_H
#define TV_SYSTEM_HOST_LOCAL_OWN_ADDRESSES_H

#include <string>
#include <vector>

#include "system/host/settings/host_settings.h"

namespace tolvane::host {

/* is_own_listener - the dotted IPv4 server is where this host listens on
 * port (the module's SERVER_PORT). */
bool is_own_listener(const std::string &server, int port, const HostSettings &settings);
/* delivery_ports - the ports the module reaches domain's servers on: those of
 * the domain's relay route (its deciding line and the fall-backs), else the
 * module's SERVER_PORT. */
std::vector<int> delivery_ports(const std::string &domain, const HostSettings &settings);
/* is_own_server - is_own_listener on any of the domain's delivery ports. */
bool is_own_server(const std::string &server, const std::string &domain,
                   const HostSettings &settings);
/* loops_back_note - the note of a recipient whose servers are all this host. */
std::string loops_back_note(const std::string &domain, const std::string &server);

} // namespace tolvane::host

#endif
