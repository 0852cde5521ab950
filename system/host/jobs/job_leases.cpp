/*
 * job_leases.cpp - the leases of the jobs in hand by the host's own clock,
 * and their renewal (job_leases.h).
 */
#include "system/host/jobs/job_leases.h"

#include <atomic>
#include <map>
#include <vector>

#include "system/host/jobs/unstored_runs.h"
#include "system/host/queue/lease_policy.h"
#include "system/host/services/host_log.h"
#include "system/host/store/queue_store.h"
#include "system/host/util/clock.h"

namespace tolvane::host {

/* Since when renewals fail (steady_ms), 0 while they work: one log line for
 * each stretch of failures. */
static std::atomic<int64_t> g_failing_since{0};
/* claims (shared) against renewals (exclusive): ClaimScope */
static std::shared_mutex g_claims_or_renewal;

ClaimScope::ClaimScope() : lock_(g_claims_or_renewal) {}

void lease_taken(JobState &state, int64_t asked_at)
{
    state.lease_trusted_until = asked_at + lease_trusted_ms();
    state.lease_lost = false;
}

bool lease_in_doubt(const JobState &state)
{
    return state.lease_lost.load() || steady_ms() > state.lease_trusted_until.load();
}

bool renew_held_leases()
{
    std::unique_lock<std::shared_mutex> no_claim_under_way(g_claims_or_renewal);
    std::vector<std::shared_ptr<JobState>> states = states_holding_leases();
    std::vector<HeldLease> held;
    std::map<int64_t, std::shared_ptr<JobState>> by_id;
    for (auto &s : states) {
        held.push_back({s->envelope.id, s->envelope.lease_generation});
        by_id[s->envelope.id] = s;
    }
    kept_run_leases(&held);
    int64_t asked_at = steady_ms();
    std::vector<int64_t> lost;
    if (!queue_store().renew_leases(held, lease_seconds(), &lost)) {
        int64_t none = 0;
        if (g_failing_since.compare_exchange_strong(none, asked_at) && !held.empty())
            host_log_line("cannot renew the leases of %zu job(s); runs still under way are "
                          "given up before their final dot once %lld s pass without a renewal",
                          held.size(), (long long)(lease_trusted_ms() / 1000));
        return false;
    }
    int64_t since = g_failing_since.exchange(0);
    if (since != 0)
        host_log_line("leases renewed again after %lld s", (long long)((asked_at - since) / 1000));
    for (int64_t id : lost) {
        auto it = by_id.find(id);
        if (it == by_id.end())
            continue; /* a kept run: applied under its fence when the store takes it */
        if (!it->second->lease_lost.exchange(true))
            host_log_line("job %s: its lease is lost (another process has the job or it left "
                          "the queue); this run sends no more of it",
                          it->second->id_text.c_str());
        by_id.erase(it);
    }
    for (auto &entry : by_id)
        if (!entry.second->lease_lost.load())
            entry.second->lease_trusted_until = asked_at + lease_trusted_ms();
    return true;
}

} // namespace tolvane::host
