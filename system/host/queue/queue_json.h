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
/* job_show_json - one job as queue_json_text gives it, with "headers" (the
 * header block) and "history" (every note, oldest first, with its time,
 * recipient address - "" for the job - and kind). */
std::string job_show_json(const StoreJob &job, const std::string &headers);
/* note_recipient - the address of the recipient a note is about ("" for the job). */
std::string note_recipient(const StoreJob &job, const StoreNote &note);
/* shown_servers - the server fields that hold an address. */
std::vector<std::string> shown_servers(const StoreRecipient &recipient);

} // namespace tolvane::host

#endif
