/*
 * finish.h - finishing jobs: one non-delivery report per job for the
 * recipients that failed, one delay warning once a job waited long enough,
 * and the job's removal once every recipient is final; and the sweep that
 * finishes what crashed runs left.
 */
#ifndef TV_SYSTEM_HOST_QUEUE_FINISH_H
#define TV_SYSTEM_HOST_QUEUE_FINISH_H

#include <cstdint>

namespace tolvane::host {

/* finish_job - reports for failed (and delayed) recipients, then the job leaves
 * the queue when every recipient is final. The caller holds the lease. 1 done,
 * 0 when the report could not be queued or the job not removed. */
[[nodiscard]] int finish_job(int64_t id);
/* finish_after_run - finish_job after a run was stored; when it fails, the
 * host's log says so and the queue's sweep finishes the job later. */
void finish_after_run(int64_t id);
/* queue_sweep - finish what crashed runs left: unleased jobs with unreported
 * failures or with every recipient final. The number of jobs finished. */
int queue_sweep();

} // namespace tolvane::host

#endif
