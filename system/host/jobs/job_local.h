/*
 * job_local.h - the part of a run the host does itself, before the delivery
 * module sees the job: the hop limit, recipients that are no address, and the
 * recipients at this machine's own domains (local/local_delivery.h). Each gets
 * its status and notes in the run's state as if the module had given them, so
 * the module's walks pass them by and job_close records them.
 *
 * Serves job_run.cpp (host_job_open). Return contract: settle_local_recipients
 * gives the count of due recipients left for the module.
 */
#ifndef TV_SYSTEM_HOST_JOBS_JOB_LOCAL_H
#define TV_SYSTEM_HOST_JOBS_JOB_LOCAL_H

#include "system/host/jobs/job_state.h"

namespace tolvane::host {

/* settle_local_recipients - an opened job's state, its data open. */
int settle_local_recipients(JobState *state);

} // namespace tolvane::host

#endif
