/*
 * job_search.cpp - the queue scans of the module's poller: a search is the
 * list of ids the store found when it began, handed out one by one; the flags
 * of a job (held by the administrator, taken by another process); and at the
 * start of a scan, once a minute, the sweep of what crashed runs left.
 *
 * When the poller opens a job its search handed out, the search claims that
 * job and the next CLAIM_BATCH - 1 it holds, in one transaction of the store:
 * their flags and job_open are answered from memory then, which took a store
 * call (and a transaction of its own) per job before and made the poller wait
 * for every delivery thread's commit. A walk that opens nothing claims nothing.
 * What was claimed and never opened goes back at job_find_end. The batch is
 * small, so that another host sharing the queue finds work while this one's
 * poller waits for a free thread.
 *
 * The flags of the jobs a search hands out are asked of the store in batches
 * too (the job and the next CLAIM_BATCH - 1), and those of the jobs a claim
 * could not take right after it: hosts that share a queue walk over each
 * other's jobs, and a store call for each of them held up the poller.
 *
 * A store that claims due jobs in one step (claims_due: the shared queue)
 * is not searched at all: a search claims the next CLAIM_BATCH due jobs that
 * no process holds, and the next batch (of later jobs) when the poller has
 * taken those, until a claim comes back short. Each batch is one round trip; flags and job_open
 * are answered from memory.
 *
 * The host chooses what starts: a job whose destination has as many runs as
 * it may (destinations.h) answers the poller's flags with 0x400, "not to be
 * taken now", and the poller passes over it; it stays due in the queue. A
 * search knows the destination of each job it found and how many of each it
 * has still to hand out, so a destination's share can depend on whether
 * others wait (with claims: others in the batch). A claimed job refused so
 * goes back at once, and the later claims of the search pass over it and
 * every job of that destination.
 *
 * Serves the module's poller. Results as platform/host_interface.h says.
 */
#include "system/host/jobs/job_search.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "system/host/jobs/destinations.h"
#include "system/host/jobs/job_handle.h"
#include "system/host/jobs/job_leases.h"
#include "system/host/jobs/job_state.h"
#include "system/host/queue/finish.h"
#include "system/host/queue/lease_policy.h"
#include "system/host/services/registry.h"
#include "system/host/store/queue_store.h"
#include "system/host/util/clock.h"
#include "system/host/util/guard.h"

