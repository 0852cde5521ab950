/*
 * settled.h - when a job may leave the queue, said once. A recipient holds
 * its job while it is pending, or while it failed and no non-delivery report
 * covers the failure yet; a job that no recipient holds is settled and
 * leaves. The finishing has work on a job with a failure to report or with
 * nothing pending. The rule in C++ for the queue's finishing (queue/finish)
 * and in SQL for the backends' statements (the job that leaves with its run,
 * the sweep's candidates), made from the states of records.h.
 */
#ifndef TV_SYSTEM_HOST_STORE_SETTLED_H
#define TV_SYSTEM_HOST_STORE_SETTLED_H

#include <string>

#include "system/host/store/records.h"
#include "system/host/store/sql_states.h"

namespace tolvane::host {

/* recipient_pending - it still waits for delivery. */
inline bool recipient_pending(const StoreRecipient &r)
{
    return r.state == RCPT_PENDING;
}
/* failure_unreported - it failed and no report covers it yet. */
inline bool failure_unreported(const StoreRecipient &r)
{
    return r.state == RCPT_FAILED && !r.reported;
}

/* sql_holds_job - SQL true for a recipient that holds its job, given the SQL
 * of its state and of its reported mark. */
std::string sql_holds_job(const std::string &state, const std::string &reported);
/* sql_needs_finish - SQL true for a job (the SQL of its id) that the
 * finishing has work on: a failure to report, or no recipient pending. */
std::string sql_needs_finish(const std::string &job_id);

} // namespace tolvane::host

#endif
