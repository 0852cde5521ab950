/*
 * statistics.h - the statistics entries of the callback table (sets, counters,
 * additions kept in memory and flushed into the queue store) and the counters
 * as `tolvane stats`, its JSON and /metrics show them.
 */
#ifndef TV_SYSTEM_HOST_SERVICES_STATISTICS_H
#define TV_SYSTEM_HOST_SERVICES_STATISTICS_H

#include <cstdint>
#include <string>

#include "platform/host_interface.h"

namespace tolvane::host {

intptr_t TV_CDECL host_stats_create_set(const char *name);
int TV_CDECL host_stats_add_counter(intptr_t set, const char *label, int32_t id, int32_t first,
                                    int32_t third, int32_t second);
int TV_CDECL host_stats_add(intptr_t set, int32_t id, int32_t amount);
/* stats_flush - write the counts added since the last flush into the store. */
int stats_flush();
/* stats_text / stats_json / stats_prometheus - the counters for `tolvane
 * stats`, `tolvane stats --json` and /metrics. */
std::string stats_text();
std::string stats_json();
std::string stats_prometheus();
/* stats_cluster_text / stats_cluster_json - the counters of every host sharing
 * the queue, then their sums (`tolvane stats --cluster`). */
std::string stats_cluster_text();
std::string stats_cluster_json();

} // namespace tolvane::host

#endif
