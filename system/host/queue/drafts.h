/*
 * drafts.h - the messages the module builds (its delivery transcripts):
 * job_create, job_set_field, job_submit and job_discard of the callback table.
 */
#ifndef TV_SYSTEM_HOST_QUEUE_DRAFTS_H
#define TV_SYSTEM_HOST_QUEUE_DRAFTS_H

#include <cstdint>

#include "platform/host_interface.h"

namespace tolvane::host {

JobHandle TV_CDECL host_job_create(int32_t a, int32_t b);
int TV_CDECL host_job_discard(JobHandle job);
int TV_CDECL host_job_set_field(JobHandle job, int32_t field, intptr_t value);
JobHandle TV_CDECL host_job_submit(JobHandle job, int32_t zero);

} // namespace tolvane::host

#endif
