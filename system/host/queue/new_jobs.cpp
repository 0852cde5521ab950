/*
 * new_jobs.cpp - new jobs to the module at once (see new_jobs.h): the running
 * host's PromptPoll, and the "new-job" control request of other processes.
 *
 * Talks to service/prompt_poll (the coalescing thread) and to the control
 * socket of the running host (control/client).
 */
#include "system/host/queue/new_jobs.h"

#include <memory>
#include <mutex>
#include <string>

#include "system/host/control/client.h"
#include "system/host/service/prompt_poll.h"
#include "system/host/settings/host_settings.h"

namespace tolvane::host {

namespace {

/* how long a queuing process waits for the running host's answer: the job is
 * durable already, so a host that does not answer soon costs only promptness */
constexpr int kAnnounceReplyMs = 2000;

std::mutex g_mutex;
std::unique_ptr<PromptPoll> g_prompt; /* the running host's, under g_mutex */
bool g_serving = false;               /* this process is the running host */

} // namespace

void new_jobs_serve(std::function<void()> force)
{
    std::lock_guard<std::mutex> hold(g_mutex);
    g_prompt = std::make_unique<PromptPoll>(std::move(force));
    g_serving = true;
}

void new_jobs_stop()
{
    std::unique_ptr<PromptPoll> gone;
    {
        std::lock_guard<std::mutex> hold(g_mutex);
        gone = std::move(g_prompt);
    }
    /* the coalescing thread is joined here, outside the lock: its force may be
     * running and must not wait for it */
}

int prompt_poll_request()
{
    std::lock_guard<std::mutex> hold(g_mutex);
    if (!g_prompt)
        return 0;
    g_prompt->request();
    return 1;
}

/* serving_here - this process is (or was, while it stops) the running host. */
static bool serving_here()
{
    std::lock_guard<std::mutex> hold(g_mutex);
    return g_serving;
}

void announce_new_job()
{
    if (serving_here()) {
        prompt_poll_request();
        return;
    }
    if (g_host_settings.base.empty())
        return;
    std::string reply, error;
    control_request(g_host_settings.base, "{\"cmd\":\"new-job\"}", &reply, &error,
                    kAnnounceReplyMs);
}

} // namespace tolvane::host
