/*
 * statistics.cpp - the statistics of the callback table: sets found again by
 * name after a restart, counters with their labels, additions kept in memory
 * and flushed into the queue store by the running host; and the counters as
 * text, JSON and the Prometheus text format.
 *
 * Serves the module, `tolvane stats`, the control requests and the web
 * console. Results: 1 (or a set id) success, 0 failure.
 */
#include "system/host/services/statistics.h"

#include <map>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/baselib.h"
#include "system/host/store/queue_store.h"

namespace tolvane::host {

static std::mutex g_stats_mutex;
static std::map<std::pair<int64_t, int32_t>, int64_t> g_stats_pending;

/* host_stats_create_set - a set by name (found again after a restart). */
intptr_t TV_CDECL host_stats_create_set(const char *name)
{
    if (!name || !*name)
        return 0;
    try {
        return (intptr_t)queue_store().stats_set(name);
    } catch (...) {
        return 0;
    }
}

/* host_stats_add_counter - a counter of a set with its label; its value is kept
 * when it exists already. */
int TV_CDECL host_stats_add_counter(intptr_t set, const char *label, int32_t id, int32_t first,
                                    int32_t third, int32_t second)
{
    if (set <= 0 || !label)
        return 0;
    try {
        return queue_store().stats_counter((int64_t)set, id, label);
    } catch (...) {
        return 0;
    }
}

/* host_stats_add - add to a counter; kept in memory until the next flush. */
int TV_CDECL host_stats_add(intptr_t set, int32_t id, int32_t amount)
{
    if (set <= 0)
        return 0;
    try {
        std::lock_guard<std::mutex> guard(g_stats_mutex);
        g_stats_pending[{(int64_t)set, id}] += amount;
        return 1;
    } catch (...) {
        return 0;
    }
}

/* stats_flush - pending additions into the store. */
int stats_flush()
{
    std::map<std::pair<int64_t, int32_t>, int64_t> pending;
    {
        std::lock_guard<std::mutex> guard(g_stats_mutex);
        pending.swap(g_stats_pending);
    }
    int ok = 1;
    for (auto &p : pending)
        if (p.second != 0 && !queue_store().stats_add(p.first.first, p.first.second, p.second))
            ok = 0;
    return ok;
}

/* stats_text - one block per set, one line per counter. */
std::string stats_text()
{
    std::vector<StatSet> sets;
    queue_store().stats_list(&sets);
    std::string out;
    if (sets.empty())
        out = "no statistics yet\n";
    for (const StatSet &s : sets) {
        out += s.name + "\n";
        for (const StatCounter &c : s.counters) {
            char line[512];
            bounded_format(line, sizeof line, nullptr, "  %-6d %-45.200s %12lld\n", (int)c.id,
                           c.label.c_str(), (long long)c.value);
            out += line;
        }
    }
    return out;
}

/* stats_json - the sets as JSON. */
std::string stats_json()
{
    std::vector<StatSet> sets;
    queue_store().stats_list(&sets);
    nlohmann::json out = nlohmann::json::array();
    for (const StatSet &s : sets) {
        nlohmann::json counters = nlohmann::json::array();
        for (const StatCounter &c : s.counters)
            counters.push_back({{"id", c.id}, {"label", c.label}, {"value", c.value}});
        out.push_back({{"set", s.name}, {"counters", counters}});
    }
    return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

/* prom_escape - a label value in the Prometheus text format. */
static std::string prom_escape(const std::string &v)
{
    std::string out;
    for (char c : v) {
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

/* stats_prometheus - the counters in the Prometheus text format (for /metrics). */
std::string stats_prometheus()
{
    std::vector<StatSet> sets;
    queue_store().stats_list(&sets);
    std::string out = "# HELP tolvane_events_total Events counted by the modules of the mail "
                      "system.\n# TYPE tolvane_events_total counter\n";
    for (const StatSet &s : sets)
        for (const StatCounter &c : s.counters)
            out += "tolvane_events_total{set=\"" + prom_escape(s.name) + "\",id=\"" +
                   std::to_string(c.id) + "\",label=\"" + prom_escape(c.label) + "\"} " +
                   std::to_string(c.value) + "\n";
    return out;
}

} // namespace tolvane::host
