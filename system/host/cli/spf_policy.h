/*
 * spf_policy.h - whether a domain's SPF record (RFC 7208) lets an IPv4
 * address send for it, judged as a receiver would on the records published
 * now: the mechanisms all, ip4, ip6, a, mx, ptr, include and exists, the
 * redirect modifier, and the limit of 10 look-ups. Macros are not expanded: a
 * record that uses them is reported as not judged.
 *
 * Serves `tolvane check --dns` (dns_check.cpp).
 */
#ifndef TV_SYSTEM_HOST_CLI_SPF_POLICY_H
#define TV_SYSTEM_HOST_CLI_SPF_POLICY_H

#include <string>

#include "system/host/util/dns_query.h"

namespace tolvane::host::cli {

struct SpfVerdict {
    /* pass, fail, softfail, neutral, none, permerror, temperror, or "not judged" */
    std::string result;
    std::string record; /* the domain's own "v=spf1 ..." text, when it has one */
    std::string why;    /* what led to a result other than pass */
};

/* spf_check - the result of domain's SPF record for a message from ipv4. */
SpfVerdict spf_check(DnsClient &dns, const std::string &domain, const std::string &ipv4);

} // namespace tolvane::host::cli

#endif
