/*
 * destinations.h - how many deliveries each recipient domain may have at once,
 * judged when the poller asks for a job: the host chooses what starts.
 *
 * A destination (a recipient domain, case ignored) has a configured limit
 * ([Host] DEST_CONCURRENCY, 20 unless set, or the first DEST_CONCURRENCY_FOR
 * pattern that matches) and a current limit below or at it. A run that met a
 * throttling answer there (a 421, an enhanced code 4.7.x, a text that speaks of
 * a rate) or could not connect halves the current limit (down to 1); every run
 * that delivered to it raises it by one, back up to the configured limit.
 * While a destination has as many runs as its current limit, its jobs wait in
 * the queue; when no other destination's jobs wait in the scan and its runs
 * are quick, the poller is kept waiting instead (at most ROOM_WAIT_SECONDS)
 * until one of them ends, as it waits for a free thread, so that a scan does
 * not end early and leave the rest for the next poll. And while jobs of other destinations wait in the same scan, one
 * destination takes at most half the module's delivery threads (MAXTHREADS),
 * so a destination that answers slowly or not at all cannot hold every thread;
 * alone, it may take all of them but one once its runs have been going for
 * SLOW_RUN_SECONDS, so that mail arriving for another destination finds one.
 *
 * A job counts against every domain of its due recipients from job_open to
 * job_close (or its release). When a destination refused a job and a run of it
 * ends, the queue is scanned again at once (the new-job signal), so waiting
 * mail does not wait for the next poll.
 *
 * Serves job_search.cpp (the decision), job_run.cpp (the count and the runs'
 * outcomes), the web console and `tolvane queue shape`. Thread-safe.
 */
#ifndef TV_SYSTEM_HOST_JOBS_DESTINATIONS_H
#define TV_SYSTEM_HOST_JOBS_DESTINATIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/host_interface.h"

namespace tolvane::host {

/* A destination's oldest run goes this long before it counts as slow. */
inline constexpr int64_t SLOW_RUN_SECONDS = 2;
/* The longest the poller waits for a run of a full destination to end. */
inline constexpr int ROOM_WAIT_SECONDS = 5;

/* What one run found at one destination. */
struct DestinationOutcome {
    std::string domain;
    bool delivered = false; /* at least one recipient accepted */
    bool throttled = false; /* a throttling answer, or no connection */
};

/* One destination as the console and `queue shape` show it. */
struct DestinationRow {
    std::string domain;
    int running = 0;     /* runs now */
    int limit = 0;       /* current limit */
    int configured = 0;  /* DEST_CONCURRENCY or its pattern's */
    int64_t refused = 0; /* jobs kept waiting since the process started */
};

/* domain_of - the domain of an address, lower case ("" without one). */
std::string domain_of(const std::string &address);
/* throttling_text - a reply or note that asks a sender to slow down or tells
 * that no connection was made. */
bool throttling_text(const std::string &text);

/* destination_set_threads - the module's MAXTHREADS, for the shares. */
void destination_set_threads(int max_threads);
/* destination_may_start - whether a job of domain may start now; others_waiting:
 * jobs of other destinations wait in the same scan (otherwise a full, quick
 * destination makes the caller wait for room). A refusal is counted. */
bool destination_may_start(const std::string &domain, bool others_waiting);
/* destination_start - job runs for domains (each once); false, nothing counted,
 * when one of them is at its current limit. */
bool destination_start(JobHandle job, const std::vector<std::string> &domains);
/* destination_finish - the run of job ended with these outcomes (none: let go
 * unchanged). */
void destination_finish(JobHandle job, const std::vector<DestinationOutcome> &outcomes);
/* destination_rows - every destination with a run, a lowered limit or a
 * refusal, and each domain of also (lower case) as it stands, by domain. */
std::vector<DestinationRow> destination_rows(const std::vector<std::string> &also = {});
/* destination_row_json / destination_row_from_json - a row as the control
 * channel and the console carry it; missing members read as 0. */
nlohmann::json destination_row_json(const DestinationRow &row);
DestinationRow destination_row_from_json(const nlohmann::json &j);
/* destination_reset - forget everything (tests, a new run of the host). */
void destination_reset();

} // namespace tolvane::host

#endif
