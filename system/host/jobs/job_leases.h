/*
 * job_leases.h - the leases of the jobs this process has in hand, judged by
 * the host's own steady clock: a lease is trusted for lease_trusted_ms after
 * the host asked for it or for its last renewal the store confirmed, and lost
 * when the store says another process has the job now. A run whose lease is
 * in doubt does not begin, and one under way is given up before its final dot
 * (job_walk.cpp), so that a host that was paused or cut off from the queue
 * longer than its lease does not deliver what another host took over.
 *
 * Serves job_run.cpp, job_search.cpp, job_walk.cpp and the main loop of `run`.
 */
#ifndef TV_SYSTEM_HOST_JOBS_JOB_LEASES_H
#define TV_SYSTEM_HOST_JOBS_JOB_LEASES_H

#include <cstdint>
#include <shared_mutex>

#include "system/host/jobs/job_state.h"

namespace tolvane::host {

/* lease_taken - the state's lease was granted by a request made at asked_at
 * (steady_ms). */
void lease_taken(JobState &state, int64_t asked_at);
/* lease_in_doubt - the lease was lost or is no longer trusted by this host's
 * clock: nothing more of the job may go out. */
bool lease_in_doubt(const JobState &state);
/* ClaimScope - held from a claim's request until the jobs it claimed are
 * kept as this process's. A renewal releases every lease row of the process
 * that it does not name (sparing only rows younger than half a lease), so one
 * that ran between a claim's commit and the keeping of its jobs took their
 * rows when the claim's answer had been slow; renewals wait for the claims
 * under way, claims for a renewal under way, claims not for each other. */
class ClaimScope {
public:
    ClaimScope();

private:
    std::shared_lock<std::shared_mutex> lock_;
};

/* renew_held_leases - renew the leases of the jobs in hand and of the runs
 * kept for the store (every other lease of this process goes); mark the lost
 * ones. False when the store did not answer: the caller tries again soon. */
bool renew_held_leases();

} // namespace tolvane::host

#endif
