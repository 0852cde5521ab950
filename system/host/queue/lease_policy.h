/*
 * lease_policy.h - how long a process holds a job it delivers: a lease of
 * [Host] LEASE_TIME (2 minutes unless set), renewed by the running host four
 * times within it, so that a job of a process or a host that hangs or dies
 * goes to another one in time.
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

} // namespace tolvane::host

#endif
