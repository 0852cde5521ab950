/*
 * queue_shape.h - where the queue is stuck: the recipients not yet final,
 * per recipient domain, by how long their message has waited (buckets from
 * 0, 5, 10, 20, 40, 80 and 160 minutes on), the domains with most first;
 * beside them, when a running host tells it, each domain's concurrency (its
 * deliveries now, its current limit, and whether throttling lowered it).
 *
 * Serves `tolvane queue shape` and the web console's queue page.
 */
#ifndef TV_SYSTEM_HOST_QUEUE_QUEUE_SHAPE_H
#define TV_SYSTEM_HOST_QUEUE_QUEUE_SHAPE_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "system/host/jobs/destinations.h"
#include "system/host/store/records.h"

namespace tolvane::host {

/* The lower bounds of the age buckets, in minutes. */
inline constexpr std::array<int, 7> SHAPE_BUCKET_MINUTES = {0, 5, 10, 20, 40, 80, 160};

struct ShapeRow {
    std::string domain; /* lower case; "TOTAL" for the sum row */
    int64_t total = 0;
    std::array<int64_t, SHAPE_BUCKET_MINUTES.size()> buckets = {};
    /* the domain's concurrency in the running host (the total row: the sum
     * of the deliveries, limit 0); none without a running host */
    bool has_destination = false;
    DestinationRow destination;
};

/* queue_shape - the rows of the pending recipients of jobs at now: the total
 * row first, then the domains by their totals (largest first, then by name). */
std::vector<ShapeRow> queue_shape(const std::vector<StoreJob> &jobs, int64_t now);
/* shape_ages - the buckets' lower bounds in seconds, for the store's tally. */
std::vector<int64_t> shape_ages();
/* queue_shape - the same rows from the store's tally (tally_queue with
 * shape_ages()); domains without a pending recipient have no row. */
std::vector<ShapeRow> queue_shape(const QueueTally &tally);
/* shape_add_destinations - each domain's concurrency beside its row; a
 * destination with deliveries but no pending recipient gets a row of its own
 * (after the others). */
void shape_add_destinations(std::vector<ShapeRow> *rows,
                            const std::vector<DestinationRow> &destinations);
/* shape_domains - the domains of the rows (not the total row). */
std::vector<std::string> shape_domains(const std::vector<ShapeRow> &rows);
/* queue_shape_text - the rows as a table: domain, total, one column per
 * bucket; with destinations, then the deliveries now and the current limit,
 * "throttled (of N)" where throttling lowered it below the configured N. */
std::string queue_shape_text(const std::vector<ShapeRow> &rows);

} // namespace tolvane::host

#endif
