/*
 * unstored_runs.h - the runs whose outcome the queue store could not record
 * (a full disk, the queue database away, a commit whose answer was lost),
 * kept in memory with their job's lease and stored again until the store
 * takes them, so that the running host delivers each job once and does not
 * leave it "in delivery" until a restart. This is the one place a run waits
 * for the store; at most KEPT_RUNS_MAX runs wait at once.
 */
#ifndef TV_SYSTEM_HOST_JOBS_UNSTORED_RUNS_H
#define TV_SYSTEM_HOST_JOBS_UNSTORED_RUNS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "system/host/store/records.h"

namespace tolvane::host {

/* KEPT_RUNS_MAX - the runs kept at most; past it a run is let go with a log
 * line (its job runs again once its lease expires: repeated, never lost). */
inline constexpr size_t KEPT_RUNS_MAX = 10000;

/* keep_unstored_run - keep the run of job id (its lease stays held); false
 * when KEPT_RUNS_MAX runs are kept already (the caller lets the job go). */
bool keep_unstored_run(int64_t id, const std::string &id_text, const RunRecord &run);
/* store_kept_runs - try to record every kept run; those recorded are finished
 * and their leases released, those of jobs gone or taken over are dropped
 * with a log line. The number still kept. */
int store_kept_runs();
/* kept_run_leases - the leases the kept runs hold, for the renewal. */
void kept_run_leases(std::vector<HeldLease> *held);

} // namespace tolvane::host

#endif
