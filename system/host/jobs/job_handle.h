/*
 * job_handle.h - the job handles of the callback table: a queued job's handle
 * is its queue id; a draft of the module (job_create) has the top bit set.
 */
#ifndef TV_SYSTEM_HOST_JOBS_JOB_HANDLE_H
#define TV_SYSTEM_HOST_JOBS_JOB_HANDLE_H

#include "platform/host_interface.h"

namespace tolvane::host {

inline constexpr JobHandle DRAFT_HANDLE_BIT = 0x80000000u;

/* is_queue_handle - the handle names a queued job (not 0, not a draft). */
inline bool is_queue_handle(JobHandle job)
{
    return job != 0 && (job & DRAFT_HANDLE_BIT) == 0;
}

} // namespace tolvane::host

#endif
