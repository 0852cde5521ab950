/*
 * job_state.cpp - the table of the jobs this process has in hand (job_state.h):
 * states made from the store on first use, the opened ones kept until their
 * run ends, the one a thread reads data from remembered per thread.
 */
#include "system/host/jobs/job_state.h"

#include <arpa/inet.h>
#include <cstring>
#include <map>

#include "platform/baselib.h"
#include "system/host/jobs/job_handle.h"
#include "system/host/jobs/job_leases.h"
#include "system/host/util/clock.h"

namespace tolvane::host {

std::atomic<bool> g_stopping{false};

static std::mutex g_jobs_mutex;
static std::map<JobHandle, std::shared_ptr<JobState>> g_jobs;

/* The opened state the calling thread read data from last: a run reads its
 * message line by line, and looking every line's state up in g_jobs made the
 * running jobs queue for the lookup. A state leaves it when its run closes. */
static thread_local std::shared_ptr<JobState> t_reading;

/* set_empty_server - the text of an empty slot. */
void set_empty_server(char *field)
{
    bounded_copy(field, JOBINFO_SERVER_SIZE, "000.0.0.0", JOBINFO_SERVER_SIZE - 1);
}

/* copy_server - a dotted IPv4 text, or an empty slot. */
void copy_server(char *field, const char *text)
{
    struct in_addr a;
    if (text && strlen(text) < JOBINFO_SERVER_SIZE && strncmp(text, "000.", 4) != 0 &&
        inet_pton(AF_INET, text, &a) == 1)
        bounded_copy(field, JOBINFO_SERVER_SIZE, text, JOBINFO_SERVER_SIZE - 1);
    else
        set_empty_server(field);
}

/* state_of_job - the run's recipients are those still pending. */
std::shared_ptr<JobState> state_of_job(JobHandle handle, StoreJob job)
{
    auto s = std::make_shared<JobState>();
    s->handle = handle;
    s->id_text = job_id_text(job.id);
    int64_t now = unix_time_now();
    for (const StoreRecipient &r : job.recipients) {
        if (r.state != RCPT_PENDING)
            continue;
        RunRecipient rr;
        rr.id = r.id;
        rr.address = r.address;
        rr.orig_address = r.orig_address;
        rr.attempts = r.attempts;
        rr.due = r.attempts == 0 || r.next_try <= now;
        for (int i = 0; i < 4; i++)
            copy_server(rr.servers[i], r.servers[i].c_str());
        s->rcpts.push_back(rr);
    }
    job.recipients.clear();
    job.notes.clear();
    s->envelope = std::move(job);
    return s;
}

/* load_state - a state for a queued job, read from the store. */
static std::shared_ptr<JobState> load_state(JobHandle job)
{
    StoreJob sj;
    if (!queue_store().load_job((int64_t)job, &sj, false))
        return nullptr;
    return state_of_job(job, std::move(sj));
}

/* find_state - the state of a handle, made on first use for a queued job. */
std::shared_ptr<JobState> find_state(JobHandle job)
{
    if (!is_queue_handle(job))
        return nullptr;
    {
        std::lock_guard<std::mutex> guard(g_jobs_mutex);
        auto it = g_jobs.find(job);
        if (it != g_jobs.end())
            return it->second;
    }
    auto s = load_state(job);
    if (!s)
        return nullptr;
    std::lock_guard<std::mutex> guard(g_jobs_mutex);
    auto it = g_jobs.find(job);
    if (it != g_jobs.end())
        return it->second;
    g_jobs[job] = s;
    return s;
}

/* reading_state - the state for reading job's data. */
std::shared_ptr<JobState> reading_state(JobHandle job)
{
    std::shared_ptr<JobState> s = t_reading;
    if (s && s->handle == job && s->opened.load())
        return s;
    s = find_state(job);
    t_reading = s && s->opened.load() ? s : nullptr;
    return s;
}

/* forget_reading - drop the thread's reference when it is state. */
void forget_reading(const std::shared_ptr<JobState> &state)
{
    if (t_reading == state)
        t_reading.reset();
}

/* keep_state - an opened job's state. */
void keep_state(const std::shared_ptr<JobState> &state)
{
    std::lock_guard<std::mutex> guard(g_jobs_mutex);
    g_jobs[state->handle] = state;
}

/* drop_state - forget a handle's state. The last reference goes after the
 * lock is left: closing the data of a removed job frees its blocks, which
 * must not hold up every other job's calls. */
void drop_state(JobHandle job)
{
    std::shared_ptr<JobState> gone;
    std::lock_guard<std::mutex> guard(g_jobs_mutex);
    auto it = g_jobs.find(job);
    if (it != g_jobs.end()) {
        gone.swap(it->second);
        g_jobs.erase(it);
    }
}

/* forget_idle_states - states nobody opened, claimed or holds. */
void forget_idle_states()
{
    std::lock_guard<std::mutex> guard(g_jobs_mutex);
    for (auto it = g_jobs.begin(); it != g_jobs.end();) {
        if (!it->second->opened.load() && !it->second->claimed.load() &&
            it->second.use_count() == 1)
            it = g_jobs.erase(it);
        else
            ++it;
    }
}

/* keep_claimed - claimed jobs' states, in place of any earlier ones. */
void keep_claimed(std::vector<StoreJob> jobs, int64_t asked_at)
{
    std::vector<std::shared_ptr<JobState>> states;
    states.reserve(jobs.size());
    for (StoreJob &job : jobs) {
        JobHandle handle = (JobHandle)job.id;
        states.push_back(state_of_job(handle, std::move(job)));
        lease_taken(*states.back(), asked_at);
        states.back()->claimed = true;
    }
    std::lock_guard<std::mutex> guard(g_jobs_mutex);
    for (auto &state : states)
        g_jobs[state->handle] = state;
}

/* take_claimed - a claimed state becomes the caller's to open. */
std::shared_ptr<JobState> take_claimed(JobHandle job)
{
    std::lock_guard<std::mutex> guard(g_jobs_mutex);
    auto it = g_jobs.find(job);
    if (it == g_jobs.end() || !it->second->claimed.exchange(false))
        return nullptr;
    return it->second;
}

/* held_here - the job is claimed or open in this process. */
std::shared_ptr<JobState> held_here(JobHandle job)
{
    std::lock_guard<std::mutex> guard(g_jobs_mutex);
    auto it = g_jobs.find(job);
    if (it == g_jobs.end() || !(it->second->claimed.load() || it->second->opened.load()))
        return nullptr;
    return it->second;
}

/* release_claimed - give back what was claimed and never opened. */
void release_claimed(const std::vector<int64_t> &ids)
{
    for (int64_t id : ids) {
        if (!take_claimed((JobHandle)id))
            continue;
        queue_store().release_lease(id);
        drop_state((JobHandle)id);
    }
}

/* open_data - the message data, opened on first need. */
bool open_data(JobState *s)
{
    if (s->data)
        return true;
    s->data = queue_store().open_message(s->envelope);
    s->bytes_read = 0;
    s->line_open = false;
    return s->data != nullptr;
}

/* states_holding_leases - claimed or open states. */
std::vector<std::shared_ptr<JobState>> states_holding_leases()
{
    std::vector<std::shared_ptr<JobState>> out;
    std::lock_guard<std::mutex> guard(g_jobs_mutex);
    for (auto &entry : g_jobs)
        if (entry.second->opened.load() || entry.second->claimed.load() ||
            entry.second->opening.load())
            out.push_back(entry.second);
    return out;
}

/* jobs_in_hand - runs this process has open. */
int jobs_in_hand()
{
    std::lock_guard<std::mutex> guard(g_jobs_mutex);
    int n = 0;
    for (auto &entry : g_jobs)
        if (entry.second->opened)
            n++;
    return n;
}

/* jobs_release_all - give back every lease of this process. */
void jobs_release_all()
{
    std::vector<std::shared_ptr<JobState>> states;
    {
        std::lock_guard<std::mutex> guard(g_jobs_mutex);
        for (auto &entry : g_jobs)
            states.push_back(entry.second);
    }
    for (auto &s : states)
        if (s->opened.load() || s->claimed.exchange(false))
            queue_store().release_lease(s->envelope.id);
}

} // namespace tolvane::host
