/*
 * new_jobs.cpp - new jobs to the module at once (see new_jobs.h): the new-job
 * signal of the running host, or the "new-job" control request of any other
 * process.
 *
 * Talks to queue_message (the signal) and to the control socket of the
 * running host (control/client).
 */
#include "system/host/queue/new_jobs.h"

#include <atomic>
#include <string>

#include "system/host/control/client.h"
#include "system/host/queue/queue_message.h"
#include "system/host/settings/host_settings.h"

namespace tolvane::host {

namespace {

/* how long a queuing process waits for the running host's answer: the job is
 * durable already, so a host that does not answer soon costs only promptness */
constexpr int kAnnounceReplyMs = 2000;

std::atomic<bool> g_serving{false}; /* this process is the running host */

} // namespace

void new_jobs_serve()
{
    g_serving.store(true);
}

void announce_new_job()
{
    if (signal_new_job() || g_serving.load() || g_host_settings.base.empty())
        return;
    std::string reply, error;
    control_request(g_host_settings.base, "{\"cmd\":\"new-job\"}", &reply, &error,
                    kAnnounceReplyMs);
}

} // namespace tolvane::host
