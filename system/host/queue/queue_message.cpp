/*
 * queue_message.cpp - a new message into the queue: the checks every source
 * of mail shares (an open store, at least one recipient), then the store
 * writes the data and commits the envelope, both durable before the id; then
 * the job is announced (new_jobs.h): in the running host through the new-job
 * signal (set_new_job_signal), from any other process to the running host.
 *
 * Serves `tolvane submit`, the listener, the module's drafts and the host's
 * reports. The new id, or 0 with a reason.
 */
#include "system/host/queue/queue_message.h"

#include <atomic>

#include "system/host/queue/new_jobs.h"
#include "system/host/store/queue_store.h"

namespace tolvane::host {

static std::atomic<void (*)()> g_new_job_signal{nullptr};

/* queue_message - one NewJob for the store. */
int64_t queue_message(const std::string &sender, const std::vector<std::string> &recipients,
                      const std::string &data, int kind, std::string *error,
                      const std::vector<int64_t> *reported, const std::vector<int64_t> *warned)
{
    QueueStore &store = queue_store();
    if (!store.is_open()) {
        *error = "the queue store is not open";
        return 0;
    }
    if (recipients.empty()) {
        *error = "no recipients";
        return 0;
    }
    NewJob job;
    job.sender = sender;
    job.recipients = recipients;
    job.kind = kind;
    if (reported)
        job.reported = *reported;
    if (warned)
        job.warned = *warned;
    int64_t id = store.add_job(job, data, error);
    if (id > 0)
        announce_new_job();
    return id;
}

void set_new_job_signal(void (*signal)())
{
    g_new_job_signal.store(signal);
}

int signal_new_job()
{
    void (*signal)() = g_new_job_signal.load();
    if (!signal)
        return 0;
    signal();
    return 1;
}

} // namespace tolvane::host
