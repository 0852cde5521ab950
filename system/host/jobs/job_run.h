/*
 * job_run.h - a run of a queued job through the callback table: job_open
 * takes the lease, job_close applies what the run found, job_unlock and
 * job_defer let the job go, job_mark_busy marks it in delivery.
 */
#ifndef TV_SYSTEM_HOST_JOBS_JOB_RUN_H
#define TV_SYSTEM_HOST_JOBS_JOB_RUN_H

#include <cstdint>

#include "platform/host_interface.h"

namespace tolvane::host {

int TV_CDECL host_job_open(JobHandle job);
int TV_CDECL host_job_close(JobHandle job);
int TV_CDECL host_job_unlock(JobHandle job);
int TV_CDECL host_job_defer(JobHandle job, int32_t zero);
int TV_CDECL host_job_mark_busy(JobHandle job);

} // namespace tolvane::host

#endif
