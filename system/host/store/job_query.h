/*
 * job_query.h - the WHERE clause of a selection of jobs (JobQuery) in the SQL
 * of either backend of the queue store, with its values in the order they are
 * bound: no text of the query ever becomes SQL; and its ORDER BY. Texts compare without regard
 * to case in both; LIKE's own wildcards in a text match only themselves.
 */
#ifndef TV_SYSTEM_HOST_STORE_JOB_QUERY_H
#define TV_SYSTEM_HOST_STORE_JOB_QUERY_H

#include <cstdint>
#include <string>
#include <vector>

#include "system/host/store/records.h"

namespace tolvane::host {

/* The SQL the clause is written in: SQLite's "?" and case-blind LIKE, or
 * PostgreSQL's "$n" and ILIKE. The table of jobs is named jobs in both. */
enum class SqlDialect { Sqlite, Postgres };

/* One value of the clause: a text or a number. */
struct QueryValue {
    bool is_text = false;
    std::string text;
    int64_t number = 0;
};

struct QueryWhere {
    std::string sql; /* " WHERE ..." */
    std::vector<QueryValue> values;
    /* placeholder - the marker of the next value in the dialect. */
    std::string placeholder(SqlDialect dialect) const;
};

/* job_query_where - the clause of a query and its values. */
QueryWhere job_query_where(const JobQuery &query, SqlDialect dialect);
/* job_query_order - the " ORDER BY ..." of a query's order (subject_column:
 * the jobs table has the subject column; without it that order is by id). */
std::string job_query_order(const JobQuery &query, SqlDialect dialect, bool subject_column);
/* job_state_of - a job's JobTableState, by the rule JOB_ORDER_STATE sorts by. */
int job_state_of(const StoreJob &job);
/* job_state_name - the word for a JobTableState. */
const char *job_state_name(int state);
/* domain_sql - the SQL of the domain of the address in column as the
 * hand-out of jobs names it (destinations.h: after the last '@', without a
 * trailing '.' or '>', lower case; '' without one). */
std::string domain_sql(const std::string &column, SqlDialect dialect);
/* tally_columns - the SELECT list of tally_queue's count per domain over
 * rows with d, state, attempts, reported and created: the fresh, deferred,
 * failed (unreported) and settled recipients, then the pending ones of each
 * of the ages' buckets at the time each marker holds (bucket i: created at or
 * before now-ages[i] and after now-ages[i+1]); *arrivals gets the times to
 * bind in their order (the backend turns them into its clock). */
std::string tally_columns(const std::vector<int64_t> &ages, int64_t now, SqlDialect dialect,
                          std::vector<int64_t> *arrivals);
/* like_pattern - before, text with LIKE's wildcards and '\' escaped by '\'
 * (for ESCAPE '\'), after: "%@" + domain + "" matches an address in domain. */
std::string like_pattern(const std::string &before, const std::string &text,
                         const std::string &after);

} // namespace tolvane::host

#endif
