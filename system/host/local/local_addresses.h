/*
 * local_addresses.h - the addresses of this machine: which domains are local
 * (localhost, MYNAME, MYORIGIN and MYDESTINATION: never looked up in DNS),
 * a bare name ("root") completed with the origin domain, postmaster in any
 * spelling, and the bare names of a message's address fields completed the
 * same way.
 *
 * Serves the submit and sendmail commands, the listener's owner and the
 * local delivery. Nothing here throws but bad_alloc.
 */
#ifndef TV_SYSTEM_HOST_LOCAL_LOCAL_ADDRESSES_H
#define TV_SYSTEM_HOST_LOCAL_LOCAL_ADDRESSES_H

#include <string>
#include <vector>

#include "system/host/settings/host_settings.h"

namespace tolvane::host {

/* LocalNames - the domains this machine takes mail for itself. */
struct LocalNames {
    std::string origin;               /* completes bare names */
    std::vector<std::string> domains; /* localhost, MYNAME, origin, MYDESTINATION */
    /* is_local - the domain (case ignored, a final dot too) is one of them. */
    bool is_local(const std::string &domain) const;
};

/* local_names - the names the settings make local. */
LocalNames local_names(const HostSettings &settings);
/* is_bare_name - a name without a domain that can stand as a local part. */
bool is_bare_name(const std::string &address);
/* complete_address - a bare name gets "@origin"; anything else stays. */
std::string complete_address(const std::string &address, const std::string &origin);
/* address_domain, address_local_part - the parts of local@domain ("" domain
 * for a bare name). */
std::string address_domain(const std::string &address);
std::string address_local_part(const std::string &address);
/* is_postmaster - "postmaster", bare or at a local domain, in any case. */
bool is_postmaster(const std::string &address, const LocalNames &names);
/* complete_header_addresses - the bare names in the From, Sender, Reply-To,
 * To, Cc and Bcc fields of the message's header completed with origin; the
 * other fields, and the fields without a bare name, byte for byte. */
std::string complete_header_addresses(const std::string &message, const std::string &origin);

} // namespace tolvane::host

#endif
