/*
 * lease_owner.h - who holds a job's lease: a process named by its pid and its
 * start time, so that a later process with the same pid is never taken for
 * the owner. Used by the queue store's backends.
 */
#ifndef TV_SYSTEM_HOST_STORE_LEASE_OWNER_H
#define TV_SYSTEM_HOST_STORE_LEASE_OWNER_H

#include <cstdint>

namespace tolvane::host {

struct LeaseOwner {
    int pid = 0;
    uint64_t start = 0;
    bool operator==(const LeaseOwner &other) const = default;
};

/* this_lease_owner - this process (found again after a fork). */
LeaseOwner this_lease_owner();
/* owner_alive - the owner names a running process. */
bool owner_alive(const LeaseOwner &owner);
/* lease_held_by_other - a live process other than this one holds a lease
 * that runs until expiry. */
bool lease_held_by_other(const LeaseOwner &owner, int64_t expiry, int64_t now);
/* lease_live - a live process (this one too) holds a lease until expiry. */
bool lease_live(const LeaseOwner &owner, int64_t expiry, int64_t now);

} // namespace tolvane::host

#endif
