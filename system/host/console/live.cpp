/*
 * live.cpp - the console's live status page and its API (live.h): the page
 * shell with the session's anti-forgery value, the data it polls, the
 * actions it sends to the module's windows on the host's user-interface
 * thread, the configuration sheet opened for one session, the plots' numbers
 * and the help pages.
 *
 * Serves the console (http.cpp adds these routes). Talks to routes.cpp,
 * ui_thread.cpp, window_json.cpp, activity.cpp, notes.cpp, pages.cpp
 * (html_escape) and the running host's control requests (the module's state).
 */
#include "system/host/console/live.h"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "system/host/console/activity.h"
#include "system/host/console/notes.h"
#include "system/host/console/pages.h"
#include "system/host/console/queue_summary.h"
#include "system/host/console/routes.h"
#include "system/host/console/ui_thread.h"
#include "system/host/console/window_json.h"
#include "system/host/control/dispatch.h"
#include "system/host/jobs/destinations.h"
#include "system/host/store/queue_store.h"

namespace tolvane::host {

namespace {

using json = nlohmann::json;

// The longest view() waits for the user-interface thread. Past it the page gets "busy" and null
// windows, while the state, notes, destinations and help still go out.
constexpr int VIEW_WAIT_MS = 2000;
constexpr int ACT_WAIT_MS = 3000;
// Passed with every route that live_routes adds, the GET ones too.
constexpr size_t ACTION_BODY_MAX = 65536;
constexpr size_t DESTINATIONS_SHOWN = 20;

// Set by live_routes before it adds a route and read by configure() when a request comes; it may
// be null, and is then passed on as null.
ConfigureEntry g_configure = nullptr;

// The literals join into one string without line breaks. The class names are shared with
// console.js, which builds the elements: the .row .clip and .row .text rules, for instance, are
// what make a drawn row's texts land at the coordinates the script sets.
const char *const STYLE =
    "body{font:13px system-ui,sans-serif;margin:1em;color:#222}"
    "nav a{margin-right:1em}h1{font-size:1.2em}"
    "#bar{margin:.5em 0}#bar button{margin-right:.5em}"
    "#frame{position:relative;overflow:auto;border:1px solid #aaa;background:#f0f0f0}"
    "#status,.page{position:relative}"
    ".item{box-sizing:border-box;font-size:11px;line-height:1.2}"
    ".label{white-space:nowrap;overflow:hidden}.label.wrap{white-space:normal}"
    ".state-note{color:#a00;font-weight:bold}"
    ".modal .refusal{background:#fdd;border:1px solid #c66;padding:.4em;margin:.4em}"
    ".group{border:1px solid #bbb;border-radius:3px}"
    ".group .legend{position:relative;top:-.7em;left:.6em;background:#f0f0f0;padding:0 .2em}"
    ".list{background:#fff;border:1px solid #888;overflow-y:auto;overflow-x:hidden}"
    ".list:focus{outline:2px solid #2b579a}"
    ".row .job-link{position:absolute;right:4px;top:0;font:11px system-ui,sans-serif;"
    "background:#fff;padding:0 .3em}"
    ".row{overflow:hidden;cursor:default;font:12px monospace}"
    ".row .fill,.row .focus,.row .clip{position:absolute}"
    ".row .focus{outline:1px dotted #000;outline-offset:-1px}"
    ".row .clip{overflow:hidden;white-space:pre}"
    ".row .text{position:absolute;top:1px;white-space:pre}"
    ".header{display:flex;background:#e4e4e4;border:1px solid #888}"
    ".header span{border-right:1px solid #aaa;padding:0 .3em;overflow:hidden}"
    "input[type=text]{box-sizing:border-box;font-size:12px}"
    "#overlay{position:fixed;inset:0;background:rgba(0,0,0,.35)}"
    ".modal{position:absolute;background:#f0f0f0;border:1px solid #555;"
    "box-shadow:0 4px 18px rgba(0,0,0,.4)}"
    ".modal .title{background:#2b579a;color:#fff;padding:.3em .6em}"
    ".modal .body{padding:.5em}.modal .notice{padding:.5em;color:#a00}"
    ".tabs .tab{border:1px solid #999;border-bottom:none;background:#ddd;margin-right:2px}"
    ".tabs .tab.current{background:#f0f0f0;font-weight:bold}"
    ".buttons{text-align:right;margin-top:.5em}.buttons button{margin-left:.4em;min-width:6em}"
    "#error{background:#fdd;border:1px solid #c66;padding:.4em;margin:.4em 0}"
    "#copied{width:100%;height:6em}#plots{display:flex;flex-wrap:wrap;gap:1em;margin:1em 0}"
    ".plot-title{font-weight:bold}";

// status_shell - the page; everything in it comes from /api/view.
std::string status_shell(const ConsoleCall &call)
{
    // The ids here are a contract with console.js, which looks them up without checking that they
    // exist, so a renamed one stops the script. The script element stands last because console.js
    // reads the csrf meta element and attaches its click handlers while it loads. The csrf value
    // is the only part that differs between calls; the script sends it back in the X-Tolvane-Csrf
    // header of its POST requests.
    std::string out = "<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
                      "<meta name=\"csrf\" content=\"" +
                      html_escape(call.csrf) + "\"><title>Tolvane console</title>" + kFaviconLink +
                      "<style>" + STYLE +
                      "</style></head><body>\n"
                      "<nav><a href=\"/\">Status</a><a href=\"/queue\">Queue</a>"
                      "<a href=\"/stats\">Statistics</a><a href=\"/messages\">Messages</a>"
                      "<a href=\"/help/120\">Help</a></nav>\n"
                      "<h1 id=\"caption\">Tolvane</h1>\n"
                      "<div id=\"bar\"><button id=\"configure\">Configure</button>"
                      "<span id=\"module-state\"></span></div>\n"
                      "<div id=\"error\" hidden></div><div id=\"help\"></div>\n"
                      "<div id=\"frame\"><div id=\"status\"></div></div>\n"
                      "<div><button id=\"copy\">Copy selected history lines</button></div>\n"
                      "<textarea id=\"copied\" readonly hidden></textarea>\n"
                      "<div id=\"plots\"><div id=\"plot-outcomes\"></div>"
                      "<div id=\"plot-queue\"></div></div>\n"
                      "<table id=\"destinations\" hidden><caption>Destinations</caption><thead>"
                      "<tr><th>domain</th><th>running</th><th>limit</th><th>kept waiting</th>"
                      "<th>deferred</th><th>failed</th><th>last error</th></tr>"
                      "</thead><tbody></tbody></table>\n"
                      "<h2>Messages of the module</h2><ul id=\"notes\"></ul>\n"
                      "<div id=\"overlay\" hidden></div>\n"
                      "<script src=\"/console.js\"></script></body></html>\n";
    return out;
}

// module_state - online and paused, through the running host's control requests.
json module_state()
{
    // With false as its last argument parse() does not throw on a malformed reply but returns a
    // discarded value, which is no object and so ends in the "known": false answer below.
    json reply = json::parse(control_dispatch("{\"cmd\":\"state\",\"set\":0}"), nullptr, false);
    // Without a usable reply only "known" is set: view() then takes paused as false, and the page
    // leaves its state text blank instead of showing offline.
    if (!reply.is_object() || !reply.value("ok", false))
        return {{"known", false}};
    // Bit 0x1 is online and bit 0x40 paused: 65 (0x41) gives both, 1 gives online and running. A
    // reply without "after" counts as 0, offline and not paused.
    uint32_t bits = reply.value("after", 0u);
    return {{"known", true}, {"online", (bits & 0x1) != 0}, {"paused", (bits & 0x40) != 0}};
}

void send_json(HttpResponse &response, int status, const json &body)
{
    // The replace handler puts U+FFFD where a string holds invalid UTF-8. The default handler
    // would throw there, and one bad byte in a note or a window text would cost the whole answer.
    response.status = status;
    response.content_type = "application/json";
    response.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
}

// with_jobs - each row of the connection list that names its job gets the
// job's identifier, first recipient's domain and count of recipients, for the
// row's link to the job and its detail line.
void with_jobs(json &windows)
{
    // Null windows, or windows without a status window, are left as they are; the lookups with []
    // below would otherwise add empty entries to them.
    if (!windows.is_object() || !windows.contains("status"))
        return;
    // Only the status window's lists are looked at, not those in modal windows.
    for (json &item : windows["status"]["items"]) {
        if (item.value("kind", "") != "list" || !item.contains("rows"))
            continue;
        for (json &row : item["rows"]) {
            if (!row.contains("job"))
                continue;
            StoreJob job;
            int64_t id = row["job"].get<int64_t>();
            // Set before the job is loaded, so that the row keeps its link even when the job can't
            // be loaded or has no recipients. console.js draws the link whenever "id" is there and
            // leaves the domain out of the tooltip when it is missing.
            row["id"] = job_id_text(id);
            if (!queue_store().load_job(id, &job, false) || job.recipients.empty())
                continue;
            // The first pending recipient is preferred, and the very first one is used when none
            // is pending. With the recipients delivered, pending, pending the row shows the second
            // one's domain. front() relies on the check for an empty list above.
            const StoreRecipient *first = &job.recipients.front();
            for (const StoreRecipient &r : job.recipients)
                if (r.state == RCPT_PENDING) {
                    first = &r;
                    break;
                }
            row["domain"] = domain_of(first->address);
            // Counts all recipients, whatever their state; for 3 the tooltip says "and 2 more".
            row["recipients"] = job.recipients.size();
        }
    }
}

// destinations_json - every destination of the hand-out (runs, limits, jobs
// kept waiting) with what the queue holds for it (deferred and failed
// recipients, the newest note) from the kept count, and the domains with most
// deferred or failed recipients beside them: those with runs first, then by
// what waits; at most DESTINATIONS_SHOWN.
json destinations_json()
{
    // Keyed by domain, so that a destination of the hand-out and the tally of the same domain meet
    // in one row. The map's order by name also decides ties in the sort below.
    std::map<std::string, json> rows;
    for (const DestinationRow &d : destination_rows()) {
        rows[d.domain] = destination_row_json(d);
        // The zeros stand for a destination that has no tally in the summary, so each row has the
        // same fields for the sort and the page's table.
        rows[d.domain].update({{"deferred", 0}, {"failed", 0}, {"last_error", ""}});
    }
    // One summary serves the whole function: the shared pointer keeps it alive while the loop
    // refers into it, and the time in "counted" belongs to the same numbers as the rows.
    std::shared_ptr<const QueueSummary> summary = queue_summary();
    for (const DomainTally &t : summary->tally.domains) {
        // A domain with nothing deferred or failed gets no row of its own, but one that already
        // has a row from the hand-out goes on, so that its last note is still filled in.
        if (t.deferred == 0 && t.failed == 0 && !rows.count(t.domain))
            continue;
        // The [] lookup inserts a null value for a domain not seen yet; that null is how the next
        // test tells a new row from one made by the hand-out.
        json &row = rows[t.domain];
        if (row.is_null()) {
            DestinationRow none; /* no run, no lowered limit: only what waits */
            none.domain = t.domain;
            row = destination_row_json(none);
        }
        row["deferred"] = t.deferred;
        row["failed"] = t.failed;
        row["last_error"] = t.last_note;
    }
    // The rows are moved out of the map, since a map can't be sorted by anything but its key; its
    // values must not be used after this.
    std::vector<json> sorted;
    for (auto &entry : rows)
        sorted.push_back(std::move(entry.second));
    // value() returns the type of its default, so the 64-bit zeros keep the sum in 64 bits.
    auto waiting = [](const json &r) {
        return r.value("deferred", (int64_t)0) + r.value("failed", (int64_t)0);
    };
    // More runs come first, and what waits counts only between equal runs: a domain with 1 run and
    // nothing waiting stands before an idle one with 500 deferred. Being stable, the sort leaves
    // full ties in the map's order by name, so that rows don't change places between two
    // refreshes.
    std::stable_sort(sorted.begin(), sorted.end(), [&](const json &a, const json &b) {
        int ra = a.value("running", 0), rb = b.value("running", 0);
        return ra != rb ? ra > rb : waiting(a) > waiting(b);
    });
    // The check matters because resize() would also lengthen a shorter list, filling it with null
    // rows.
    if (sorted.size() > DESTINATIONS_SHOWN)
        sorted.resize(DESTINATIONS_SHOWN);
    json out = {{"rows", sorted}, {"counted", summary->at}};
    return out;
}

void view(const ConsoleCall &call, HttpResponse &response)
{
    json windows;
    std::string session = call.session;
    // Read before the windows, because the work for the user-interface thread below needs to know
    // whether the module is paused.
    json state = module_state();
    bool paused = state.value("paused", false);
    // Both calls run in one turn on the user-interface thread, and in this order, so that the
    // windows are described after they were told the state. A false result means that there is no
    // description to use.
    bool shown = ui_run(
        [&] {
            windows_follow_state(paused);
            windows = windows_json(session);
        },
        VIEW_WAIT_MS);
    // Done here and not inside ui_run, so that loading jobs from the queue store doesn't hold up
    // the user-interface thread.
    if (shown)
        with_jobs(windows);
    json notes = json::array(), help = json::array();
    for (const ConsoleNote &n : console_notes())
        notes.push_back({{"time", n.time}, {"caption", n.caption}, {"text", n.text}});
    // A help topic travels in the note's text field. The page links only the first topic of this
    // list and shows the first five notes, so the order of both lists matters.
    for (const ConsoleNote &h : console_help_topics())
        help.push_back({{"time", h.time}, {"topic", h.text}});
    json destinations = destinations_json();
    // The status is 200 even when busy, since console.js draws nothing from a failed answer. With
    // null windows it keeps the status window it drew last but clears the overlay of modal
    // windows.
    send_json(response, 200,
              {{"windows", shown ? windows : json()},
               {"busy", !shown},
               {"state", state},
               {"notes", notes},
               {"destinations", destinations},
               {"help", help}});
}

void answer(HttpResponse &response, const ActResult &result)
{
    // Any status below 300 counts as ok. The error and the text are added only when there is one;
    // for a refusal without an error console.js makes its own words from the status, such as
    // "refused: 409".
    json body = {{"ok", result.status < 300}, {"opened", result.opened}};
    if (!result.error.empty())
        body["error"] = result.error;
    if (!result.text.empty())
        body["text"] = result.text;
    send_json(response, result.status, body);
}

void action(const ConsoleCall &call, HttpResponse &response)
{
    // Malformed JSON becomes a discarded value, and valid JSON such as an array or a number is no
    // object either, so one check refuses both before the body reaches the windows.
    json body = json::parse(call.http.body, nullptr, false);
    if (!body.is_object()) {
        send_json(response, 400, {{"ok", false}, {"error", "the action is not JSON"}});
        return;
    }
    answer(response, windows_act_posted(body, call.session, ACT_WAIT_MS));
}

void configure(const ConsoleCall &call, HttpResponse &response)
{
    // Checked first, because both taking over and opening bind the sheet to a session, and an
    // empty name can't stand for one.
    if (call.session.empty()) {
        send_json(response, 400, {{"ok", false}, {"error", "the configuration needs a browser"}});
        return;
    }
    // Unlike in action(), a body that is no JSON object is not refused: only an object with
    // "take_over" true takes the other branch, and everything else, such as the {} that the
    // Configure button sends, asks to open the sheet.
    json body = json::parse(call.http.body, nullptr, false);
    if (body.is_object() && body.value("take_over", false)) {
        // Taking over never opens a sheet: when configure_take_over refuses, the answer is 409 and
        // the caller has to ask again without take_over.
        if (!configure_take_over(call.session)) {
            send_json(response, 409, {{"ok", false}, {"error", "the configuration is not open"}});
            return;
        }
        send_json(response, 200, {{"ok", true}});
        return;
    }
    answer(response, configure_posted(g_configure, call.session, ACT_WAIT_MS));
}

/* heartbeat - the page's worker says every few seconds that the page is open. */
void heartbeat(const ConsoleCall &call, HttpResponse &response)
{
    // The session is the whole message, so there is nothing to answer: 204 has no body, and the
    // content type is cleared to match.
    configure_heartbeat(call.session);
    response.status = 204;
    response.content_type.clear();
}

void script(const ConsoleCall &, HttpResponse &response)
{
    // The script is the same text for every session. What belongs to one session, the csrf value,
    // is in the page from status_shell instead.
    response.content_type = "text/javascript; charset=utf-8";
    response.body = kLiveScript;
}

void heartbeat_script(const ConsoleCall &, HttpResponse &response)
{
    response.content_type = "text/javascript; charset=utf-8";
    response.body = kHeartbeatScript;
}

void help(const ConsoleCall &call, HttpResponse &response)
{
    // Cuts off the six characters of the prefix: "/help/120" gives "120", and "/help/" alone gives
    // an empty topic. It relies on the route being added for that prefix, as substr() throws when
    // the path is shorter than the start asked for.
    std::string topic = call.http.path.substr(std::string("/help/").size());
    std::string page = help_page(topic);
    // An empty page is help_page's sign for an unknown topic. The answer is fixed plain text that
    // doesn't repeat the topic from the path.
    if (page.empty()) {
        response.status = 404;
        response.content_type = "text/plain; charset=utf-8";
        response.body = "there is no help on this topic\n";
        return;
    }
    response.body = page;
}

} // namespace

void live_routes(ConfigureEntry entry)
{
    // Stored before the routes are added, so that no configure request can find the old value.
    g_configure = entry;
    // Gives each route the same body limit. A path matches as a whole unless prefix is set, which
    // only /help/ does.
    auto add = [](const char *method, const char *path, RouteAccess access, RouteHandler handler,
                  bool prefix = false) {
        console_add_route(method, path, access, std::move(handler), ACTION_BODY_MAX, prefix);
    };
    add("GET", "/", RouteAccess::read,
        [](const ConsoleCall &c, HttpResponse &r) { r.body = status_shell(c); });
    add("GET", "/console.js", RouteAccess::read, script);
    add("GET", "/heartbeat.js", RouteAccess::read, heartbeat_script);
    add("GET", "/api/view", RouteAccess::read, view);
    // A read route although it renews the session's hold on the sheet: the worker sends a plain
    // GET, without the csrf header that the page adds to its POST requests.
    add("GET", "/api/heartbeat", RouteAccess::read, heartbeat);
    add("POST", "/api/act", RouteAccess::change, action);
    add("POST", "/api/configure", RouteAccess::change, configure);
    // activity_json() returns finished JSON text, so it goes into the body directly; send_json
    // would need a json value.
    add("GET", "/api/plots", RouteAccess::read, [](const ConsoleCall &, HttpResponse &r) {
        r.content_type = "application/json";
        r.body = activity_json();
    });
    add("GET", "/help/", RouteAccess::read, help, true);
}

} // namespace tolvane::host
