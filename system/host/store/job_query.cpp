/*
 * job_query.cpp - the WHERE clause of a selection of jobs for both backends
 * of the queue store (job_query.h): recipient domain, state and tries,
 * sender, a search text, the hold and the age, every value bound; the
 * orders of the console's queue table, and the job state they sort by.
 */
#include "system/host/store/job_query.h"

#include <algorithm>

#include "system/host/store/settled.h"
#include "system/host/store/sql_states.h"

namespace tolvane::host {

std::string like_pattern(const std::string &before, const std::string &text,
                         const std::string &after)
{
    std::string out = before;
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + after;
}

std::string QueryWhere::placeholder(SqlDialect dialect) const
{
    if (dialect == SqlDialect::Sqlite)
        return "?";
    std::string marker = "$"; /* built in two steps: GCC 12 sees a false -Wrestrict in "$" + s */
    marker += std::to_string(values.size() + 1);
    return marker;
}

/* job_query_where - each given condition, ANDed. */
QueryWhere job_query_where(const JobQuery &query, SqlDialect dialect)
{
    QueryWhere w;
    const std::string like = dialect == SqlDialect::Sqlite ? " LIKE " : " ILIKE ";
    auto text = [&w, dialect](const std::string &v) {
        std::string marker = w.placeholder(dialect);
        w.values.push_back({true, v, 0});
        return marker;
    };
    auto number = [&w, dialect](int64_t v) {
        std::string marker = w.placeholder(dialect);
        w.values.push_back({false, "", v});
        return marker;
    };
    w.sql = dialect == SqlDialect::Sqlite ? " WHERE 1" : " WHERE true";
    std::string rcpt; /* conditions that one recipient meets */
    if (!query.recipient_domain.empty())
        rcpt += " AND r.address" + like + text(like_pattern("%@", query.recipient_domain, "")) +
                " ESCAPE '\\'";
    if (query.recipient_state >= 0)
        rcpt += " AND r.state=" + number(query.recipient_state);
    if (query.recipient_tried >= 0)
        rcpt += query.recipient_tried ? " AND r.attempts>0" : " AND r.attempts=0";
    if (!rcpt.empty())
        w.sql += " AND EXISTS(SELECT 1 FROM recipients r WHERE r.job_id=jobs.id" + rcpt + ")";
    if (!query.sender.empty())
        w.sql += " AND sender" + like + text(like_pattern("", query.sender, "")) + " ESCAPE '\\'";
    if (!query.search.empty()) {
        std::string pattern = like_pattern("%", query.search, "%");
        std::string in_sender = text(pattern);
        std::string in_rcpt = text(pattern);
        w.sql += " AND (sender" + like + in_sender +
                 " ESCAPE '\\' OR EXISTS(SELECT 1 FROM recipients s WHERE s.job_id=jobs.id AND"
                 " s.address" +
                 like + in_rcpt + " ESCAPE '\\'))";
    }
    if (query.held >= 0)
        w.sql += query.held ? " AND held<>0" : " AND held=0";
    if (query.created_before > 0)
        w.sql += " AND created<" + number(query.created_before);
    if (query.created_after > 0)
        w.sql += " AND created>" + number(query.created_after);
    return w;
}

/* The rank of one recipient in a job's state (the job takes the lowest of
 * its recipients'), in C++ and as SQL over recipients r. */
static int recipient_rank(const StoreRecipient &r)
{
    if (failure_unreported(r))
        return JOB_FAILED;
    if (recipient_pending(r))
        return r.attempts > 0 ? JOB_DEFERRED : JOB_NEW;
    return JOB_SETTLED;
}

static std::string recipient_rank_sql()
{
    return "CASE WHEN r.state=" + SQL_FAILED + " AND r.reported=0 THEN " +
           std::to_string(JOB_FAILED) + " WHEN r.state=" + SQL_PENDING + " AND r.attempts>0 THEN " +
           std::to_string(JOB_DEFERRED) + " WHEN r.state=" + SQL_PENDING + " THEN " +
           std::to_string(JOB_NEW) + " ELSE " + std::to_string(JOB_SETTLED) + " END";
}

int job_state_of(const StoreJob &job)
{
    if (job.held)
        return JOB_HELD;
    int state = JOB_SETTLED;
    for (const StoreRecipient &r : job.recipients)
        state = std::min(state, recipient_rank(r));
    return state;
}

const char *job_state_name(int state)
{
    static const char *const NAMES[] = {"held", "failed", "deferred", "new", "settled"};
    return state >= 0 && state <= JOB_SETTLED ? NAMES[state] : "?";
}

std::string domain_sql(const std::string &column, SqlDialect dialect)
{
    if (dialect == SqlDialect::Postgres)
        return "CASE WHEN position('@' in " + column + ")=0 THEN '' ELSE lower(rtrim(substring(" +
               column + " from '[^@]*$'), '.>')) END";
    /* the part after the first '@' where it holds no other (nearly every
     * address: the cheap way), else after the last: rtrim takes every
     * character but '@' off the end, which leaves the address up to its last
     * '@' */
    std::string after_first = "substr(" + column + ", instr(" + column + ", '@')+1)";
    std::string prefix = "rtrim(" + column + ", replace(" + column + ", '@', ''))";
    return "CASE WHEN instr(" + column + ", '@')=0 THEN '' WHEN instr(" + after_first +
           ", '@')=0 THEN lower(rtrim(" + after_first + ", '.>')) ELSE lower(rtrim(substr(" +
           column + ", length(" + prefix + ")+1), '.>')) END";
}

std::string tally_columns(const std::vector<int64_t> &ages, int64_t now, SqlDialect dialect,
                          std::vector<int64_t> *arrivals)
{
    const bool sqlite = dialect == SqlDialect::Sqlite;
    arrivals->clear();
    auto count = [sqlite](const std::string &condition) {
        return sqlite ? ", sum(" + condition + ")" : ", count(*) FILTER (WHERE " + condition + ")";
    };
    auto marker = [&](int64_t at) {
        arrivals->push_back(at);
        std::string marker = sqlite ? "?" : "$"; /* in two steps: GCC 12's false -Wrestrict */
        if (!sqlite)
            marker += std::to_string(arrivals->size());
        return marker;
    };
    const std::string pending = "state=" + SQL_PENDING;
    const std::string unreported = "state=" + SQL_FAILED + " AND reported=0";
    std::string out = "d"; /* appended piece by piece: GCC 12's false -Wrestrict */
    out += count(pending + " AND attempts=0");
    out += count(pending + " AND attempts>0");
    out += count(unreported);
    out += count("state<>" + SQL_PENDING + " AND NOT (" + unreported + ")");
    for (size_t i = 0; i < ages.size(); i++) {
        std::string condition = pending + " AND created<=";
        condition += marker(now - ages[i]);
        if (i + 1 < ages.size()) {
            condition += " AND created>";
            condition += marker(now - ages[i + 1]);
        }
        out += count(condition);
    }
    return out;
}

std::string job_query_order(const JobQuery &query, SqlDialect dialect, bool subject_column)
{
    const bool sqlite = dialect == SqlDialect::Sqlite;
    auto text = [sqlite](const std::string &sql) {
        return sqlite ? sql + " COLLATE NOCASE" : "lower(" + sql + ")";
    };
    std::string key;
    bool descending = query.descending;
    switch (query.order) {
    case JOB_ORDER_SENDER:
        key = text("jobs.sender");
        break;
    case JOB_ORDER_RECIPIENT:
        key = text("(SELECT r.address FROM recipients r WHERE r.job_id=jobs.id"
                   " ORDER BY r.position LIMIT 1)");
        break;
    case JOB_ORDER_SUBJECT:
        if (subject_column)
            key = text("coalesce(jobs.subject, '')");
        break;
    case JOB_ORDER_SIZE:
        key = "jobs.size";
        break;
    case JOB_ORDER_AGE: /* the youngest first */
        key = "jobs.created";
        descending = !descending;
        break;
    case JOB_ORDER_STATE:
        key = "CASE WHEN jobs.held<>0 THEN " + std::to_string(JOB_HELD) +
              " ELSE coalesce((SELECT min(" + recipient_rank_sql() +
              ") FROM recipients r WHERE r.job_id=jobs.id), " + std::to_string(JOB_SETTLED) +
              ") END";
        break;
    case JOB_ORDER_ERROR:
        key = text("coalesce((SELECT n.text FROM notes n WHERE n.job_id=jobs.id"
                   " ORDER BY n.id DESC LIMIT 1), '')");
        break;
    default:
        break;
    }
    const char *way = descending ? " DESC" : "";
    bool id_down = key.empty() ? query.newest_first != query.descending : descending;
    std::string out = " ORDER BY ";
    if (!key.empty())
        out += key + way + ", ";
    return out + (id_down ? "jobs.id DESC" : "jobs.id");
}

} // namespace tolvane::host
