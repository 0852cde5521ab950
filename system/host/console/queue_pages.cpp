/*
 * queue_pages.cpp - the console's queue routes (queue_pages.h): the queue page
 * of a view with the actions' form, one job's details, the action a person
 * sends from either page, and the same for programs as JSON. Every action goes
 * to the running host's control request queue-admin (control/admin_requests),
 * the one that `tolvane queue ACTION`'s rules and log lines come from, named
 * with the browser session or program that asked; a job in delivery is waited
 * for there and refused clearly when its delivery does not end in time. A
 * person's action is answered with a redirect to the queue page that shows
 * what it did (kept for the session that asked), so a reload does not send
 * the action again.
 *
 * Serves the console (http.cpp adds these routes) and the benchmarks (the
 * queue page). Talks to the queue store (the page's selection), pages.cpp
 * (the HTML), queue_json and the running host's control requests.
 */
#include "system/host/console/queue_pages.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "system/host/console/http.h"
#include "system/host/console/pages.h"
#include "system/host/console/queue_summary.h"
#include "system/host/control/dispatch.h"
#include "system/host/queue/admin.h"
#include "system/host/queue/queue_json.h"
#include "system/host/store/job_query.h"
#include "system/host/store/queue_store.h"
#include "system/host/store/stored_subject.h"

