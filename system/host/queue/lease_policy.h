/*
 * lease_policy.h - how long a process holds a job it delivers: a lease of
 * LEASE_SECONDS, renewed by the running host every LEASE_RENEW_SECONDS, so
 * that a job of a process that hangs or dies goes to another one in time.
 */
#ifndef TV_SYSTEM_HOST_QUEUE_LEASE_POLICY_H
#define TV_SYSTEM_HOST_QUEUE_LEASE_POLICY_H

#include <cstdint>

namespace tolvane::host {

inline constexpr int64_t LEASE_SECONDS = 120;
inline constexpr int64_t LEASE_RENEW_SECONDS = 30;

} // namespace tolvane::host

#endif
