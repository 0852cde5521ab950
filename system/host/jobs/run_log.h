/*
 * run_log.h - the mail log's lines of a finished run: one per recipient whose
 * outcome the run decided (sent, deferred, bounced, expired), with the relay
 * and the server's reply as the session library saw them on the run's thread.
 *
 * Serves job_close (job_run.cpp), once the run is stored.
 */
#ifndef TV_SYSTEM_HOST_JOBS_RUN_LOG_H
#define TV_SYSTEM_HOST_JOBS_RUN_LOG_H

#include <cstdint>
#include <vector>

#include "system/host/jobs/job_state.h"
#include "system/host/store/records.h"

namespace tolvane::host {

/* log_run - the outcome lines of the stored run of state (outcomes as given to
 * plan_run, run as it planned them); now_ms the wall clock. */
void log_run(const JobState &state, const std::vector<RunOutcome> &outcomes, const RunRecord &run,
             int64_t now_ms);

} // namespace tolvane::host

#endif
