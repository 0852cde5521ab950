/*
 * job_search.h - the queue scans of the callback table: job_find_first /
 * job_find_next / job_find_end (kind 6 jobs never tried, kind 1 jobs whose
 * retry is due), job_get_flags, and queue_scan_begin / queue_scan_end.
 */
#ifndef TV_SYSTEM_HOST_JOBS_JOB_SEARCH_H
#define TV_SYSTEM_HOST_JOBS_JOB_SEARCH_H

#include <cstdint>

#include "platform/host_interface.h"

namespace tolvane::host {

JobHandle TV_CDECL host_job_find_first(int32_t one, int32_t kind, JobSearch *search);
JobHandle TV_CDECL host_job_find_next(JobSearch *search);
int TV_CDECL host_job_find_end(JobSearch *search);
int32_t TV_CDECL host_job_get_flags(JobHandle job, int32_t a, int32_t b);
int TV_CDECL host_queue_scan_begin(int32_t one);
int TV_CDECL host_queue_scan_end(int32_t one);
/* claim_from_search - job_open of the job a search handed out last: that job
 * and the next ones of the search are claimed in one step; false when no
 * search holds it. */
bool claim_from_search(JobHandle job);

} // namespace tolvane::host

#endif
