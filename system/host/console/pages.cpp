/*
 * pages.cpp - the console's pages: server-rendered HTML without
 * scripts or outside assets, each page refreshing itself every few seconds; and
 * the status page's data as JSON.
 *
 * Serves http.cpp. Every text that comes from the module, the queue or
 * a message goes through html_escape before it reaches a page. The queue and
 * statistics pages are drawn from the same JSON that `tolvane queue --json`
 * and `tolvane stats --json` print; input that does not parse gives a page
 * that says so. The functions never fail: they give the page.
 */
#include "system/host/console/pages.h"

#include <nlohmann/json.hpp>

#include "system/host/console/access.h"
#include "system/host/util/clock.h"

namespace tolvane::host {

static const int REFRESH_SECONDS = 5;

/* html_escape - the five characters that HTML gives a meaning. */
std::string html_escape(const std::string &text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

/* text_of - a JSON value as text for a page ("" for null). */
static std::string text_of(const nlohmann::json &value)
{
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_null())
        return "";
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

/* time_of - a time in seconds as local time ("-" for 0). */
static std::string time_of(const nlohmann::json &value)
{
    return format_local_time(value.is_number() ? value.get<int64_t>() : 0);
}

static const char *const STYLE =
    "body{font-family:sans-serif;margin:1em 2em;color:#222}"
    "nav a{margin-right:1em}"
    "table{border-collapse:collapse;margin:.5em 0}"
    "td,th{border:1px solid #bbb;padding:.2em .5em;text-align:left;vertical-align:top}"
    ".history{font-family:monospace;white-space:pre-wrap;border:1px solid #bbb;"
    "padding:.3em;max-height:30em;overflow:auto}"
    ".history hr{border:0;border-top:1px solid #c0c0c0}"
    ".item{margin:.3em 0}.status{font-weight:bold}"
    "form{display:inline}button{margin-right:.5em}"
    ".note{border:1px solid #c99;background:#fff4f4;padding:.3em .6em;margin:.3em 0}";

/* page - a whole page around body. */
static std::string page(const std::string &title, const std::string &body, bool refresh)
{
    std::string out = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">";
    if (refresh)
        out += "<meta http-equiv=\"refresh\" content=\"" + std::to_string(REFRESH_SECONDS) + "\">";
    out += "<title>" + html_escape(title) + "</title><style>" + STYLE + "</style></head><body>\n";
    out += "<nav><a href=\"/\">Status</a><a href=\"/queue\">Queue</a><a href=\"/stats\">"
           "Statistics</a><a href=\"/messages\">Messages</a><a href=\"/metrics\">Metrics</a>"
           "</nav>\n";
    out += body;
    out += "</body></html>\n";
    return out;
}

/* state_line - the module's online and paused state. */
static std::string state_line(const ConsoleState &state)
{
    if (!state.known)
        return "<p id=\"module-state\">The module does not answer.</p>\n";
    return std::string("<p id=\"module-state\">Module: ") + (state.online ? "online" : "offline") +
           ", " + (state.paused ? "paused" : "not paused") + "</p>\n";
}

/* click_form - a button that posts a click on item id. */
static std::string click_form(const ConsoleItem &item, const std::string &label)
{
    std::string id = std::to_string(item.id);
    return "<form method=\"post\" action=\"/click\"><input type=\"hidden\" name=\"id\" value=\"" +
           id + "\"><button type=\"submit\" id=\"item-" + id + "\"" +
           (item.enabled ? "" : " disabled") + ">" + label + "</button></form>";
}

/* render_rows - a list control's rows. */
static std::string render_rows(const ConsoleItem &item)
{
    std::string out;
    std::string id = std::to_string(item.id);
    if (item.id == CONSOLE_CONNECTION_LIST) {
        if (item.rows.empty())
            return "<p class=\"item\" id=\"item-" + id + "\">No connections.</p>\n";
        out = "<table class=\"item\" id=\"item-" + id +
              "\"><tr><th>Server</th><th>Progress</th></tr>\n";
        for (const ConsoleRow &row : item.rows)
            out += "<tr><td>" + html_escape(row.server) + "</td><td>" + html_escape(row.text) +
                   "</td></tr>\n";
        return out + "</table>\n";
    }
    out = "<div class=\"history\" id=\"item-" + id + "\">";
    for (const ConsoleRow &row : item.rows)
        out += row.separator ? "<hr>" : html_escape(row.text) + "\n";
    return out + "</div>\n";
}

/* render_item - one item of the window. */
static std::string render_item(const ConsoleItem &item)
{
    std::string id = std::to_string(item.id);
    std::string text = html_escape(item.text);
    switch (item.kind) {
    case WR_ITEM_GROUPBOX:
        return "<h2>" + text + "</h2>\n";
    case WR_ITEM_CHECKBOX:
        return "<div class=\"item\">" +
               click_form(item, (item.checked ? "&#9745; " : "&#9744; ") + text) +
               (item.checked ? " <span class=\"checked\">(checked)</span>" : "") + "</div>\n";
    case WR_ITEM_RADIO:
        return "<div class=\"item\">" +
               click_form(item, (item.checked ? "&#9673; " : "&#9675; ") + text) + "</div>\n";
    case WR_ITEM_BUTTON:
        return "<div class=\"item\">" + click_form(item, text) + "</div>\n";
    case WR_ITEM_EDIT:
        return "<div class=\"item\"><input readonly id=\"item-" + id + "\" value=\"" + text +
               "\"></div>\n";
    case WR_ITEM_LIST:
        return render_rows(item);
    default:
        if (item.id == 0xffff)
            return "<div class=\"item\">" + text + "</div>\n";
        return "<div class=\"item\"><span id=\"item-" + id + "\">" + text + "</span></div>\n";
    }
}

/* note_kind - the words for a note. */
static std::string note_html(const ConsoleNote &note)
{
    std::string when = html_escape(format_local_time(note.time));
    if (note.kind == NOTE_BEEP) {
        char type[16];
        snprintf(type, sizeof type, "0x%x", (unsigned)note.flags);
        return "<div class=\"note\">" + when + ": the module beeped (" + type + ")</div>\n";
    }
    const char *icon = (note.flags & 0xf0) == WR_MB_ICONSTOP   ? "Stop: "
                       : (note.flags & 0xf0) == WR_MB_ICONINFO ? "Information: "
                                                               : "";
    return "<div class=\"note\">" + when + ": " + icon + "<b>" + html_escape(note.caption) +
           "</b>: " + html_escape(note.text) + "</div>\n";
}

/* help_html - the note for help topics asked for. */
static std::string help_html(const std::vector<ConsoleNote> &help)
{
    if (help.empty())
        return "";
    std::string out = "<h2>Help</h2>\n";
    for (const ConsoleNote &h : help)
        out += "<div class=\"note\">" + html_escape(format_local_time(h.time)) +
               ": help was asked for the topic <b>" + html_escape(h.text) +
               "</b>. The settings are described in the comments of TOLVANE.INI and by "
               "<code>tolvane help config</code>.</div>\n";
    return out;
}

/* notes_html - message boxes and beeps, most recent first, at most max. */
static std::string notes_html(const std::vector<ConsoleNote> &notes, size_t max)
{
    std::string out = "<h2>Messages</h2>\n";
    if (notes.empty())
        return out + "<p>The module has shown no message.</p>\n";
    for (size_t i = 0; i < notes.size() && i < max; i++)
        out += note_html(notes[i]);
    if (notes.size() > max)
        out += "<p><a href=\"/messages\">All messages</a></p>\n";
    return out;
}

/* console_page_status - the module's status window, its state and its messages. */
std::string console_page_status(const ConsoleWindowView *view, const ConsoleState &state,
                                const std::vector<ConsoleNote> &notes,
                                const std::vector<ConsoleNote> &help)
{
    std::string title = view && !view->caption.empty() ? view->caption : "Tolvane";
    std::string body = "<h1>" + html_escape(title) + "</h1>\n" + state_line(state);
    if (!view)
        body += "<p>The module has no status window.</p>\n";
    else
        for (const ConsoleItem &item : view->items)
            body += render_item(item);
    body += notes_html(notes, 5) + help_html(help);
    return page(title, body, true);
}

/* console_page_messages - every message box and beep kept. */
std::string console_page_messages(const std::vector<ConsoleNote> &notes,
                                  const std::vector<ConsoleNote> &help)
{
    return page("Messages", notes_html(notes, notes.size()) + help_html(help), true);
}

/* console_page_queue - every job with its recipients. */
std::string console_page_queue(const std::string &queue_json)
{
    nlohmann::json jobs = nlohmann::json::parse(queue_json, nullptr, false);
    std::string body = "<h1>Queue</h1>\n";
    if (!jobs.is_array())
        return page("Queue", body + "<p>The queue cannot be read.</p>\n", true);
    if (jobs.empty())
        body += "<p>The queue is empty.</p>\n";
    for (const nlohmann::json &j : jobs) {
        if (!j.is_object())
            continue;
        body += "<h2>Job " + html_escape(text_of(j.value("id", nlohmann::json()))) + "</h2>\n";
        body += "<p>From " + html_escape(text_of(j.value("sender", nlohmann::json()))) + ", " +
                html_escape(text_of(j.value("size", nlohmann::json()))) + " bytes, queued " +
                html_escape(time_of(j.value("created", nlohmann::json()))) + ", " +
                html_escape(text_of(j.value("kind", nlohmann::json())));
        if (j.value("held", false))
            body += ", held";
        int pid = j.value("delivering_pid", 0);
        if (pid > 0)
            body += ", in delivery by pid " + std::to_string(pid);
        body += "</p>\n<table><tr><th>Recipient</th><th>State</th><th>Attempts</th>"
                "<th>Next try</th><th>Servers</th><th>Last diagnostic</th></tr>\n";
        for (const nlohmann::json &r : j.value("recipients", nlohmann::json::array())) {
            if (!r.is_object())
                continue;
            std::string servers;
            for (const nlohmann::json &s : r.value("servers", nlohmann::json::array()))
                servers += (servers.empty() ? "" : ", ") + text_of(s);
            body += "<tr><td>" + html_escape(text_of(r.value("address", nlohmann::json()))) +
                    "</td><td>" + html_escape(text_of(r.value("state", nlohmann::json()))) +
                    "</td><td>" + html_escape(text_of(r.value("attempts", nlohmann::json()))) +
                    "</td><td>" + html_escape(time_of(r.value("next_try", nlohmann::json()))) +
                    "</td><td>" + html_escape(servers) + "</td><td>" +
                    html_escape(text_of(r.value("last_diagnostic", nlohmann::json()))) +
                    "</td></tr>\n";
        }
        body += "</table>\n";
        for (const nlohmann::json &n : j.value("notes", nlohmann::json::array()))
            body += "<p>Job note: " + html_escape(text_of(n)) + "</p>\n";
    }
    return page("Queue", body, true);
}

/* console_page_stats - every statistics set with its counters. */
std::string console_page_stats(const std::string &stats_json)
{
    nlohmann::json sets = nlohmann::json::parse(stats_json, nullptr, false);
    std::string body = "<h1>Statistics</h1>\n";
    if (!sets.is_array())
        return page("Statistics", body + "<p>The statistics cannot be read.</p>\n", true);
    if (sets.empty())
        body += "<p>No statistics have been registered.</p>\n";
    for (const nlohmann::json &s : sets) {
        if (!s.is_object())
            continue;
        body += "<h2>" + html_escape(text_of(s.value("set", nlohmann::json()))) +
                "</h2>\n<table><tr><th>Id</th><th>Counter</th><th>Value</th></tr>\n";
        for (const nlohmann::json &c : s.value("counters", nlohmann::json::array())) {
            if (!c.is_object())
                continue;
            body += "<tr><td>" + html_escape(text_of(c.value("id", nlohmann::json()))) +
                    "</td><td>" + html_escape(text_of(c.value("label", nlohmann::json()))) +
                    "</td><td>" + html_escape(text_of(c.value("value", nlohmann::json()))) +
                    "</td></tr>\n";
        }
        body += "</table>\n";
    }
    return page("Statistics", body, true);
}

/* console_page_refused - what a request without the token gets. */
std::string console_page_refused()
{
    return page("Console token needed",
                "<h1>Console token needed</h1>\n<p>This console controls the mail system. Open "
                "<code>/?token=TOKEN</code> with the token from the file <code>" CONSOLE_TOKEN_FILE
                "</code> in the base directory (it changes with every start of the host), or "
                "send <code>Authorization: Bearer TOKEN</code>.</p>\n",
                false);
}

/* note_json - one note for programs. */
static nlohmann::json note_json(const ConsoleNote &n)
{
    static const char *const KINDS[] = {"", "message-box", "beep", "help"};
    return {{"kind", KINDS[n.kind >= 1 && n.kind <= 3 ? n.kind : 0]},
            {"time", n.time},
            {"caption", n.caption},
            {"text", n.text},
            {"flags", n.flags}};
}

/* console_status_json - the window's items, the module's state and the notes. */
std::string console_status_json(const ConsoleWindowView *view, const ConsoleState &state,
                                const std::vector<ConsoleNote> &notes,
                                const std::vector<ConsoleNote> &help)
{
    nlohmann::json out = {{"state", nullptr}};
    if (state.known)
        out["state"] = {{"online", state.online}, {"paused", state.paused}};
    nlohmann::json items = nlohmann::json::array();
    if (view) {
        out["caption"] = view->caption;
        for (const ConsoleItem &item : view->items) {
            nlohmann::json i = {{"id", item.id},
                                {"kind", item.kind},
                                {"text", item.text},
                                {"enabled", item.enabled != 0}};
            if (item.kind == WR_ITEM_CHECKBOX || item.kind == WR_ITEM_RADIO)
                i["checked"] = item.checked != 0;
            if (item.kind == WR_ITEM_LIST) {
                nlohmann::json rows = nlohmann::json::array();
                for (const ConsoleRow &r : item.rows) {
                    if (item.id == CONSOLE_CONNECTION_LIST)
                        rows.push_back({{"server", r.server}, {"progress", r.text}});
                    else
                        rows.push_back(r.separator ? nlohmann::json(nullptr)
                                                   : nlohmann::json(r.text));
                }
                i["rows"] = rows;
            }
            items.push_back(i);
        }
    }
    out["items"] = items;
    nlohmann::json n = nlohmann::json::array(), h = nlohmann::json::array();
    for (const ConsoleNote &note : notes)
        n.push_back(note_json(note));
    for (const ConsoleNote &note : help)
        h.push_back(note_json(note));
    out["messages"] = n;
    out["help"] = h;
    return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

} // namespace tolvane::host
