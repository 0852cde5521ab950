/*
 * unstored_runs.h - the runs whose outcome the queue store could not record
 * (a full disk, say), kept in memory with their job's lease and stored again
 * until the store takes them, so that the running host delivers each job once
 * and does not leave it "in delivery" until a restart.
 */
#ifndef TV_SYSTEM_HOST_JOBS_UNSTORED_RUNS_H
#define TV_SYSTEM_HOST_JOBS_UNSTORED_RUNS_H

#include <cstdint>
#include <string>

#include "system/host/store/records.h"

namespace tolvane::host {

/* keep_unstored_run - keep the run of job id (its lease stays held). */
void keep_unstored_run(int64_t id, const std::string &id_text, const RunRecord &run);
/* store_kept_runs - try to record every kept run; those recorded are finished
 * and their leases released. The number still kept. */
int store_kept_runs();

} // namespace tolvane::host

#endif
