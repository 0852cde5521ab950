/*
 * admin.h - queue administration: hold and release a job (flag 0x200), delete
 * it (no report), bounce it now (the sender gets a report, every pending
 * recipient "deleted by the administrator"), retry it now; jobs named by their
 * identifiers or selected by recipient domain, sender, state and age. Every
 * action is written into the host's log with who asked. A job that a delivery
 * holds is never deleted or bounced under it: the job is held while the action
 * waits for the delivery's lease, within a bound, and the action refuses
 * clearly when the lease does not come.
 *
 * Serves the command line (`tolvane queue ACTION`) and the control requests of
 * the running host (the web console's buttons). Return contract: see each.
 */
#ifndef TV_SYSTEM_HOST_QUEUE_ADMIN_H
#define TV_SYSTEM_HOST_QUEUE_ADMIN_H

#include <cstdint>
#include <string>
#include <vector>

#include "system/host/store/records.h"

namespace tolvane::host {

enum class AdminAction { Hold, Release, Delete, Bounce, Retry };

/* The note every pending recipient of a bounced job gets, and so its report. */
extern const char *const kBounceNote;
/* The longest wait for a delivery's lease that an action may be given. */
inline constexpr int kAdminWaitMax = 600;

/* admin_action_named - the action of "hold", "release", "delete", "bounce" or
 * "retry"; 0 when the name is none of them. */
int admin_action_named(const std::string &name, AdminAction *action);
const char *admin_action_name(AdminAction action);

/* Which jobs an action is for: the identifiers given, or every job that the
 * conditions select (all of them must hold), or every job (all). */
struct AdminSelection {
    std::vector<std::string> ids; /* job identifiers as `tolvane queue` shows them */
    bool all = false;
    std::string domain; /* a recipient's domain (retry: only its recipients are made due) */
    std::string sender;
    std::string state;   /* one of admin_state_names() */
    int64_t min_age = 0; /* seconds in the queue, at least */
};

/* admin_state_names - the states a selection knows, for messages and help:
 * "pending, deferred, held, failed, delivering". */
const char *admin_state_names();
/* admin_selection_problem - why the selection cannot be used ("" when it can):
 * nothing selected, both identifiers and conditions, a bad identifier, state
 * or age. */
std::string admin_selection_problem(const AdminSelection &selection);
/* admin_select - the ids of the selected jobs, oldest first; 0 with *error when
 * the store fails or a named job does not exist. */
int admin_select(const AdminSelection &selection, std::vector<int64_t> *ids, std::string *error);

/* What one action did to one job. */
struct AdminOutcome {
    int64_t id = 0;
    bool done = false;
    std::string text; /* what happened, or why not */
};

/* admin_apply - the action on one job, logged with requester (who asked, in
 * words). Delete and bounce wait up to wait_seconds for a delivery's lease;
 * retry makes due the pending recipients in domain (every one when empty). */
AdminOutcome admin_apply(AdminAction action, int64_t id, const std::string &requester,
                         int wait_seconds, const std::string &domain = "");

/* admin_show - job id with its notes and the header block of its message (at
 * most 64 KiB; a note in its place when the data is missing); 0 when there is
 * no such job. */
int admin_show(int64_t id, StoreJob *job, std::string *headers);

/* parse_job_id - a job identifier ("0000002a" or "2a") into *id; 0 when bad. */
int parse_job_id(const std::string &text, int64_t *id);

} // namespace tolvane::host

#endif
