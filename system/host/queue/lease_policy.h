/*
 * lease_policy.h - how long a process holds a job it delivers: a lease of
 * [Host] LEASE_TIME (2 minutes unless set), renewed by the running host four
 * times within it, so that a job of a process or a host that hangs or dies
 * goes to another one in time; and how long the host trusts a lease by its
 * own clock: a quarter less than the lease, counted from when it asked for
 * the lease or its last renewal that the store confirmed. Past that it starts
 * no run of the job and sends no final dot of it.
 */
#ifndef TV_SYSTEM_HOST_QUEUE_LEASE_POLICY_H
#define TV_SYSTEM_HOST_QUEUE_LEASE_POLICY_H

#include <cstdint>

#include "system/host/settings/host_settings.h"

namespace tolvane::host {

/* lease_seconds - the time a lease runs from its taking or renewal. */
inline int64_t lease_seconds()
{
    return g_host_settings.lease_time;
}

/* lease_renew_seconds - the time between two renewals. */
inline int64_t lease_renew_seconds()
{
    return g_host_settings.lease_time / 4 > 0 ? g_host_settings.lease_time / 4 : 1;
}

/* lease_trusted_ms - how long after asking for a lease (or its renewal) the
 * host may act on it: LEASE_TIME less a margin of a quarter (at least 1 s). */
inline int64_t lease_trusted_ms()
{
    int64_t margin = lease_seconds() / 4 > 1 ? lease_seconds() / 4 : 1;
    int64_t trusted = lease_seconds() - margin;
    return (trusted > 0 ? trusted : 1) * 1000;
}

} // namespace tolvane::host

#endif
