/*
 * statistics.cpp - the statistics of the callback table: sets found again by
 * name after a restart, counters with their labels, additions kept in memory
 * and flushed into the queue store by the running host; and the counters as
 * text, JSON and the Prometheus text format, the last with the figures of
 * the queue store's operations (store/timed_store.h).
 *
 * Serves the module, `tolvane stats`, the control requests and the web
 * console. Results: 1 (or a set id) success, 0 failure.
 */
#include "system/host/services/statistics.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/baselib.h"
#include "system/host/settings/host_settings.h"
#include "system/host/store/queue_store.h"
#include "system/host/store/timed_store.h"
#include "system/host/util/guard.h"

namespace tolvane::host {

static std::mutex g_stats_mutex;
static std::map<std::pair<int64_t, int32_t>, int64_t> g_stats_pending;

/* host_stats_create_set - a set by name (found again after a restart). */
intptr_t TV_CDECL host_stats_create_set(const char *name)
{
    if (!name || !*name)
        return 0;
    return guarded("stats_create_set", intptr_t{0},
                   [&]() -> intptr_t { return (intptr_t)queue_store().stats_set(name); });
}

/* host_stats_add_counter - a counter of a set with its label; its value is kept
 * when it exists already. */
int TV_CDECL host_stats_add_counter(intptr_t set, const char *label, int32_t id, int32_t first,
                                    int32_t third, int32_t second)
{
    if (set <= 0 || !label)
        return 0;
    return guarded("stats_add_counter", 0,
                   [&]() -> int { return queue_store().stats_counter((int64_t)set, id, label); });
}

/* host_stats_add - add to a counter; kept in memory until the next flush. */
int TV_CDECL host_stats_add(intptr_t set, int32_t id, int32_t amount)
{
    if (set <= 0)
        return 0;
    return guarded("stats_add", 0, [&]() -> int {
        std::lock_guard<std::mutex> guard(g_stats_mutex);
        g_stats_pending[{(int64_t)set, id}] += amount;
        return 1;
    });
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

/* sets_text - one block per set, one line per counter, indented by indent. */
static std::string sets_text(const std::vector<StatSet> &sets, const std::string &indent)
{
    std::string out;
    for (const StatSet &s : sets) {
        out += indent + s.name + "\n";
        for (const StatCounter &c : s.counters) {
            char line[512];
            bounded_format(line, sizeof line, nullptr, "%s  %-6d %-45.200s %12lld\n",
                           indent.c_str(), (int)c.id, c.label.c_str(), (long long)c.value);
            out += line;
        }
    }
    return out;
}

/* sets_json - the sets as a JSON array. */
static nlohmann::json sets_json(const std::vector<StatSet> &sets)
{
    nlohmann::json out = nlohmann::json::array();
    for (const StatSet &s : sets) {
        nlohmann::json counters = nlohmann::json::array();
        for (const StatCounter &c : s.counters)
            counters.push_back({{"id", c.id}, {"label", c.label}, {"value", c.value}});
        out.push_back({{"set", s.name}, {"counters", counters}});
    }
    return out;
}

/* stats_text - one block per set, one line per counter. */
std::string stats_text()
{
    std::vector<StatSet> sets;
    queue_store().stats_list(&sets);
    if (sets.empty())
        return "no statistics yet\n";
    return sets_text(sets, "");
}

/* stats_json - the sets as JSON. */
std::string stats_json()
{
    std::vector<StatSet> sets;
    queue_store().stats_list(&sets);
    return sets_json(sets).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

/* ClusterStats - every host's sets in host order, and their sums per set
 * name and counter (sets in the order they first appear). */
struct ClusterStats {
    std::vector<std::pair<std::string, std::vector<StatSet>>> hosts;
    std::vector<StatSet> sums;
};

static ClusterStats cluster_stats()
{
    std::vector<StatSet> sets;
    queue_store().stats_list_cluster(&sets);
    ClusterStats out;
    for (const StatSet &s : sets) {
        if (out.hosts.empty() || out.hosts.back().first != s.host)
            out.hosts.emplace_back(s.host, std::vector<StatSet>());
        out.hosts.back().second.push_back(s);
        auto sum = std::find_if(out.sums.begin(), out.sums.end(),
                                [&s](const StatSet &t) { return t.name == s.name; });
        if (sum == out.sums.end()) {
            StatSet fresh = s;
            fresh.host.clear();
            fresh.counters.clear();
            out.sums.push_back(fresh);
            sum = out.sums.end() - 1;
        }
        for (const StatCounter &c : s.counters) {
            auto to = std::find_if(sum->counters.begin(), sum->counters.end(),
                                   [&c](const StatCounter &t) { return t.id == c.id; });
            if (to == sum->counters.end())
                sum->counters.push_back(c);
            else
                to->value += c.value;
        }
    }
    for (StatSet &s : out.sums)
        std::sort(s.counters.begin(), s.counters.end(),
                  [](const StatCounter &a, const StatCounter &b) { return a.id < b.id; });
    return out;
}

/* stats_cluster_text - each host's block, then the sums. */
std::string stats_cluster_text()
{
    ClusterStats cluster = cluster_stats();
    if (cluster.hosts.empty())
        return "no statistics yet\n";
    std::string out;
    for (auto &host : cluster.hosts)
        out += "host " + host.first + "\n" + sets_text(host.second, "  ");
    out += "all " + std::to_string(cluster.hosts.size()) + " host(s)\n" +
           sets_text(cluster.sums, "  ");
    return out;
}

/* stats_cluster_json - {"hosts": [{"host", "sets"}...], "total": sets}. */
std::string stats_cluster_json()
{
    ClusterStats cluster = cluster_stats();
    nlohmann::json hosts = nlohmann::json::array();
    for (auto &host : cluster.hosts)
        hosts.push_back({{"host", host.first}, {"sets", sets_json(host.second)}});
    nlohmann::json out = {{"hosts", hosts}, {"total", sets_json(cluster.sums)}};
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

/* seconds_text - nanoseconds as seconds. */
static std::string seconds_text(uint64_t ns)
{
    char text[32];
    snprintf(text, sizeof text, "%.9f", (double)ns / 1e9);
    return text;
}

/* store_prometheus - the figures of every queue store operation this
 * process called: a summary of the calls' time (count and sum), the longest
 * call and the failures. */
static std::string store_prometheus()
{
    std::array<StoreOpFigures, STORE_OP_COUNT> figures = store_op_figures();
    std::string count, sum, max, failures;
    for (size_t i = 0; i < STORE_OP_COUNT; i++) {
        const StoreOpFigures &f = figures[i];
        if (f.calls == 0)
            continue;
        std::string labels = "{host=\"" + prom_escape(g_host_settings.host_id) + "\",operation=\"" +
                             store_op_name((StoreOp)i) + "\"} ";
        count += "tolvane_store_operation_seconds_count" + labels + std::to_string(f.calls) + "\n";
        sum += "tolvane_store_operation_seconds_sum" + labels + seconds_text(f.total_ns) + "\n";
        max += "tolvane_store_operation_seconds_max" + labels + seconds_text(f.max_ns) + "\n";
        failures +=
            "tolvane_store_operation_failures_total" + labels + std::to_string(f.failures) + "\n";
    }
    return "# HELP tolvane_store_operation_seconds Time in the queue store's operations.\n"
           "# TYPE tolvane_store_operation_seconds summary\n" +
           count + sum +
           "# HELP tolvane_store_operation_seconds_max The longest call of each operation.\n"
           "# TYPE tolvane_store_operation_seconds_max gauge\n" +
           max +
           "# HELP tolvane_store_operation_failures_total Calls of each operation that "
           "failed.\n# TYPE tolvane_store_operation_failures_total counter\n" +
           failures;
}

/* stats_prometheus - the counters in the Prometheus text format (for /metrics),
 * labelled with this host's HOST_ID, then the queue store's figures. */
std::string stats_prometheus()
{
    std::vector<StatSet> sets;
    queue_store().stats_list(&sets);
    std::string out = "# HELP tolvane_events_total Events counted by the modules of the mail "
                      "system.\n# TYPE tolvane_events_total counter\n";
    for (const StatSet &s : sets)
        for (const StatCounter &c : s.counters)
            out += "tolvane_events_total{host=\"" + prom_escape(s.host) + "\",set=\"" +
                   prom_escape(s.name) + "\",id=\"" + std::to_string(c.id) + "\",label=\"" +
                   prom_escape(c.label) + "\"} " + std::to_string(c.value) + "\n";
    return out + store_prometheus();
}

} // namespace tolvane::host
