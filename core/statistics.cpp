/*
 * statistics.cpp - the nineteen counters the module keeps with the host.
 *
 * The module stores no counts itself: at start-up it creates a statistics set
 * named by its long name and adds the counters 4000 to 4018, each labelled by
 * the string resource of the same number and given the three 16-bit values of
 * its table entry; from then on it only adds 1 to a counter at the events that
 * count it (the delivery job and the mail transaction call count_statistic).
 *
 * Serves _tpmi_startup (stats_register) and every delivery thread
 * (count_statistic, no lock: the host's stats_add is safe from any thread).
 * Return contract: neither function reports a result; the set's handle is kept
 * in g_stats_handle. Talks to the host (stats_create_set, stats_add_counter,
 * stats_add) and the string table (load_module_string).
 */
#include "core/statistics.h"

#include <cstdint>

#include "core/host_interface.h"
#include "core/module_state.h"
#include "ui/resources.h"

namespace {

/* The three values of every counter, in the order the table holds them. */
struct CounterValues {
    int16_t first;
    int16_t second;
    int16_t third;
};

const CounterValues kCounterValues[STAT_COUNT] = {
    {0, 1, 4}, {0, 1, 4}, {0, 1, 4}, {0, 1, 4}, {0, 1, 4}, {0, 1, 4}, {0, 1, 4},
    {0, 1, 4}, {0, 1, 4}, {0, 1, 4}, {0, 1, 4}, {0, 1, 4}, {0, 1, 4}, {0, 1, 4},
    {0, 1, 4}, {0, 1, 4}, {0, 1, 4}, {0, 1, 4}, {0, 1, 4},
};

#define STAT_LABEL_SIZE 256

} // namespace

// stats_register - create the set and add the nineteen counters in order.
void stats_register(const char *long_name)
{
    if (!g_host || !g_host->stats_create_set || !g_host->stats_add_counter)
        return;
    intptr_t handle = g_host->stats_create_set(long_name ? long_name : "");
    g_stats_handle.store(handle);
    for (int i = 0; i < STAT_COUNT; i++) {
        char label[STAT_LABEL_SIZE];
        label[0] = '\0';
        load_module_string(STAT_FIRST + i, label, sizeof label);
        const CounterValues &v = kCounterValues[i];
        g_host->stats_add_counter(handle, label, STAT_FIRST + i, v.first, v.third, v.second);
    }
}

// count_statistic - add 1 to a counter.
void count_statistic(int id)
{
    if (g_host && g_host->stats_add)
        g_host->stats_add(g_stats_handle.load(), id, 1);
}
