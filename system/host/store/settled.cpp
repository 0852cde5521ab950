/*
 * settled.cpp - the SQL of settled.h: when a recipient holds its job, and
 * which jobs the finishing has work on, for both backends (they share the
 * recipients table's columns job_id, state and reported).
 */
#include "system/host/store/settled.h"

namespace tolvane::host {

// sql_holds_job - pending, or failed without a report.
std::string sql_holds_job(const std::string &state, const std::string &reported)
{
    return "(" + state + "=" + SQL_PENDING + " OR (" + state + "=" + SQL_FAILED + " AND " +
           reported + "=0))";
}

// sql_needs_finish - a failure to report, or nothing pending.
std::string sql_needs_finish(const std::string &job_id)
{
    return "(EXISTS(SELECT 1 FROM recipients r WHERE r.job_id=" + job_id +
           " AND r.state=" + SQL_FAILED +
           " AND r.reported=0) OR NOT EXISTS(SELECT 1 FROM recipients r WHERE r.job_id=" + job_id +
           " AND r.state=" + SQL_PENDING + "))";
}

} // namespace tolvane::host
