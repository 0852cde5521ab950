/*
 * retry_policy.h - what a run's outcomes mean for the queue: a delivered or
 * failed recipient is final; one to retry gets its next try by the retry
 * schedule, or fails with a note once the queue lifetime is over. The store
 * is told the result and stores it.
 */
#ifndef TV_SYSTEM_HOST_QUEUE_RETRY_POLICY_H
#define TV_SYSTEM_HOST_QUEUE_RETRY_POLICY_H

#include <cstdint>
#include <string>
#include <vector>

#include "system/host/settings/host_settings.h"
#include "system/host/store/records.h"

namespace tolvane::host {

/* duration_text - a duration as a person writes it: "30 minutes", "2 hours",
 * "1 day 6 hours". */
std::string duration_text(int64_t seconds);
/* lifetime_note - the note of a recipient given up when the queue lifetime
 * ran out ("4.4.7 Gave up: ..."). */
std::string lifetime_note(const HostSettings &settings);
/* retry_delay - seconds until the next try after `attempts` attempts (1 or more). */
int64_t retry_delay(const HostSettings &settings, int attempts);
/* plan_run - the store's changes for one run of a job that arrived at created:
 * the recipients' outcomes by the policy; the run's own notes, then the
 * policy's (a recipient that ran out of time: its last note says so). */
RunRecord plan_run(int64_t created, const std::vector<RunOutcome> &outcomes,
                   const std::vector<StoreNote> &notes, const HostSettings &settings, int64_t now);
/* record_run - plan_run for the pending recipients of a stored job (their
 * attempts read from the store) and store it; 1 stored, 0 not. */
int record_run(int64_t id, std::vector<RunOutcome> outcomes, const std::vector<StoreNote> &notes,
               const HostSettings &settings, int64_t now);

} // namespace tolvane::host

#endif
