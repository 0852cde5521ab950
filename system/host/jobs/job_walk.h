/*
 * job_walk.h - what a delivery thread does with the job it runs, through the
 * callback table: the recipient walks with their cursor and saved positions,
 * JobInfo, statuses, the resolver's server fields, diagnostic notes, and the
 * message data line by line.
 */
#ifndef TV_SYSTEM_HOST_JOBS_JOB_WALK_H
#define TV_SYSTEM_HOST_JOBS_JOB_WALK_H

#include <cstdint>

#include "platform/host_interface.h"

namespace tolvane::host {

int TV_CDECL host_job_rewind(JobHandle job, int32_t what);
int TV_CDECL host_job_get_info(JobHandle job, JobInfo *info);
int TV_CDECL host_job_read_line(JobHandle job, char *buffer, int32_t size);
int TV_CDECL host_job_next_recipient(JobHandle job, int32_t pending_only, JobInfo *info);
int TV_CDECL host_job_set_recipient_status(JobHandle job, int32_t status, int32_t zero);
int TV_CDECL host_resolver_callback(JobHandle job, const char *domain, int32_t count,
                                    const char (*servers)[JOBINFO_SERVER_SIZE]);
int TV_CDECL host_job_add_diagnostic(JobHandle job, int32_t kind, const char *line);
intptr_t TV_CDECL host_job_save_recipient_position(JobHandle job, int32_t one);
int TV_CDECL host_job_restore_recipient_position(JobHandle job, intptr_t position, int32_t one);

} // namespace tolvane::host

#endif
