/*
 * queue_json.h - the queue's jobs as JSON, as `tolvane queue --json` prints
 * them and the web console's queue pages show them.
 */
#ifndef TV_SYSTEM_HOST_QUEUE_QUEUE_JSON_H
#define TV_SYSTEM_HOST_QUEUE_QUEUE_JSON_H

#include <string>
#include <vector>

#include "system/host/store/records.h"

namespace tolvane::host {

/* RECIPIENT_STATE_NAMES - a recipient's state for people, by RCPT_* & 3. */
extern const char *const RECIPIENT_STATE_NAMES[4];
/* queue_json_text - the jobs as an array of job objects. */
std::string queue_json_text(const std::vector<StoreJob> &jobs);
/* last_note - the newest note of a recipient (0: of the job). */
std::string last_note(const StoreJob &job, int64_t recipient);
/* shown_servers - the server fields that hold an address. */
std::vector<std::string> shown_servers(const StoreRecipient &recipient);

} // namespace tolvane::host

#endif
