/*
 * local_delivery.h - mail for this machine delivered by the host itself, never
 * handed to the delivery module (no DNS, no SMTP): a recipient at a local
 * domain (local_addresses.h) goes through the aliases (aliases.h) to the
 * mailboxes of the spool (mailbox.h) and to addresses elsewhere, which are
 * queued as a new job of the same message; with [Host] ADMIN_ADDRESS all of
 * it goes to that address instead. Besides, the checks every message gets
 * before a delivery: a recipient that is no address fails alone
 * ("5.1.3"), a message with more Received fields than HOP_LIMIT fails whole
 * ("5.4.6 too many hops").
 *
 * Serves the job runs (jobs/job_local.cpp). Return contract: a LocalResult per
 * recipient, whose status is an RCPT_STATUS_* of platform/host_interface.h;
 * nothing throws but bad_alloc.
 */
#ifndef TV_SYSTEM_HOST_LOCAL_LOCAL_DELIVERY_H
#define TV_SYSTEM_HOST_LOCAL_LOCAL_DELIVERY_H

#include <string>
#include <vector>

#include "system/host/local/local_addresses.h"

namespace tolvane::host {

/* What became of one local recipient. */
struct LocalResult {
    int status = 0;                   /* RCPT_STATUS_ACCEPTED, _FAILED or _RETRY */
    std::vector<std::string> notes;   /* for its history and a report; the first decides */
    std::vector<std::string> forward; /* addresses elsewhere, to queue as a new job */
};

/* deliver_locally - one recipient at a local domain, of a message from sender. */
LocalResult deliver_locally(const std::string &recipient, const std::string &sender,
                            const std::string &message, const HostSettings &settings,
                            const LocalNames &names);
/* received_fields - how many Received fields the header lines hold (counted
 * up to limit + 1). */
int received_fields(const std::vector<std::string> &header_lines, int limit);
/* too_many_hops_note - the note of a message past the hop limit. */
std::string too_many_hops_note(int count, int limit);

} // namespace tolvane::host

#endif
