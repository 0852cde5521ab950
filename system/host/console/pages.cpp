/*
 * pages.cpp - the console's server-rendered pages (queue, statistics,
 * messages, the page that asks for the token) without scripts or outside
 * assets, and the status window's data as JSON for programs; the live status
 * page itself is live.cpp.
 *
 * Serves http.cpp. Every text that comes from the module, the queue or
 * a message goes through html_escape before it reaches a page. The queue and
 * statistics pages are drawn from the same JSON that `tolvane queue --json`
 * and `tolvane stats --json` print; input that does not parse gives a page
 * that says so. The functions never fail: they give the page.
 */
#include "system/host/console/pages.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "platform/winrt.h"

#include "system/host/console/access.h"
#include "system/host/util/clock.h"

namespace tolvane::host {

static const int REFRESH_SECONDS = 5;

/* url_encode - a text as a field of an address: letters, digits and -._~ as
 * they are, everything else as %XX. */
std::string url_encode(const std::string &text)
{
    static const char *const HEX = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += (char)c;
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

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
           "Statistics</a><a href=\"/messages\">Messages</a><a href=\"/help/120\">Help</a>"
           "</nav>\n";
    out += body;
    out += "</body></html>\n";
    return out;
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
               "</b>: <a href=\"/help/" + html_escape(h.text) + "\">read it</a>.</div>\n";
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

/* console_page_messages - every message box and beep kept. */
std::string console_page_messages(const std::vector<ConsoleNote> &notes,
                                  const std::vector<ConsoleNote> &help)
{
    return page("Messages", notes_html(notes, notes.size()) + help_html(help), true);
}

/* queue_link - the queue page with the view's filters and page n. */
static std::string queue_link(const QueueView &view, int64_t n)
{
    std::string link = "/queue?page=" + std::to_string(n);
    if (!view.state.empty())
        link += "&amp;state=" + html_escape(url_encode(view.state));
    if (!view.domain.empty())
        link += "&amp;domain=" + html_escape(url_encode(view.domain));
    if (!view.search.empty())
        link += "&amp;q=" + html_escape(url_encode(view.search));
    return link;
}

/* queue_filters - the form that chooses state, domain and search. */
static std::string queue_filters(const QueueView &view)
{
    static const char *const STATES[][2] = {{"", "any state"},
                                            {"pending", "pending"},
                                            {"delivered", "delivered"},
                                            {"failed", "failed"},
                                            {"held", "held"}};
    std::string out = "<form method=\"get\" action=\"/queue\" id=\"filters\">"
                      "<label>State <select name=\"state\">";
    for (const auto &s : STATES)
        out += std::string("<option value=\"") + s[0] + "\"" +
               (view.state == s[0] ? " selected" : "") + ">" + s[1] + "</option>";
    out += "</select></label> <label>Recipient domain <input name=\"domain\" value=\"" +
           html_escape(view.domain) +
           "\"></label> <label>Sender or recipient <input name=\"q\" value=\"" +
           html_escape(view.search) + "\"></label> <button>Show</button></form>\n";
    return out;
}

/* queue_pager - where the page stands among all, with links to the others. */
static std::string queue_pager(const QueueView &view)
{
    int64_t pages = view.total == 0 ? 1 : (view.total + view.per_page - 1) / view.per_page;
    int64_t first = view.total == 0 ? 0 : (view.page - 1) * view.per_page + 1;
    int64_t last = std::min(view.total, view.page * view.per_page);
    std::string out = "<p id=\"pager\">Jobs " + std::to_string(first) + "&ndash;" +
                      std::to_string(last) + " of " + std::to_string(view.total) + ". ";
    if (view.page > 1)
        out += "<a href=\"" + queue_link(view, 1) + "\">First</a> <a rel=\"prev\" href=\"" +
               queue_link(view, view.page - 1) + "\">Previous</a> ";
    out += "Page " + std::to_string(view.page) + " of " + std::to_string(pages) + " ";
    if (view.page < pages)
        out += "<a rel=\"next\" href=\"" + queue_link(view, view.page + 1) +
               "\">Next</a> <a href=\"" + queue_link(view, pages) + "\">Last</a>";
    return out + "</p>\n";
}

/* console_page_queue - one page of the jobs the view selects, with their recipients. */
std::string console_page_queue(const std::string &queue_json, const QueueView &view)
{
    nlohmann::json jobs = nlohmann::json::parse(queue_json, nullptr, false);
    std::string body = "<h1>Queue</h1>\n" + queue_filters(view);
    if (!jobs.is_array())
        return page("Queue", body + "<p>The queue cannot be read.</p>\n", false);
    body += queue_pager(view);
    if (jobs.empty())
        body += view.total == 0 ? "<p>No job.</p>\n" : "<p>No job on this page.</p>\n";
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
    return page("Queue", body, false);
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

/* console_status_json - the status window's items, the module's state and the
 * notes. List rows are what the module drew in them: a connection row its
 * server and progress texts, a history row its text (null for a rule, which
 * draws no text). */
std::string console_status_json(const nlohmann::json &status_window, const ConsoleState &state,
                                const std::vector<ConsoleNote> &notes,
                                const std::vector<ConsoleNote> &help)
{
    nlohmann::json out = {{"state", nullptr}};
    if (state.known)
        out["state"] = {{"online", state.online}, {"paused", state.paused}};
    nlohmann::json items = nlohmann::json::array();
    if (status_window.is_object()) {
        out["caption"] = status_window.value("caption", "");
        for (const nlohmann::json &item : status_window.value("items", nlohmann::json::array())) {
            nlohmann::json i = {{"id", item.value("id", 0)},
                                {"kind", item.value("kind", "")},
                                {"text", item.value("text", "")},
                                {"enabled", item.value("enabled", true)}};
            if (item.contains("checked"))
                i["checked"] = item["checked"];
            if (item.value("kind", "") == "list") {
                nlohmann::json rows = nlohmann::json::array();
                for (const nlohmann::json &row : item.value("rows", nlohmann::json::array())) {
                    std::vector<std::string> texts;
                    for (const nlohmann::json &op : row.value("ops", nlohmann::json::array()))
                        if (op.value("k", "") == "text")
                            texts.push_back(op.value("t", ""));
                    if (i["id"] == CONSOLE_CONNECTION_LIST)
                        rows.push_back({{"server", texts.empty() ? "" : texts[0]},
                                        {"progress", texts.size() > 1 ? texts[1] : ""}});
                    else
                        rows.push_back(texts.empty() ? nlohmann::json(nullptr)
                                                     : nlohmann::json(texts[0]));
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
