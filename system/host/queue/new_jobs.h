/*
 * new_jobs.h - a job just queued is offered to the delivery module at once.
 * In the running host the new-job signal of queue_message.h does it (a forced
 * poll of the module, at most one a second however many jobs arrive; see
 * run/submission_services.cpp); any other process (submit, the queue
 * commands) asks the host running on the same base directory, with one
 * "new-job" control request, to do the same. The module's POLL interval keeps
 * pacing the retries.
 *
 * Serves queue_message.cpp (every job queued: submit, the listener, the
 * module's transcripts, the host's reports), the queue administration (a job
 * released or retried) and the control requests. Thread-safe.
 */
#ifndef TV_SYSTEM_HOST_QUEUE_NEW_JOBS_H
#define TV_SYSTEM_HOST_QUEUE_NEW_JOBS_H

namespace tolvane::host {

/* new_jobs_serve - this process is the running host: its announcements go to
 * the new-job signal alone, never over the control socket (also while it
 * stops and the signal is gone). */
void new_jobs_serve();
/* announce_new_job - a job is in the queue (durable): the signal here, or the
 * request to the running host of g_host_settings.base (none running: nothing
 * happens; the announcement never fails the caller). */
void announce_new_job();

} // namespace tolvane::host

#endif
