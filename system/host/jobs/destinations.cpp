/*
 * destinations.cpp - the per-destination limits of the hand-out of jobs
 * (destinations.h): the count of runs per recipient domain, the current limit
 * that throttling lowers and deliveries raise, and the shares of the module's
 * delivery threads.
 */
#include "system/host/jobs/destinations.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/baselib.h"
#include "system/host/jobs/job_state.h"
#include "system/host/queue/new_jobs.h"
#include "system/host/settings/host_settings.h"
#include "system/host/util/clock.h"

namespace tolvane::host {

namespace {

struct Destination {
    int running = 0;
    int limit = 0;        /* 0: not lowered yet, the configured limit */
    int64_t refused = 0;  /* jobs kept waiting while the destination was in view */
    bool waiting = false; /* a job was refused since the last run ended */
    std::multimap<int64_t, JobHandle> started; /* the runs by their start */
};

struct Runs {
    std::vector<std::string> domains;
    int64_t started = 0;
};

std::mutex g_mutex;
std::condition_variable g_room; /* a run ended */
std::map<std::string, Destination> g_destinations;
std::map<JobHandle, Runs> g_runs;
int g_max_threads = 0; /* 0: not known, no shares */

/* configured_limit - DEST_CONCURRENCY_FOR's first matching pattern, else DEST_CONCURRENCY. */
int configured_limit(const std::string &domain)
{
    std::shared_ptr<const HostSettings> settings = live_host_settings();
    for (const DestinationLimit &rule : settings->dest_concurrency_for)
        if (matchstr2(rule.pattern.c_str(), domain.c_str()) == 1)
            return rule.limit;
    return settings->dest_concurrency;
}

/* current_limit - what the destination may run now, without the shares. */
int current_limit(const std::string &domain, const Destination &d)
{
    int configured = configured_limit(domain);
    return d.limit > 0 ? std::min(d.limit, configured) : configured;
}

/* slow - the destination's oldest run has gone on for SLOW_RUN_SECONDS. */
bool slow(const Destination &d, int64_t now)
{
    return !d.started.empty() && now - d.started.begin()->first >= SLOW_RUN_SECONDS;
}

/* word_at - text holds word at i, not inside a longer word. */
bool word_at(const std::string &text, size_t i, size_t length)
{
    bool before = i == 0 || !std::isalpha((unsigned char)text[i - 1]);
    bool after = i + length >= text.size() || !std::isalpha((unsigned char)text[i + length]);
    return before && after;
}

} // namespace

std::string domain_of(const std::string &address)
{
    size_t at = address.rfind('@');
    if (at == std::string::npos)
        return "";
    std::string domain = address.substr(at + 1);
    while (!domain.empty() && (domain.back() == '>' || domain.back() == '.'))
        domain.pop_back();
    for (char &c : domain)
        c = (char)std::tolower((unsigned char)c);
    return domain;
}

bool throttling_text(const std::string &text)
{
    if (text.rfind("Error connecting to", 0) == 0)
        return true;
    /* the code 421, or an enhanced code 4.7.x, not inside another number */
    auto starts_number = [&text](size_t i) {
        return i == 0 || (!std::isalnum((unsigned char)text[i - 1]) && text[i - 1] != '.');
    };
    for (size_t i = text.find("421"); i != std::string::npos; i = text.find("421", i + 1))
        if (starts_number(i) && (i + 3 == text.size() || !std::isdigit((unsigned char)text[i + 3])))
            return true;
    for (size_t i = text.find("4.7."); i != std::string::npos; i = text.find("4.7.", i + 1))
        if (starts_number(i) && i + 4 < text.size() && std::isdigit((unsigned char)text[i + 4]))
            return true;
    std::string lower = text;
    for (char &c : lower)
        c = (char)std::tolower((unsigned char)c);
    for (size_t i = lower.find("rate"); i != std::string::npos; i = lower.find("rate", i + 1))
        if (word_at(lower, i, 4))
            return true;
    return false;
}

void destination_set_threads(int max_threads)
{
    std::lock_guard<std::mutex> hold(g_mutex);
    g_max_threads = std::max(0, max_threads);
}

bool destination_may_start(const std::string &domain, bool others_waiting)
{
    std::unique_lock<std::mutex> hold(g_mutex);
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(ROOM_WAIT_SECONDS);
    for (;;) {
        auto found = g_destinations.find(domain);
        if (found == g_destinations.end())
            return true; /* nothing runs there, nothing lowered its limit */
        Destination &d = found->second;
        int allowed = current_limit(domain, d);
        bool is_slow = slow(d, unix_time_now());
        if (g_max_threads > 1) {
            if (others_waiting)
                allowed = std::min(allowed, std::max(1, g_max_threads / 2));
            else if (is_slow)
                allowed = std::min(allowed, g_max_threads - 1);
        }
        if (d.running < allowed)
            return true;
        /* alone and quick, the poller waits for one of its runs to end, as it
         * waits for a free thread; else the job waits in the queue */
        if (others_waiting || is_slow || g_stopping.load() ||
            std::chrono::steady_clock::now() >= give_up) {
            d.refused++;
            d.waiting = true;
            return false;
        }
        g_room.wait_for(hold, std::chrono::milliseconds(100));
    }
}

bool destination_start(JobHandle job, const std::vector<std::string> &domains)
{
    std::lock_guard<std::mutex> hold(g_mutex);
    if (g_runs.count(job))
        return true;
    for (const std::string &domain : domains) {
        Destination &d = g_destinations[domain];
        if (d.running >= current_limit(domain, d)) {
            d.refused++;
            d.waiting = true;
            return false;
        }
    }
    Runs runs{domains, unix_time_now()};
    for (const std::string &domain : domains) {
        Destination &d = g_destinations[domain];
        d.running++;
        d.started.emplace(runs.started, job);
    }
    g_runs[job] = std::move(runs);
    return true;
}

void destination_finish(JobHandle job, const std::vector<DestinationOutcome> &outcomes)
{
    bool announce = false;
    {
        std::lock_guard<std::mutex> hold(g_mutex);
        auto run = g_runs.find(job);
        if (run == g_runs.end())
            return;
        for (const std::string &domain : run->second.domains) {
            Destination &d = g_destinations[domain];
            d.running = std::max(0, d.running - 1);
            auto [first, last] = d.started.equal_range(run->second.started);
            for (auto it = first; it != last; ++it)
                if (it->second == job) {
                    d.started.erase(it);
                    break;
                }
            announce = announce || d.waiting;
            d.waiting = false;
        }
        for (const DestinationOutcome &o : outcomes) {
            auto found = g_destinations.find(o.domain);
            if (found == g_destinations.end())
                continue;
            Destination &d = found->second;
            int configured = configured_limit(o.domain);
            int now = current_limit(o.domain, d);
            if (o.throttled)
                d.limit = std::max(1, std::min(now, d.running + 1) / 2);
            else if (o.delivered && now < configured)
                d.limit = now + 1;
            if (d.limit >= configured)
                d.limit = 0;
        }
        for (const std::string &domain : run->second.domains) {
            auto found = g_destinations.find(domain);
            if (found != g_destinations.end() && found->second.running == 0 &&
                found->second.limit == 0)
                g_destinations.erase(found); /* back to where it started */
        }
        g_runs.erase(run);
    }
    g_room.notify_all();
    if (announce)
        announce_new_job(); /* the jobs kept waiting: a scan now, not at the next poll */
}

std::vector<DestinationRow> destination_rows(const std::vector<std::string> &also)
{
    std::lock_guard<std::mutex> hold(g_mutex);
    std::vector<DestinationRow> rows;
    auto row_of = [](const std::string &domain, const Destination &d) {
        DestinationRow row;
        row.domain = domain;
        row.running = d.running;
        row.configured = configured_limit(domain);
        row.limit = current_limit(domain, d);
        row.refused = d.refused;
        return row;
    };
    for (const auto &[domain, d] : g_destinations) {
        DestinationRow row = row_of(domain, d);
        if (row.running > 0 || row.limit < row.configured || row.refused > 0 ||
            std::find(also.begin(), also.end(), domain) != also.end())
            rows.push_back(row);
    }
    for (const std::string &domain : also)
        if (g_destinations.find(domain) == g_destinations.end() &&
            std::none_of(rows.begin(), rows.end(),
                         [&](const DestinationRow &r) { return r.domain == domain; }))
            rows.push_back(row_of(domain, Destination{}));
    std::sort(rows.begin(), rows.end(),
              [](const DestinationRow &a, const DestinationRow &b) { return a.domain < b.domain; });
    return rows;
}

nlohmann::json destination_row_json(const DestinationRow &row)
{
    return {{"domain", row.domain},
            {"running", row.running},
            {"limit", row.limit},
            {"configured", row.configured},
            {"refused", row.refused}};
}

DestinationRow destination_row_from_json(const nlohmann::json &j)
{
    DestinationRow row;
    if (!j.is_object())
        return row;
    row.domain = j.value("domain", "");
    row.running = j.value("running", 0);
    row.limit = j.value("limit", 0);
    row.configured = j.value("configured", 0);
    row.refused = j.value("refused", (int64_t)0);
    return row;
}

void destination_reset()
{
    std::lock_guard<std::mutex> hold(g_mutex);
    g_destinations.clear();
    g_runs.clear();
    g_max_threads = 0;
}

} // namespace tolvane::host