namespace tolvane::host {

static constexpr size_t CLAIM_BATCH = 16;

struct Search {
    int kind = 0;
    bool claims = false;          /* the jobs are claimed batch by batch (claim_due) */
    bool claimed_all = false;     /* the last claim came back short */
    std::vector<int64_t> refused; /* claimed, refused by their destination, given back */
    std::vector<std::string> refused_domains;
    std::vector<int64_t> ids;
    std::vector<std::string> domains;     /* of each id: the destination judged */
    std::map<std::string, int> remaining; /* jobs not handed out yet, by domain */
    size_t domains_left = 0;              /* domains with jobs not handed out */
    size_t next = 0;
    size_t claimed_to = 0;            /* ids before this index were offered to the store */
    std::vector<int64_t> claimed;     /* the ones it gave us */
    std::map<int64_t, int32_t> flags; /* asked ahead of the poller; used once */
};
static std::mutex g_searches_mutex;
static std::map<int32_t, Search> g_searches;
static int32_t g_search_serial = 0;
static std::atomic<int64_t> g_last_sweep{0};

/* add_found - a job of the search with the domain judged for it. */
static void add_found(Search *s, int64_t id, const std::string &domain)
{
    s->ids.push_back(id);
    s->domains.push_back(domain);
    if (s->remaining[domain]++ == 0)
        s->domains_left++;
}

/* due_domain - the domain of the first recipient of job that is due for the
 * search kind and not passed over (that of the first pending one else). */
static std::string due_domain(const StoreJob &job, int kind, int64_t now,
                              const std::vector<std::string> &skip)
{
    std::string first;
    for (const StoreRecipient &r : job.recipients) {
        if (r.state != RCPT_PENDING)
            continue;
        std::string domain = domain_of(r.address);
        bool due =
            kind == JOB_FIND_NEVER_TRIED ? r.attempts == 0 : r.attempts > 0 && r.next_try <= now;
        if (due && std::find(skip.begin(), skip.end(), domain) == skip.end())
            return domain;
        if (first.empty())
            first = domain;
    }
    return first;
}

/* claim_batch - the next due jobs of a claiming search, kept as claimed and
 * added to it (the store is called outside the lock); false when the search
 * ended meanwhile or has claimed all there is. */
static bool claim_batch(int32_t state)
{
    DueClaim ask;
    {
        std::lock_guard<std::mutex> guard(g_searches_mutex);
        auto it = g_searches.find(state);
        if (it == g_searches.end() || !it->second.claims || it->second.claimed_all)
            return false;
        ask.kind = it->second.kind;
        ask.after_id = it->second.ids.empty() ? 0 : it->second.ids.back();
        ask.skip_ids = it->second.refused;
        ask.skip_domains = it->second.refused_domains;
    }
    ask.now = unix_time_now();
    ask.limit = CLAIM_BATCH;
    std::vector<StoreJob> jobs;
    std::vector<std::pair<int64_t, std::string>> got;
    int n;
    {
        ClaimScope claiming;
        int64_t asked_at = steady_ms();
        n = queue_store().claim_due(ask, lease_seconds(), &jobs);
        for (const StoreJob &j : jobs)
            got.emplace_back(j.id, due_domain(j, ask.kind, ask.now, ask.skip_domains));
        keep_claimed(std::move(jobs), asked_at);
    }
    std::vector<int64_t> ids;
    for (const auto &g : got)
        ids.push_back(g.first);
    {
        std::lock_guard<std::mutex> guard(g_searches_mutex);
        auto it = g_searches.find(state);
        if (it != g_searches.end()) {
            Search &s = it->second;
            s.claimed_all = n < (int)CLAIM_BATCH;
            for (const auto &g : got)
                add_found(&s, g.first, g.second);
            s.claimed.insert(s.claimed.end(), ids.begin(), ids.end());
            return !got.empty();
        }
    }
    release_claimed(ids); /* job_find_end came meanwhile */
    return false;
}

/* hand_out - the job at the search's cursor, a claiming search's next batch
 * claimed when it has handed out the last; 0 at the end. */
static JobHandle hand_out(int32_t state)
{
    for (int round = 0;; round++) {
        {
            std::lock_guard<std::mutex> guard(g_searches_mutex);
            auto it = g_searches.find(state);
            if (it == g_searches.end())
                return 0;
            Search &s = it->second;
            if (s.next < s.ids.size()) {
                int &left = s.remaining[s.domains[s.next]];
                if (--left == 0)
                    s.domains_left--;
                return (JobHandle)s.ids[s.next++];
            }
            if (!s.claims || s.claimed_all || round > 0 || g_stopping.load())
                return 0;
        }
        if (!claim_batch(state))
            return 0;
    }
}

/* module_max_threads - the module's MAXTHREADS, read as any client of its
 * variables reads it; 0 when it cannot be read. */
static int module_max_threads()
{
    ManagementConnection c{};
    if (!g_management.mgmt_connect ||
        g_management.mgmt_connect("TOLVANEE", "TOLVANEE", &c, 0, 0) != 1)
        return 0;
    int32_t value = g_management.mgmt_get_int(c, "Config.MAXTHREADS", 0);
    g_management.mgmt_disconnect(c);
    return value;
}

/* handed_out_last - the search that handed job out last; null when none. */
static Search *handed_out_last(JobHandle job, int32_t *state)
{
    for (auto &entry : g_searches) {
        Search &s = entry.second;
        if (s.next > 0 && s.ids[s.next - 1] == (int64_t)job) {
            *state = entry.first;
            return &s;
        }
    }
    return nullptr;
}

/* refused_by_destination - a claimed job its destination refused goes back
 * now, and the search's later claims pass over it and that destination. */
static void refused_by_destination(JobHandle job, const std::string &domain)
{
    {
        std::lock_guard<std::mutex> guard(g_searches_mutex);
        int32_t state = 0;
        Search *s = handed_out_last(job, &state);
        if (!s || !s->claims)
            return;
        s->refused.push_back((int64_t)job);
        if (std::find(s->refused_domains.begin(), s->refused_domains.end(), domain) ==
            s->refused_domains.end())
            s->refused_domains.push_back(domain);
    }
    release_claimed({(int64_t)job});
}

/* keep_flags - the flags the store gave for ids, for the search's later use. */
static void keep_flags(int32_t state, const std::vector<int64_t> &ids,
                       const std::vector<int32_t> &flags)
{
    std::lock_guard<std::mutex> guard(g_searches_mutex);
    auto it = g_searches.find(state);
    if (it == g_searches.end())
        return;
    for (size_t i = 0; i < ids.size() && i < flags.size(); i++)
        it->second.flags[ids[i]] = flags[i];
}

/* flags_from_search - the flags of job, which a search handed out last: asked
 * ahead, or now with those of the search's next jobs. False when no search
 * handed it out. */
static bool flags_from_search(JobHandle job, int32_t *flags)
{
    std::vector<int64_t> batch;
    int32_t state = 0;
    {
        std::lock_guard<std::mutex> guard(g_searches_mutex);
        Search *s = handed_out_last(job, &state);
        if (!s)
            return false;
        auto known = s->flags.find((int64_t)job);
        if (known != s->flags.end()) {
            *flags = known->second;
            s->flags.erase(known);
            return true;
        }
        size_t at = s->next - 1;
        batch.assign(s->ids.begin() + (std::ptrdiff_t)at,
                     s->ids.begin() + (std::ptrdiff_t)std::min(at + CLAIM_BATCH, s->ids.size()));
    }
    std::vector<int32_t> got;
    if (!queue_store().job_flags_many(batch, &got) || got.size() != batch.size()) {
        *flags = -1; /* the store cannot say: the job is passed over */
        return true;
    }
    *flags = got[0];
    keep_flags(state, std::vector<int64_t>(batch.begin() + 1, batch.end()),
               std::vector<int32_t>(got.begin() + 1, got.end()));
    return true;
}

/* destination_of_search - the domain the search found job for, and whether
 * jobs of other domains wait in it; false when no search handed job out. */
static bool destination_of_search(JobHandle job, std::string *domain, bool *others_waiting)
{
    std::lock_guard<std::mutex> guard(g_searches_mutex);
    int32_t state = 0;
    Search *s = handed_out_last(job, &state);
    if (!s)
        return false;
    *domain = s->domains[s->next - 1];
    size_t own = s->remaining[*domain] > 0 ? 1 : 0;
    *others_waiting = s->domains_left > own;
    return true;
}

/* claim_from_search - the poller opens job, the one its search handed out
 * last: the job and the next ones of the search not offered yet are claimed
 * (outside the lock: the store is called). False when no search is there. */
bool claim_from_search(JobHandle job)
{
    std::vector<int64_t> batch;
    int32_t state = 0;
    {
        std::lock_guard<std::mutex> guard(g_searches_mutex);
        Search *s = handed_out_last(job, &state);
        if (!s || s->claims || s->next - 1 < s->claimed_to)
            return false;
        size_t at = s->next - 1;
        s->claimed_to = std::min(at + CLAIM_BATCH, s->ids.size());
        batch.assign(s->ids.begin() + (std::ptrdiff_t)at,
                     s->ids.begin() + (std::ptrdiff_t)s->claimed_to);
        for (int64_t id : batch)
            s->flags.erase(id); /* asked before the claim: they may have changed */
    }
    std::vector<StoreJob> jobs;
    std::vector<int64_t> got;
    {
        ClaimScope claiming;
        int64_t asked_at = steady_ms();
        queue_store().claim_jobs(batch, lease_seconds(), &jobs);
        for (const StoreJob &j : jobs)
            got.push_back(j.id);
        keep_claimed(std::move(jobs), asked_at);
    }
    bool ended;
    {
        std::lock_guard<std::mutex> guard(g_searches_mutex);
        auto it = g_searches.find(state);
        ended = it == g_searches.end();
        if (!ended)
            it->second.claimed.insert(it->second.claimed.end(), got.begin(), got.end());
    }
    if (ended) { /* job_find_end came meanwhile */
        release_claimed(got);
        return false;
    }
    /* the ones the claim passed over (another host has them, held, gone) */
    std::vector<int64_t> missed;
    for (int64_t id : batch)
        if (std::find(got.begin(), got.end(), id) == got.end())
            missed.push_back(id);
    std::vector<int32_t> flags;
    if (!missed.empty() && queue_store().job_flags_many(missed, &flags))
        keep_flags(state, missed, flags);
    return true;
}

/* host_job_find_first - start a search of kind 6 (never tried) or 1 (retry due). */
JobHandle TV_CDECL host_job_find_first(int32_t one, int32_t kind, JobSearch *search)
{
    if (!search)
        return 0;
    search->state = 0;
    if (g_stopping.load())
        return 0;
    return guarded("job_find_first", JobHandle{0}, [&] {
        Search s;
        s.kind = kind;
        s.claims = queue_store().claims_due();
        if (!s.claims) {
            std::vector<FoundJob> found;
            queue_store().find_jobs(kind, unix_time_now(), &found);
            for (const FoundJob &f : found)
                add_found(&s, f.id, domain_of(f.address));
        }
        destination_set_threads(module_max_threads());
        forget_idle_states();
        int32_t state;
        {
            std::lock_guard<std::mutex> guard(g_searches_mutex);
            if (++g_search_serial <= 0)
                g_search_serial = 1;
            state = search->state = g_search_serial;
            g_searches[state] = std::move(s);
        }
        return hand_out(state);
    });
}

/* host_job_find_next - the next job of the search. */
JobHandle TV_CDECL host_job_find_next(JobSearch *search)
{
    if (!search || g_stopping.load())
        return 0;
    return guarded("job_find_next", JobHandle{0}, [&] { return hand_out(search->state); });
}

/* host_job_find_end - forget the search; the jobs it claimed and nobody
 * opened go back. */
int TV_CDECL host_job_find_end(JobSearch *search)
{
    if (!search)
        return 0;
    std::vector<int64_t> claimed;
    {
        std::lock_guard<std::mutex> guard(g_searches_mutex);
        auto it = g_searches.find(search->state);
        if (it != g_searches.end()) {
            claimed.swap(it->second.claimed);
            g_searches.erase(it);
        }
    }
    release_claimed(claimed);
    return 1;
}

/* host_job_get_flags - -1 for no such job, else 0x200 held, 0x400 taken by
 * another live process or not to be taken now (its destination runs as many
 * as it may), 0x800 the message holds 8-bit bytes. */
int32_t TV_CDECL host_job_get_flags(JobHandle job, int32_t a, int32_t b)
{
    if (!is_queue_handle(job))
        return -1;
    /* a job this process holds is not held (the hold is checked when it is
     * taken) and its lease is ours: only its 8-bit mark, without a store call
     * (the mail transaction asks for it); a claimed one not opened yet still
     * waits for its destination's turn */
    int32_t flags;
    std::shared_ptr<JobState> s = held_here(job);
    if (s && s->opened.load())
        return s->envelope.eight_bit ? JOB_FLAG_8BIT : 0;
    if (s)
        flags = s->envelope.eight_bit ? JOB_FLAG_8BIT : 0;
    else if (!flags_from_search(job, &flags))
        return queue_store().job_flags((int64_t)job);
    std::string domain;
    bool others_waiting = false;
    if (flags != -1 && (flags & (JOB_FLAG_HELD | JOB_FLAG_TAKEN_ELSEWHERE)) == 0 &&
        destination_of_search(job, &domain, &others_waiting) &&
        !destination_may_start(domain, others_waiting)) {
        flags |= JOB_FLAG_TAKEN_ELSEWHERE;
        if (s)
            refused_by_destination(job, domain);
    }
    return flags;
}

/* host_queue_scan_begin - a scan starts: once a minute, finish what crashed
 * runs left behind. */
int TV_CDECL host_queue_scan_begin(int32_t one)
{
    int64_t now = unix_time_now();
    int64_t last = g_last_sweep.load();
    if (!g_stopping.load() && now - last >= 60 && g_last_sweep.compare_exchange_strong(last, now))
        queue_sweep();
    return 1;
}

int TV_CDECL host_queue_scan_end(int32_t one)
{
    return 1;
}

} // namespace tolvane::host
