/*
 * classic_listing.h - the queue in the layout that monitoring checks and mail
 * administrators read from mailq: per job a line of queue id (with '*' while
 * it is being delivered, '!' while held), size, arrival time and sender, then
 * each recipient not yet final, under the reason it waits in parentheses; an
 * empty line between jobs; the last line "-- N Kbytes in M Requests."; or
 * "Mail queue is empty".
 *
 * Serves mailq (and sendmail -bp), for the owner from the store and for every
 * other local user through the running host's submission socket.
 */
#ifndef TV_SYSTEM_HOST_QUEUE_CLASSIC_LISTING_H
#define TV_SYSTEM_HOST_QUEUE_CLASSIC_LISTING_H

#include <string>
#include <vector>

#include "system/host/store/records.h"

namespace tolvane::host {

/* classic_listing - the jobs (as list_jobs gives them, with their notes). */
std::string classic_listing(const std::vector<StoreJob> &jobs);

} // namespace tolvane::host

#endif
