/*
 * lease_owner.cpp - this process as a lease owner, and whether the owner of
 * a lease still runs (its start time from /proc).
 */
#include "system/host/store/lease_owner.h"

#include <atomic>
#include <unistd.h>

#include "system/host/util/process.h"

namespace tolvane::host {

/* this_lease_owner - pid and start time of this process, read once per pid. */
LeaseOwner this_lease_owner()
{
    static std::atomic<int> known_pid{0};
    static std::atomic<uint64_t> known_start{0};
    int me = (int)getpid();
    if (known_pid.load() != me) {
        known_start.store(process_start_ticks(me));
        known_pid.store(me);
    }
    return LeaseOwner{me, known_start.load()};
}

/* owner_alive - the pid runs and started when the owner did. */
bool owner_alive(const LeaseOwner &owner)
{
    if (owner.pid <= 0)
        return false;
    uint64_t ticks = process_start_ticks(owner.pid);
    return ticks != 0 && ticks == owner.start;
}

/* lease_held_by_other - an unexpired lease of a live process that is not this one. */
bool lease_held_by_other(const LeaseOwner &owner, int64_t expiry, int64_t now)
{
    if (owner.pid == 0 || owner == this_lease_owner())
        return false;
    return expiry > now && owner_alive(owner);
}

/* lease_live - an unexpired lease of this process or of a live one. */
bool lease_live(const LeaseOwner &owner, int64_t expiry, int64_t now)
{
    if (owner.pid == 0 || expiry <= now)
        return false;
    return owner == this_lease_owner() || owner_alive(owner);
}

} // namespace tolvane::host
