/*
 * pages.h - the web console's server-rendered pages (HTML that works without
 * scripts; the queue pages load /queue.js for a person's comfort) and the
 * status window's data as JSON for programs. The functions never fail: they
 * give the page.
 */
#ifndef TV_SYSTEM_HOST_CONSOLE_PAGES_H
#define TV_SYSTEM_HOST_CONSOLE_PAGES_H

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "system/host/console/notes.h"
#include "system/host/console/queue_summary.h"

namespace tolvane::host {

/* The connection list of the module's status window. */
enum { CONSOLE_CONNECTION_LIST = 99 };

/* The console's icon, drawn in the page's head (no outside asset). */
extern const char *const kFaviconLink;

/* html_escape - text safe between tags and inside quoted attributes. */
std::string html_escape(const std::string &text);

struct ConsoleState {
    bool known = false;
    bool online = false;
    bool paused = false;
};

/* url_encode - a text as a field of an address (%XX for all but letters,
 * digits and -._~). */
std::string url_encode(const std::string &text);

/* The queue page's selection: its filters, the page shown and how many jobs
 * match in all. */
struct QueueView {
    std::string state; /* "", "pending", "deferred", "new", "delivered", "failed", "held" */
    std::string domain;
    std::string search;
    std::string sort;        /* a column of QUEUE_COLUMNS; "" the job's id */
    bool descending = false; /* the column's order turned round */
    int64_t page = 1;        /* from 1 */
    int64_t per_page = 50;
    int64_t total = 0;
    std::string csrf; /* the session's anti-forgery value, for the action forms */
};

/* What an administrator's action from the queue pages did: the action asked
 * for and the reply of the running host's queue-admin request (its "results":
 * one {"id", "done", "text"} per job), or why it was refused. */
struct QueueOutcome {
    std::string action; /* "" when no action was asked for */
    std::string error;
    nlohmann::json results = nlohmann::json::array();
};

/* The columns the queue table sorts by: the name in the address (sort=) and
 * the store's JobOrder. */
struct QueueColumn {
    const char *sort;
    const char *label;
    int order;
};
extern const QueueColumn QUEUE_COLUMNS[8];
/* queue_column - the column of a sort= name; null for none. */
const QueueColumn *queue_column(const std::string &sort);

/* console_page_queue / console_page_stats - from the JSON of `tolvane queue
 * --json` (here: the jobs of one page, each also with "table_state", its
 * JobTableState's word, "subject" and "last_note") and `tolvane stats
 * --json`. The queue page is a table of the jobs, sortable by each column,
 * beside the counts per state and domain and the queue's shape by age
 * (summary; null: not shown); it holds a form with the actions on each job
 * and on the jobs checked (POST /queue/act), and what the last action did
 * when outcome says. */
std::string console_page_queue(const nlohmann::json &jobs, const QueueView &view,
                               const QueueOutcome &outcome = {},
                               const QueueSummary *summary = nullptr);
/* console_page_job - one job as `tolvane queue show --json` gives it (null:
 * no such job): its envelope, recipients, history and headers, with the
 * actions on it. */
std::string console_page_job(const nlohmann::json &job, const std::string &csrf);
std::string console_page_stats(const std::string &stats_json);
std::string console_page_messages(const std::vector<ConsoleNote> &notes,
                                  const std::vector<ConsoleNote> &help);
std::string console_page_refused();
/* console_status_json - the status window (its "status" of windows_json) and
 * the module's state and notes, for programs. */
std::string console_status_json(const nlohmann::json &status_window, const ConsoleState &state,
                                const std::vector<ConsoleNote> &notes,
                                const std::vector<ConsoleNote> &help);

} // namespace tolvane::host

#endif
