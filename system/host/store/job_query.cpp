/*
 * job_query.cpp - the WHERE clause of a selection of jobs for both backends
 * of the queue store (job_query.h): recipient domain, state and tries,
 * sender, a search text, the hold and the age, every value bound.
 */
#include "system/host/store/job_query.h"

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

} // namespace tolvane::host