namespace tolvane::host {

namespace {

using json = nlohmann::json;

constexpr size_t QUEUE_FIELD_MAX = 255;
constexpr int64_t QUEUE_PAGE_MAX = 1000000;
constexpr size_t ACTION_BODY_MAX = 65536;
/* The bytes of a job's header block read for its Subject. */
constexpr size_t SUBJECT_HEADERS_READ = 16384;

constexpr size_t OUTCOMES_KEPT = 64; /* actions' outcomes waiting to be shown */

const char *const HTML = "text/html; charset=utf-8";

/* An action's outcome, for the page its redirect shows to the session that asked. */
struct KeptOutcome {
    std::string session;
    QueueOutcome outcome;
};
std::mutex g_outcomes_mutex;
std::map<int64_t, KeptOutcome> g_outcomes; /* by serial; the oldest go first */
int64_t g_outcome_serial = 0;

// keep_outcome - the outcome kept for session; its serial.
int64_t keep_outcome(const std::string &session, const QueueOutcome &outcome)
{
    std::lock_guard<std::mutex> guard(g_outcomes_mutex);
    while (g_outcomes.size() >= OUTCOMES_KEPT)
        g_outcomes.erase(g_outcomes.begin());
    g_outcomes[++g_outcome_serial] = {session, outcome};
    return g_outcome_serial;
}

// kept_outcome - the outcome of serial when session asked for it, else none.
QueueOutcome kept_outcome(const std::string &session, const std::string &serial)
{
    std::lock_guard<std::mutex> guard(g_outcomes_mutex);
    auto it = g_outcomes.find(std::strtoll(serial.c_str(), nullptr, 10));
    if (it == g_outcomes.end() || it->second.session != session)
        return {};
    return it->second.outcome;
}
const char *const JSON = "application/json";

// view_of - the view a request names: state, domain, search (q) and page.
QueueView view_of(const ConsoleCall &call)
{
    QueueView view;
    view.state = call.http.param("state");
    view.domain = call.http.param("domain").substr(0, QUEUE_FIELD_MAX);
    view.search = call.http.param("q").substr(0, QUEUE_FIELD_MAX);
    view.sort = call.http.param("sort").substr(0, QUEUE_FIELD_MAX);
    view.descending = call.http.param("dir") == "desc";
    view.page = std::max(1L, std::strtol(call.http.param("page").c_str(), nullptr, 10));
    view.page = std::min<int64_t>(view.page, QUEUE_PAGE_MAX);
    view.csrf = call.csrf;
    return view;
}

// ask - a control request of the running host for this caller; its reply
// (an object with "ok").
json ask(json request, const ConsoleCall &call)
{
    request["requester"] = console_requester(call);
    json reply =
        json::parse(control_dispatch(request.dump(-1, ' ', false, json::error_handler_t::replace)),
                    nullptr, false);
    if (!reply.is_object())
        return {{"ok", false}, {"error", "the host gave no answer"}};
    return reply;
}

void send(HttpResponse &response, int status, const std::string &body, const char *type)
{
    response.status = status;
    response.body = body;
    response.content_type = type;
}

// queue_page - GET /queue?state=&domain=&q=&page=: one page of the jobs that match.
void queue_page(const ConsoleCall &call, HttpResponse &response)
{
    int status = 200;
    QueueOutcome outcome = kept_outcome(call.session, call.http.param("done"));
    std::string page = console_queue_page(view_of(call), outcome, &status);
    send(response, outcome.error.empty() ? status : 400, page, HTML);
}

// queue_address - the queue page of view, with the outcome serial done.
std::string queue_address(const QueueView &view, int64_t done)
{
    std::string out = "/queue?page=" + std::to_string(view.page);
    for (const auto &[name, value] : {std::pair{"state", view.state},
                                      {"domain", view.domain},
                                      {"q", view.search},
                                      {"sort", view.sort},
                                      {"dir", std::string(view.descending ? "desc" : "")}})
        if (!value.empty())
            out += std::string("&") + name + "=" + url_encode(value);
    return out + "&done=" + std::to_string(done);
}

// act_from_page - POST /queue/act: do is "ACTION ID" (a job's button) or
// "ACTION" for the jobs checked (the fields id); a browser is sent on (303) to
// the queue page that shows what the action did.
void act_from_page(const ConsoleCall &call, HttpResponse &response)
{
    QueueOutcome outcome;
    std::string what = call.http.param("do");
    size_t blank = what.find(' ');
    outcome.action = what.substr(0, blank);
    std::vector<std::string> ids = blank == std::string::npos
                                       ? call.http.params("id")
                                       : std::vector<std::string>{what.substr(blank + 1)};
    if (outcome.action.empty()) {
        outcome.action = "action";
        outcome.error = "no action was asked for";
    } else if (ids.empty()) {
        outcome.error = "no job was checked";
    } else {
        json reply = ask({{"cmd", "queue-admin"}, {"action", outcome.action}, {"ids", ids}}, call);
        queue_summary_forget(); /* the page it leads to counts what the action did */
        if (reply.value("ok", false))
            outcome.results = reply.value("results", json::array());
        else
            outcome.error = reply.value("error", "the host refused the action");
    }
    if (call.bearer) { /* a program without a browser: the page at once */
        send(response, outcome.error.empty() ? 200 : 400,
             console_queue_page(view_of(call), outcome), HTML);
        return;
    }
    response.status = 303;
    response.headers.emplace_back(
        "Location", queue_address(view_of(call), keep_outcome(call.session, outcome)));
    response.body.clear();
}

// show - the queue-show reply for the request's field id; *status 200, 400
// (not an identifier) or 404 (no such job).
json show(const ConsoleCall &call, int *status)
{
    std::string id = call.http.param("id");
    int64_t number = 0;
    if (!parse_job_id(id, &number)) {
        *status = 400;
        return {{"ok", false}, {"error", "\"id\" is a job identifier"}};
    }
    json reply = ask({{"cmd", "queue-show"}, {"id", id}}, call);
    *status = reply.value("ok", false) ? 200 : 404;
    return reply;
}

// job_page - GET /queue/job?id=ID: what `tolvane queue show ID` shows.
void job_page(const ConsoleCall &call, HttpResponse &response)
{
    int status = 0;
    json reply = show(call, &status);
    send(response, status, console_page_job(reply.value("job", json()), call.csrf), HTML);
}

// job_api - GET /api/queue/job?id=ID: the reply of queue-show.
void job_api(const ConsoleCall &call, HttpResponse &response)
{
    int status = 0;
    json reply = show(call, &status);
    send(response, status, reply.dump(-1, ' ', false, json::error_handler_t::replace), JSON);
}

// admin_api - POST /api/queue/admin: a queue-admin request (without "cmd") as
// JSON; its reply, 400 when it was refused.
void admin_api(const ConsoleCall &call, HttpResponse &response)
{
    json request = json::parse(call.http.body, nullptr, false);
    json reply;
    if (!request.is_object()) {
        reply = {{"ok", false}, {"error", "the request is a JSON object"}};
    } else {
        request["cmd"] = "queue-admin";
        reply = ask(request, call);
    }
    send(response, reply.value("ok", false) ? 200 : 400,
         reply.dump(-1, ' ', false, json::error_handler_t::replace), JSON);
}

void add(const char *method, const char *path, RouteAccess access, RouteHandler handler)
{
    console_add_route(method, path, access, std::move(handler), ACTION_BODY_MAX);
}

} // namespace

std::string console_requester(const ConsoleCall &call)
{
    std::string from = call.http.peer.empty() ? "" : " from " + call.http.peer;
    if (call.bearer)
        return "a program with the console's token" + from;
    return "the web console, session " + std::to_string(call.session_number) + from;
}

/* refused_view - the page that says why a view cannot be shown. */
static std::string refused_view(QueueView view, const std::string &what, const std::string &why,
                                int *status)
{
    QueueOutcome refused;
    refused.action = what;
    refused.error = why;
    view.state.clear();
    view.sort.clear();
    view.descending = false;
    if (status)
        *status = 400;
    return console_page_queue(json::array(), view, refused);
}

/* table_rows - the jobs of a page as `tolvane queue --json` gives them, each
 * with its state in the table, its Subject (read from the message) and its
 * newest note. */
static json table_rows(const std::vector<StoreJob> &jobs)
{
    json rows = json::parse(queue_json_text(jobs), nullptr, false);
    if (!rows.is_array() || rows.size() != jobs.size())
        return json();
    for (size_t i = 0; i < jobs.size(); i++) {
        std::string headers;
        queue_store().read_headers(jobs[i], SUBJECT_HEADERS_READ, &headers);
        rows[i]["subject"] = stored_subject(headers);
        rows[i]["table_state"] = job_state_name(job_state_of(jobs[i]));
        rows[i]["last_note"] = jobs[i].notes.empty() ? "" : jobs[i].notes.back().text;
    }
    return rows;
}

std::string console_queue_page(QueueView view, const QueueOutcome &outcome, int *status)
{
    JobQuery query;
    if (view.state == "pending" || view.state == "deferred" || view.state == "new") {
        query.recipient_state = RCPT_PENDING;
        query.recipient_tried = view.state == "pending" ? -1 : view.state == "deferred" ? 1 : 0;
    } else if (view.state == "delivered")
        query.recipient_state = RCPT_DELIVERED;
    else if (view.state == "failed")
        query.recipient_state = RCPT_FAILED;
    else if (view.state == "held")
        query.held = 1;
    else if (!view.state.empty())
        return refused_view(view, "state",
                            "there is no state '" + view.state.substr(0, QUEUE_FIELD_MAX) +
                                "': choose pending, deferred, new, delivered, failed or held",
                            status);
    const QueueColumn *column = queue_column(view.sort.empty() ? "id" : view.sort);
    if (!column)
        return refused_view(view, "sort",
                            "there is no column '" + view.sort +
                                "' to sort by: choose id, sender, rcpt, subject, size, age, "
                                "state or error",
                            status);
    query.order = column->order;
    query.descending = view.descending;
    query.recipient_domain = view.domain;
    query.search = view.search;
    query.limit = static_cast<size_t>(view.per_page);
    query.with_notes = true;
    JobPage page;
    QueueOutcome shown = outcome;
    std::shared_ptr<const QueueSummary> summary = queue_summary();
    for (int tries = 0; tries < 2; tries++) {
        query.offset = static_cast<size_t>((view.page - 1) * view.per_page);
        if (!queue_store().select_jobs(query, &page))
            return console_page_queue(json(), view, outcome);
        int64_t pages = (page.total + view.per_page - 1) / view.per_page;
        if (page.total == 0 || view.page <= pages)
            break;
        /* beyond the end: the last page, and a word that says so */
        if (shown.action.empty()) {
            shown.action = "page " + std::to_string(view.page);
            shown.error = "there are only " + std::to_string(pages) +
                          (pages == 1 ? " page" : " pages") + "; this is the last";
        }
        view.page = pages;
    }
    view.total = page.total;
    return console_page_queue(table_rows(page.jobs), view, shown, summary.get());
}

void queue_routes()
{
    add("GET", "/queue", RouteAccess::read, queue_page);
    add("GET", "/queue/job", RouteAccess::read, job_page);
    add("POST", "/queue/act", RouteAccess::change, act_from_page);
    add("GET", "/queue.js", RouteAccess::read, [](const ConsoleCall &, HttpResponse &r) {
        send(r, 200, kQueueScript, "text/javascript; charset=utf-8");
    });
    add("GET", "/api/queue", RouteAccess::read, [](const ConsoleCall &, HttpResponse &r) {
        std::vector<StoreJob> jobs;
        send(r, 200, queue_store().list_jobs(&jobs) ? queue_json_text(jobs) : "null", JSON);
    });
    add("GET", "/api/queue/job", RouteAccess::read, job_api);
    add("POST", "/api/queue/admin", RouteAccess::change, admin_api);
}

const char *const kQueueScript =
    R"JS(// queue.js - the queue pages' help for a person: a check box that checks
// every job of the page, and a question before jobs are deleted or bounced.
// The pages work without it.
'use strict';

const form = document.getElementById('jobs');
const all = document.getElementById('check-all');
const boxes = () => form.querySelectorAll('input[type="checkbox"][name="id"]');

if (form && all) {
  all.hidden = false;
  all.title = 'Check every job of this page';
  all.addEventListener('change', () => {
    for (const box of boxes()) box.checked = all.checked;
  });
}

if (form) {
  form.addEventListener('submit', (event) => {
    const button = event.submitter;
    const action = button ? button.dataset.action : '';
    if (action !== 'delete' && action !== 'bounce') return;
    const one = button.value.includes(' ');
    const count = one ? 1 : Array.from(boxes()).filter((b) => b.checked).length;
    if (count === 0) return; // the console says that nothing was checked
    const what = one ? 'job ' + button.value.split(' ')[1] : count + (count === 1 ? ' job' : ' jobs');
    const text = action === 'delete'
      ? 'Delete ' + what + '? The sender is not told.'
      : 'Bounce ' + what + '? The sender gets a non-delivery report.';
    if (!window.confirm(text)) event.preventDefault();
  });
}
)JS";

} // namespace tolvane::host
