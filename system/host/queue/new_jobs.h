/*
 * new_jobs.h - a job just queued is offered to the delivery module at once.
 * In the running host a forced poll of the module follows, at most one per
 * second however many jobs arrive (service/prompt_poll.h); any other process
 * (submit, the queue commands) asks the host running on the same base
 * directory, with one "new-job" control request, to do the same. The module's
 * POLL interval keeps pacing the retries.
 *
 * Serves queue_message.cpp (every job queued: submit, the listener, the
 * module's transcripts, the host's reports), the queue administration (a job
 * released or retried) and the control requests. Thread-safe.
 */
#ifndef TV_SYSTEM_HOST_QUEUE_NEW_JOBS_H
#define TV_SYSTEM_HOST_QUEUE_NEW_JOBS_H

#include <functional>

namespace tolvane::host {

/* new_jobs_serve - this process is the running host: new jobs force polls
 * through force (the module's forced-poll flag), coalesced. new_jobs_stop -
 * no more forced polls (the coalescing thread ends). */
void new_jobs_serve(std::function<void()> force);
void new_jobs_stop();
/* announce_new_job - a job is in the queue (durable): a prompt poll here, or
 * the request to the running host of g_host_settings.base (none running:
 * nothing happens; the announcement never fails the caller). */
void announce_new_job();
/* prompt_poll_request - the running host's side of a new job (also the
 * "new-job" control request): 1 when a forced poll follows, 0 when this
 * process does not serve. */
int prompt_poll_request();

} // namespace tolvane::host

#endif
