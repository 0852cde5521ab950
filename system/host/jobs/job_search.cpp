/*
 * job_search.cpp - the queue scans of the module's poller: a search is the
 * list of ids the store found when it began, handed out one by one; the flags
 * of a job (held by the administrator, taken by another process); and at the
 * start of a scan, once a minute, the sweep of what crashed runs left.
 *
 * Serves the module's poller. Results as platform/host_interface.h says.
 */
#include "system/host/jobs/job_search.h"

#include <map>
#include <mutex>
#include <vector>

#include "system/host/jobs/job_handle.h"
#include "system/host/jobs/job_state.h"
#include "system/host/queue/finish.h"
#include "system/host/store/queue_store.h"
#include "system/host/util/clock.h"

namespace tolvane::host {

struct Search {
    std::vector<int64_t> ids;
    size_t next = 0;
};
static std::mutex g_searches_mutex;
static std::map<int32_t, Search> g_searches;
static int32_t g_search_serial = 0;
static std::atomic<int64_t> g_last_sweep{0};

/* host_job_find_first - start a search of kind 6 (never tried) or 1 (retry due). */
JobHandle TV_CDECL host_job_find_first(int32_t one, int32_t kind, JobSearch *search)
{
    if (!search)
        return 0;
    search->state = 0;
    if (g_stopping.load())
        return 0;
    try {
        Search s;
        queue_store().find_jobs(kind, unix_time_now(), &s.ids);
        forget_idle_states();
        std::lock_guard<std::mutex> guard(g_searches_mutex);
        if (++g_search_serial <= 0)
            g_search_serial = 1;
        search->state = g_search_serial;
        JobHandle first = s.ids.empty() ? 0 : (JobHandle)s.ids[0];
        s.next = 1;
        g_searches[search->state] = std::move(s);
        return first;
    } catch (...) {
        return 0;
    }
}

/* host_job_find_next - the next job of the search. */
JobHandle TV_CDECL host_job_find_next(JobSearch *search)
{
    if (!search || g_stopping.load())
        return 0;
    std::lock_guard<std::mutex> guard(g_searches_mutex);
    auto it = g_searches.find(search->state);
    if (it == g_searches.end() || it->second.next >= it->second.ids.size())
        return 0;
    return (JobHandle)it->second.ids[it->second.next++];
}

/* host_job_find_end - forget the search. */
int TV_CDECL host_job_find_end(JobSearch *search)
{
    if (!search)
        return 0;
    std::lock_guard<std::mutex> guard(g_searches_mutex);
    g_searches.erase(search->state);
    return 1;
}

/* host_job_get_flags - -1 for no such job, else 0x200 held, 0x400 taken by
 * another live process. */
int32_t TV_CDECL host_job_get_flags(JobHandle job, int32_t a, int32_t b)
{
    if (!is_queue_handle(job))
        return -1;
    return queue_store().job_flags((int64_t)job);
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
