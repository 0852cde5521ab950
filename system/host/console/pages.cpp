/*
 * pages.cpp - the console's server-rendered pages (the queue and one job with
 * the administrator's actions, statistics, messages, the page that asks for
 * the token) without outside assets, and the status window's data as JSON for
 * programs; the live status page itself is live.cpp. The actions are plain
 * form buttons (POST /queue/act with the session's anti-forgery value), so the
 * queue pages work without their script (/queue.js, queue_pages.cpp).
 *
 * Serves http.cpp and queue_pages.cpp. Every text that comes from the module,
 * the queue or a message goes through html_escape before it reaches a page.
 * The queue pages are drawn from the same JSON that `tolvane queue --json` and
 * `tolvane queue show --json` print, the statistics page from `tolvane stats
 * --json`'s; input that does not parse gives a page that says so. The
 * functions never fail: they give the page.
 */
#include "system/host/console/pages.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "platform/winrt.h"

#include "system/host/console/access.h"
#include "system/host/store/records.h"
#include "system/host/util/clock.h"

namespace tolvane::host {

// Interval that page() writes into the refresh tag. The message and statistics pages ask for it;
// the queue and job pages do not, since a timed reload there would interrupt someone who is
// checking jobs or filling in the filter.
static const int REFRESH_SECONDS = 5;

/* url_encode - a text as a field of an address: letters, digits and -._~ as
 * they are, everything else as %XX. */
std::string url_encode(const std::string &text)
{
    static const char *const HEX = "0123456789ABCDEF";
    std::string out;
    // The loop variable must be unsigned: a byte of 0x80 or more in a signed char would be
    // negative, which isalnum does not accept and which would index before the start of HEX. Each
    // byte is encoded by itself, so a space (0x20) becomes %20 and the UTF-8 pair C3 A9 becomes
    // %C3%A9.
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

// The icon is carried inside the link itself, so the browser makes no further request for it. The
// drawing uses single quotes because the attribute around it uses double ones, and its angle
// brackets and the colour's number sign are percent-encoded; a bare number sign would end the data
// and begin a fragment.
const char *const kFaviconLink =
    "<link rel=\"icon\" href=\"data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' "
    "viewBox='0 0 16 16'%3E%3Crect width='16' height='16' rx='3' fill='%232b579a'/%3E%3Cpath "
    "d='M3 5h10v7H3z' fill='none' stroke='white'/%3E%3Cpath d='M3 5l5 4 5-4' fill='none' "
    "stroke='white'/%3E%3C/svg%3E\">";

/* html_escape - the five characters that HTML gives a meaning. */
std::string html_escape(const std::string &text)
{
    std::string out;
    // Room for an eighth more than the input, which saves reallocations when a few characters are
    // replaced. It is no limit: the string still grows when more is needed.
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        // One pass over the input, so the ampersand of a replacement is not itself replaced.
        // Escaping the same text twice does go wrong, as the second pass would turn that ampersand
        // into text the reader sees; escape once, where the text joins the HTML. Both quote
        // characters are covered because results also go into attributes. Bytes of UTF-8 sequences
        // pass through unchanged.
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
    // Strings are returned as they are, because dump would put them in quotes. The result is raw
    // text in each case, so callers escape it.
    if (value.is_string())
        return value.get<std::string>();
    // The page functions read fields with a null JSON default, so a key that is absent arrives
    // here as null and ends up as an empty cell. That default also accepts a value of whatever
    // type; a typed default makes value() throw when the key holds an incompatible type.
    if (value.is_null())
        return "";
    // Numbers, booleans, arrays and objects in compact form. The replace handler puts the
    // replacement character in place of bytes that are not UTF-8; the default handler would throw.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

/* time_of - a time in seconds as local time ("-" for 0). */
static std::string time_of(const nlohmann::json &value)
{
    // The type is checked first because get<int64_t> throws on a string or null. Those count as 0
    // and are shown like a time that was not set.
    return format_local_time(value.is_number() ? value.get<int64_t>() : 0);
}

// The style is written into each page by page(). Its class and id names are those used by the
// functions below, and job_row builds one of them at run time: state-failed comes from the job's
// table_state. Rename a name in both places. The class hidden-label moves text off the screen but
// leaves it for screen readers.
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
    ".job{border-top:1px solid #ccc;margin-top:.8em}.actions button{margin-right:.3em}"
    ".outcome{border:1px solid #9c9;background:#f4fff4;padding:.3em .6em;margin:.3em 0}"
    "li.refused{color:#a00}pre{white-space:pre-wrap}"
    "#queue-layout{display:flex;flex-wrap:wrap;gap:1.5em;align-items:flex-start}"
    "#queue-main{flex:1 1 50em;min-width:0}#counts{flex:0 1 30em}#counts h2{font-size:1.1em}"
    "#jobs-table th a{color:inherit}.number{text-align:right}"
    "td.error{max-width:24em;overflow-wrap:anywhere;color:#822}tr.state-failed td.state{color:#a00}"
    ".hidden-label{position:absolute;left:-9999px}tr.total td{font-weight:bold}.more{color:#666}"
    ".note{border:1px solid #c99;background:#fff4f4;padding:.3em .6em;margin:.3em 0}";

/* page - a whole page around body. */
static std::string page(const std::string &title, const std::string &body, bool refresh,
                        bool queue_script = false)
{
    std::string out = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">";
    if (refresh)
        out += "<meta http-equiv=\"refresh\" content=\"" + std::to_string(REFRESH_SECONDS) + "\">";
    // The title is escaped here, so callers pass it raw; a title escaped beforehand would show its
    // entities. The body is added as it is further down and must already be finished HTML with its
    // texts escaped.
    out += "<title>" + html_escape(title) + "</title>" + kFaviconLink + "<style>" + STYLE +
           "</style></head><body>\n";
    out += "<nav><a href=\"/\">Status</a><a href=\"/queue\">Queue</a><a href=\"/stats\">"
           "Statistics</a><a href=\"/messages\">Messages</a><a href=\"/help/120\">Help</a>"
           "</nav>\n";
    out += body;
    // The script comes after the body, so the elements it works on have been parsed by the time it
    // runs.
    if (queue_script)
        out += "<script src=\"/queue.js\"></script>\n";
    out += "</body></html>\n";
    return out;
}

/* note_kind - the words for a note. */
static std::string note_html(const ConsoleNote &note)
{
    std::string when = html_escape(format_local_time(note.time));
    if (note.kind == NOTE_BEEP) {
        // Large enough for each 32-bit value: two characters of prefix, up to eight hex digits and
        // the terminator make 11. Flags of 48 print as 0x30.
        char type[16];
        snprintf(type, sizeof type, "0x%x", (unsigned)note.flags);
        return "<div class=\"note\">" + when + ": the module beeped (" + type + ")</div>\n";
    }
    // The icon is a number held in one group of four bits, so the group is masked out and compared
    // whole; testing single bits could confuse two icons. Flags outside the group, such as the
    // choice of buttons, play no part: 0x44 is compared as 0x40. Other icons, or none, get no
    // prefix.
    const char *icon = (note.flags & 0xf0) == WR_MB_ICONSTOP   ? "Stop: "
                       : (note.flags & 0xf0) == WR_MB_ICONINFO ? "Information: "
                                                               : "";
    return "<div class=\"note\">" + when + ": " + icon + "<b>" + html_escape(note.caption) +
           "</b>: " + html_escape(note.text) + "</div>\n";
}

/* help_html - the note for help topics asked for. */
static std::string help_html(const std::vector<ConsoleNote> &help)
{
    // Without topics the section is left out with its heading, unlike notes_html, which says that
    // there is no message.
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
    // The list comes most recent first, so a max below its size keeps the newest. With 12 notes
    // and a max of 5, five are drawn and the link to the full page follows. console_page_messages
    // passes the list's own size, so the link does not appear on the page it points to.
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

// The order here is the order of the columns on the page. table_head draws its cells from this
// table, but job_row writes its cells by hand in the same order, so a column added or moved here
// needs the same change there. The first word of a row is the value of sort in the address and is
// put into attributes without escaping, so keep it plain.
const QueueColumn QUEUE_COLUMNS[8] = {{"id", "Job", JOB_ORDER_ID},
                                      {"sender", "Sender", JOB_ORDER_SENDER},
                                      {"rcpt", "Recipient", JOB_ORDER_RECIPIENT},
                                      {"subject", "Subject", JOB_ORDER_SUBJECT},
                                      {"size", "Size", JOB_ORDER_SIZE},
                                      {"age", "Age", JOB_ORDER_AGE},
                                      {"state", "State", JOB_ORDER_STATE},
                                      {"error", "Last error", JOB_ORDER_ERROR}};

// Finds a column by the exact word in the address. The result points into the constant table, so
// it stays valid and must not be freed. An unknown or empty word gives null, which the caller has
// to check for.
const QueueColumn *queue_column(const std::string &sort)
{
    for (const QueueColumn &c : QUEUE_COLUMNS)
        if (sort == c.sort)
            return &c;
    return nullptr;
}

/* QueueLink - the queue page of a view with some of it changed. */
struct QueueLink {
    // Borrowed, like domain below: a QueueLink must not outlive the view or the string it points
    // to. It is meant to be filled in and handed straight to queue_link.
    const QueueView &view;
    // Defaults to the first page, because a page number of the present selection means nothing
    // once the filter or the order changes.
    int64_t page = 1;
    const char *sort = nullptr; /* null: the view's */
    bool descending = false;
    const char *state = nullptr; /* null: the view's */
    // Null keeps the view's domain, while a pointer to an empty string removes the domain filter.
    // The same holds for state, where "" stands for any state.
    const std::string *domain = nullptr;
};

/* queue_link - the address of a QueueLink, escaped for an attribute. */
static std::string queue_link(const QueueLink &l)
{
    std::string link = "/queue?page=" + std::to_string(l.page);
    std::string state = l.state ? l.state : l.view.state;
    const std::string &domain = l.domain ? *l.domain : l.view.domain;
    std::string sort = l.sort ? l.sort : l.view.sort;
    // The direction belongs to the sort column: descending is read only when sort is set as well.
    // A link that leaves sort null keeps both from the view.
    bool descending = l.sort ? l.descending : l.view.descending;
    // Fields that are empty or at their default are left out; id is the default order. For a view
    // of held jobs sorted by size, descending, a link to page 4 carries page=4, state=held,
    // sort=size and dir=desc. Values are encoded for the address first and escaped for the
    // attribute second.
    if (!state.empty())
        link += "&amp;state=" + html_escape(url_encode(state));
    if (!domain.empty())
        link += "&amp;domain=" + html_escape(url_encode(domain));
    if (!l.view.search.empty())
        link += "&amp;q=" + html_escape(url_encode(l.view.search));
    if (!sort.empty() && sort != "id")
        link += "&amp;sort=" + html_escape(url_encode(sort));
    if (descending)
        link += "&amp;dir=desc";
    return link;
}

// Short form for the pager: the same view with its filter, search and order, at page n.
static std::string queue_link(const QueueView &view, int64_t n)
{
    return queue_link(QueueLink{view, n});
}

/* The states the filter offers, by the word in the address (state=). */
static const char *const QUEUE_STATES[][2] = {{"", "any state"},
                                              {"pending", "pending"},
                                              {"deferred", "deferred (tried)"},
                                              {"new", "new (never tried)"},
                                              {"failed", "failed"},
                                              {"delivered", "delivered"},
                                              {"held", "held"}};

/* queue_filters - the form that chooses state, domain and search (the
 * order shown is kept). */
static std::string queue_filters(const QueueView &view)
{
    std::string out = "<form method=\"get\" action=\"/queue\" id=\"filters\">"
                      "<label>State <select name=\"state\">";
    // Marks the view's state as selected. A state that is not in the table marks none, and the
    // browser then shows the first entry, any state.
    for (const auto &s : QUEUE_STATES)
        out += std::string("<option value=\"") + s[0] + "\"" +
               (view.state == s[0] ? " selected" : "") + ">" + s[1] + "</option>";
    out += "</select></label> <label>Recipient domain <input name=\"domain\" value=\"" +
           html_escape(view.domain) +
           "\"></label> <label>Sender or recipient <input name=\"q\" value=\"" +
           html_escape(view.search) + "\"></label>";
    // Submitting a GET form replaces the query of its address, so the order would be lost unless
    // it is sent along as hidden fields. No page field is sent, since the number would refer to
    // the earlier selection.
    if (!view.sort.empty())
        out += "<input type=\"hidden\" name=\"sort\" value=\"" + html_escape(view.sort) + "\">";
    if (view.descending)
        out += "<input type=\"hidden\" name=\"dir\" value=\"desc\">";
    return out + " <button>Show</button></form>\n";
}

/* queue_pager - where the page stands among all, with links to the others. */
static std::string queue_pager(const QueueView &view)
{
    // Rounds up: 101 jobs at 50 a page give (101 + 49) / 50 = 3 pages. An empty queue still counts
    // as one page, so the line reads page 1 of 1. per_page must be above 0.
    int64_t pages = view.total == 0 ? 1 : (view.total + view.per_page - 1) / view.per_page;
    // Positions count from 1. On page 3 of 101 jobs at 50 a page, first is 2 * 50 + 1 = 101 and
    // last is the smaller of 101 and 150, so both are 101. With no job both are 0.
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

/* The actions of the queue pages, by the word the queue-admin request takes:
 * a button's label and the jobs it is offered for. */
enum class Offered { always, held, not_held, pending };
// Used twice: job_buttons picks the entries that fit one job, selection_buttons draws each of
// them. The action word goes into the button's value and its data-action unescaped, so it must
// hold no character that HTML gives a meaning.
static const struct {
    const char *action;
    const char *label;
    Offered offered;
} JOB_ACTIONS[] = {{"hold", "Hold", Offered::not_held},
                   {"release", "Release", Offered::held},
                   {"retry", "Retry now", Offered::pending},
                   {"delete", "Delete", Offered::always},
                   {"bounce", "Bounce", Offered::pending}};

/* has_pending - a recipient of job j still waits for delivery. */
static bool has_pending(const nlohmann::json &j)
{
    // A job without recipients yields an empty array and so false. Entries that are not objects
    // are passed over, because value() throws on them.
    for (const nlohmann::json &r : j.value("recipients", nlohmann::json::array()))
        if (r.is_object() && r.value("state", "") == "pending")
            return true;
    return false;
}

/* offered - whether an action is offered for job j. */
static bool offered(Offered when, const nlohmann::json &j)
{
    // There is no default case, so a compiler that checks enum switches can point out a value
    // added to Offered but not handled. A job without a held field counts as not held and is
    // offered Hold rather than Release.
    switch (when) {
    case Offered::always:
        return true;
    case Offered::held:
        return j.value("held", false);
    case Offered::not_held:
        return !j.value("held", false);
    case Offered::pending:
        return has_pending(j);
    }
    return false;
}

/* job_buttons - the actions offered for job j; each sends "ACTION ID" as do. */
static std::string job_buttons(const nlohmann::json &j)
{
    std::string id = html_escape(text_of(j.value("id", nlohmann::json())));
    std::string out = "<span class=\"actions\">";
    // A browser submits the value of the clicked button and of no other, so one form can serve the
    // buttons of many rows. A held job 17 with a pending recipient gets the values "release 17",
    // "retry 17", "delete 17" and "bounce 17".
    for (const auto &a : JOB_ACTIONS)
        if (offered(a.offered, j))
            out += std::string("<button name=\"do\" value=\"") + a.action + " " + id +
                   "\" data-action=\"" + a.action + "\">" + a.label + "</button>";
    return out + "</span>";
}

/* actions_form - the start of the form that sends actions to /queue/act, with
 * the session's anti-forgery value and the view to show afterwards. */
static std::string actions_form(const std::string &csrf, const QueueView *view)
{
    // The form is left open on purpose for the checkboxes and buttons that follow; the caller must
    // write the closing tag.
    std::string out = "<form method=\"post\" action=\"/queue/act\" id=\"jobs\">"
                      "<input type=\"hidden\" name=\"csrf\" value=\"" +
                      html_escape(csrf) + "\">";
    // The POST body carries just the form's fields, so the view has to travel as hidden inputs,
    // under the names that queue_link uses in the address. The job page passes null, as it has no
    // view to go back to.
    if (view) {
        out +=
            "<input type=\"hidden\" name=\"state\" value=\"" + html_escape(view->state) +
            "\"><input type=\"hidden\" name=\"domain\" value=\"" + html_escape(view->domain) +
            "\"><input type=\"hidden\" name=\"q\" value=\"" + html_escape(view->search) +
            "\"><input type=\"hidden\" name=\"sort\" value=\"" + html_escape(view->sort) +
            "\"><input type=\"hidden\" name=\"dir\" value=\"" + (view->descending ? "desc" : "") +
            "\"><input type=\"hidden\" name=\"page\" value=\"" + std::to_string(view->page) + "\">";
    }
    return out + "\n";
}

/* selection_buttons - every action for the jobs checked on the page. */
static std::string selection_buttons()
{
    // The box that checks all jobs starts hidden because it does nothing without the script.
    std::string out = "<p id=\"selection\"><label><input type=\"checkbox\" id=\"check-all\" "
                      "hidden> </label>With the checked jobs: ";
    // The value is the action alone, with no job number: the jobs come from the checked boxes
    // named id. Each action is offered because the choice of jobs is not known when the page is
    // drawn.
    for (const auto &a : JOB_ACTIONS)
        out += std::string("<button name=\"do\" value=\"") + a.action + "\" data-action=\"" +
               a.action + "\">" + a.label + "</button>";
    return out + "</p>\n";
}

/* outcome_html - what the last action did, job by job. */
static std::string outcome_html(const QueueOutcome &outcome)
{
    // An empty action means that the page is shown without one having just been carried out.
    if (outcome.action.empty())
        return "";
    std::string action = html_escape(outcome.action);
    // An error concerns the action as a whole, so it replaces the list of jobs.
    if (!outcome.error.empty())
        return "<div id=\"outcome\" class=\"note\"><b>" + action +
               "</b>: " + html_escape(outcome.error) + "</div>\n";
    size_t done = 0;
    std::string items;
    for (const nlohmann::json &r : outcome.results) {
        if (!r.is_object())
            continue;
        bool ok = r.value("done", false);
        done += ok;
        items += std::string("<li class=\"") + (ok ? "done" : "refused") + "\">" +
                 html_escape(text_of(r.value("id", nlohmann::json()))) + ": " +
                 html_escape(text_of(r.value("text", nlohmann::json()))) + "</li>";
    }
    // Counts the entries that the loop passed over as well, so an unreadable result lowers the
    // share that is done. With three results of which two are done, the line says 2 of 3 jobs and
    // the box takes the class note; the class outcome needs them all done.
    size_t asked = outcome.results.size();
    return std::string("<div id=\"outcome\" class=\"") + (done == asked ? "outcome" : "note") +
           "\"><b>" + action + "</b>: " + std::to_string(done) + " of " + std::to_string(asked) +
           (asked == 1 ? " job" : " jobs") + " done<ul>" + items + "</ul></div>\n";
}

/* recipients_html - the table of a job's recipients (last try too when asked). */
static std::string recipients_html(const nlohmann::json &j, bool with_last_try)
{
    std::string out = "<table class=\"recipients\"><tr><th>Recipient</th><th>State</th>"
                      "<th>Attempts</th>";
    // The same flag decides about the cell in each row below. The two must agree, or the cells
    // stand under the wrong headings.
    out += with_last_try ? "<th>Last try</th>" : "";
    out += "<th>Next try</th><th>Servers</th><th>Last diagnostic</th></tr>\n";
    for (const nlohmann::json &r : j.value("recipients", nlohmann::json::array())) {
        if (!r.is_object())
            continue;
        std::string servers;
        // Joins the servers with a comma and a space. The joined text is still raw and is escaped
        // once, when it goes into its cell.
        for (const nlohmann::json &s : r.value("servers", nlohmann::json::array()))
            servers += (servers.empty() ? "" : ", ") + text_of(s);
        out += "<tr><td>" + html_escape(text_of(r.value("address", nlohmann::json()))) +
               "</td><td>" + html_escape(text_of(r.value("state", nlohmann::json()))) +
               "</td><td>" + html_escape(text_of(r.value("attempts", nlohmann::json()))) + "</td>";
        if (with_last_try)
            out += "<td>" + html_escape(time_of(r.value("last_try", nlohmann::json()))) + "</td>";
        out += "<td>" + html_escape(time_of(r.value("next_try", nlohmann::json()))) + "</td><td>" +
               html_escape(servers) + "</td><td>" +
               html_escape(text_of(r.value("last_diagnostic", nlohmann::json()))) + "</td></tr>\n";
    }
    return out + "</table>\n";
}

/* delivery_text - ", in delivery by pid N" while a process holds the job. */
static std::string delivery_text(const nlohmann::json &j)
{
    // A missing field reads as 0, which stands for no delivery, as does a negative number.
    int pid = j.value("delivering_pid", 0);
    return pid > 0 ? ", in delivery by pid " + std::to_string(pid) : "";
}

/* age_text - how long ago t was, in the largest units that say it. */
static std::string age_text(int64_t seconds)
{
    // A job can seem to come from the future when the clock was set back after it was queued; its
    // age is then shown as 0 s.
    if (seconds < 0)
        seconds = 0;
    if (seconds < 60)
        return std::to_string(seconds) + " s";
    if (seconds < 3600)
        return std::to_string(seconds / 60) + " min";
    // Each step drops what is below its smaller unit: 3599 gives 59 min, 3700 gives 1 h 1 min and
    // 90000 gives 1 d 1 h.
    if (seconds < 86400)
        return std::to_string(seconds / 3600) + " h " + std::to_string(seconds % 3600 / 60) +
               " min";
    return std::to_string(seconds / 86400) + " d " + std::to_string(seconds % 86400 / 3600) + " h";
}

/* table_head - the table's head row: each column a link that sorts by it
 * (again: the other way round), the current one marked for readers too. */
static std::string table_head(const QueueView &view)
{
    // An empty sort means the default order, by id, as in queue_link, so that column carries the
    // arrow when nothing was chosen.
    std::string current = view.sort.empty() ? "id" : view.sort;
    std::string out = "<thead><tr><th><span class=\"hidden-label\">Check</span></th>";
    for (const QueueColumn &c : QUEUE_COLUMNS) {
        bool sorted = current == c.sort;
        // Only the column sorted in ascending order gets a link to descending; a second click
        // turns it back, and the other columns start ascending. Sorted by size ascending, the Size
        // link asks for descending and the Age link does not. Each link leads to page 1.
        bool next_descending = sorted && !view.descending;
        out += std::string("<th") +
               (sorted ? view.descending ? " aria-sort=\"descending\"" : " aria-sort=\"ascending\""
                       : "") +
               "><a href=\"" + queue_link(QueueLink{view, 1, c.sort, next_descending}) +
               "\" data-sort=\"" + c.sort + "\">" + c.label +
               (sorted ? view.descending ? " &darr;" : " &uarr;" : "") + "</a></th>";
    }
    return out + "<th>Actions</th></tr></thead>\n";
}

/* job_row - one job of the table. */
static std::string job_row(const nlohmann::json &j, int64_t now)
{
    // Escaped once here, then used as it is in the text, the attributes and the links of the row.
    std::string id = html_escape(text_of(j.value("id", nlohmann::json())));
    nlohmann::json rcpts = j.value("recipients", nlohmann::json::array());
    // Shows the first recipient and counts the rest: three recipients give the first address
    // followed by "and 2 more". Testing for empty first keeps rcpts[0] from reading past the end.
    std::string first = rcpts.empty() || !rcpts[0].is_object()
                            ? ""
                            : text_of(rcpts[0].value("address", nlohmann::json()));
    std::string more = rcpts.size() > 1 ? " <span class=\"more\">and " +
                                              std::to_string(rcpts.size() - 1) + " more</span>"
                                        : "";
    std::string sender = text_of(j.value("sender", nlohmann::json()));
    // The type of the default is the type that value() returns, so a plain 0 would read the time
    // into an int, which is too small for times after January 2038.
    int64_t created = j.value("created", (int64_t)0);
    std::string state = text_of(j.value("table_state", nlohmann::json()));
    // The cells follow the order of QUEUE_COLUMNS, with the checkbox before them and the actions
    // after. An empty sender is shown as a pair of angle brackets, the way mail writes it. A held
    // job whose state says something else gets both, as in "failed, held"; when the state is
    // already held, the word is not repeated.
    std::string out =
        "<tr class=\"job state-" + html_escape(state) + "\" id=\"job-" + id +
        "\"><td><input type=\"checkbox\" name=\"id\" value=\"" + id + "\" aria-label=\"Check job " +
        id + "\"></td><td><a href=\"/queue/job?id=" + id + "\" title=\"details\">" + id +
        "</a></td><td>" + html_escape(sender.empty() ? "<>" : sender) + "</td><td>" +
        html_escape(first) + more + "</td><td>" +
        html_escape(text_of(j.value("subject", nlohmann::json()))) + "</td><td class=\"number\">" +
        html_escape(text_of(j.value("size", nlohmann::json()))) + "</td><td title=\"" +
        html_escape(time_of(j.value("created", nlohmann::json()))) + "\">" +
        age_text(now - created) + "</td><td class=\"state\">" + html_escape(state) +
        (j.value("held", false) && state != "held" ? ", held" : "") + delivery_text(j) +
        "</td><td class=\"error\">" + html_escape(text_of(j.value("last_note", nlohmann::json()))) +
        "</td><td>" + job_buttons(j) + " <a href=\"/queue/job?id=" + id +
        "\">details</a></td></tr>\n";
    return out;
}

/* The rows of the counts per domain and of the shape shown at most; the
 * rest are counted in a line under them. */
static const size_t DOMAINS_SHOWN = 30;

/* count_link - a count that filters the table by state or domain. */
static std::string count_link(const QueueView &view, const char *state, const std::string *domain,
                              const std::string &label, int64_t n)
{
    // Fills in a link at page 1 that keeps the view's search text and order. The returned text
    // ends inside the cell of the number, so the caller opens the first cell and closes the
    // second.
    QueueLink l{view};
    l.state = state;
    l.domain = domain;
    return "<a href=\"" + queue_link(l) + "\">" + html_escape(label) +
           "</a></td><td class=\"number\">" + std::to_string(n);
}

/* summary_html - the counts per state and per domain, and the shape by age,
 * beside the table; each count a link that filters it. */
static std::string summary_html(const QueueView &view, const QueueSummary &summary)
{
    // The rest of the page does not depend on the counts, so a failed count costs just this
    // column.
    if (!summary.ok)
        return "<aside id=\"counts\"><p>The queue could not be counted.</p></aside>\n";
    // These sums count recipients, while jobs and held_jobs count jobs; a job with several
    // recipients adds to them more than once, so the rows of the table need not add up.
    int64_t fresh = 0, deferred = 0, failed = 0, settled = 0;
    std::vector<const DomainTally *> domains;
    for (const DomainTally &d : summary.tally.domains) {
        fresh += d.fresh;
        deferred += d.deferred;
        failed += d.failed;
        settled += d.settled;
        // Pointers spare copying the tallies for the sort. They stay valid because the summary is
        // not changed while the page is built.
        domains.push_back(&d);
    }
    // Domains with the most unfinished recipients come first; settled ones do not count. A domain
    // with 1 new and 2 deferred (3) stands after one with 5 deferred. Equal sums keep the order of
    // the tally, so rows do not change places without cause.
    std::stable_sort(
        domains.begin(), domains.end(), [](const DomainTally *a, const DomainTally *b) {
            return a->fresh + a->deferred + a->failed > b->fresh + b->deferred + b->failed;
        });
    // Its address is passed to remove the domain filter from the state links. A null pointer would
    // keep the view's domain instead.
    const std::string none;
    std::string out =
        "<aside id=\"counts\"><h2>By state</h2><table id=\"state-counts\">"
        "<tr><th>State</th><th>Count</th></tr><tr><td>" +
        count_link(view, "", &none, "jobs in all", summary.tally.jobs) + "</td></tr><tr><td>" +
        count_link(view, "held", &none, "held jobs", summary.tally.held_jobs) +
        "</td></tr><tr><td>" + count_link(view, "new", &none, "recipients never tried", fresh) +
        "</td></tr><tr><td>" +
        count_link(view, "deferred", &none, "recipients deferred", deferred) +
        "</td></tr><tr><td>" +
        count_link(view, "failed", &none, "recipients failed, report not yet sent", failed) +
        "</td></tr><tr><td>" + count_link(view, "delivered", &none, "recipients settled", settled) +
        "</td></tr></table>\n";
    out += "<h2>By recipient domain</h2><table id=\"domain-counts\"><tr><th>Domain</th>"
           "<th>New</th><th>Deferred</th><th>Failed</th><th>Last error</th></tr>\n";
    // The first number is the New count, written by count_link along with the domain. The link
    // clears the state filter, so it leads to the domain's jobs in any state. An empty domain gets
    // the label "-" so that there is something to click.
    for (size_t i = 0; i < domains.size() && i < DOMAINS_SHOWN; i++) {
        const DomainTally &d = *domains[i];
        out += "<tr><td>" +
               count_link(view, "", &d.domain, d.domain.empty() ? "-" : d.domain, d.fresh) +
               "</td><td class=\"number\">" + std::to_string(d.deferred) +
               "</td><td class=\"number\">" + std::to_string(d.failed) +
               "</td><td class=\"error\">" + html_escape(d.last_note) + "</td></tr>\n";
    }
    out += "</table>\n";
    if (domains.size() > DOMAINS_SHOWN)
        out += "<p>And " + std::to_string(domains.size() - DOMAINS_SHOWN) + " domains more.</p>\n";
    out += "<h2>Waiting by age</h2><table id=\"shape\"><tr><th>Domain</th><th>Total</th>";
    // One heading for each age bucket; the last has no upper end and gets the plus sign. The rows
    // below write one cell for each entry of buckets, so both must have the same length and order.
    for (int m : SHAPE_BUCKET_MINUTES)
        out += "<th>" + std::to_string(m) + (m == SHAPE_BUCKET_MINUTES.back() ? " min+" : " min") +
               "</th>";
    out += "</tr>\n";
    // Row 0 is the total over the domains, hence the comparison with <=: up to 31 rows, the total
    // and 30 domains.
    for (size_t i = 0; i < summary.shape.size() && i <= DOMAINS_SHOWN; i++) {
        const ShapeRow &r = summary.shape[i];
        // The shape writes "-" where the filter has an empty domain, so it is translated for the
        // link. The string is declared out here because the QueueLink that the lambda returns
        // holds its address until queue_link has read it.
        std::string domain = r.domain == "-" ? "" : r.domain;
        out += i == 0 ? "<tr class=\"total\"><td>" + html_escape(r.domain)
                      : "<tr><td><a href=\"" + queue_link([&] {
                            QueueLink l{view};
                            l.domain = &domain;
                            return l;
                        }()) +
                            "\">" + html_escape(r.domain) + "</a>";
        out += "</td><td class=\"number\">" + std::to_string(r.total) + "</td>";
        for (int64_t n : r.buckets)
            out += "<td class=\"number\">" + std::to_string(n) + "</td>";
        out += "</tr>\n";
    }
    out += "</table>\n";
    // The total row is taken off before counting the remainder: 36 rows leave 36 - 1 - 30 = 5
    // domains. The sizes are unsigned, and the test above the subtraction keeps it from wrapping
    // round.
    if (summary.shape.size() > DOMAINS_SHOWN + 1)
        out += "<p>And " + std::to_string(summary.shape.size() - 1 - DOMAINS_SHOWN) +
               " domains more.</p>\n";
    char took[64];
    snprintf(took, sizeof took, "%.0f ms", summary.seconds * 1000);
    return out + "<p class=\"counted\">Counted " + html_escape(format_local_time(summary.at)) +
           " (" + took + "; counted again every " + std::to_string(SUMMARY_MIN_SECONDS) +
           " s or more).</p></aside>\n";
}

/* console_page_queue - the counts beside one page of the jobs the view
 * selects, a row each, with the actions on them. */
std::string console_page_queue(const nlohmann::json &jobs, const QueueView &view,
                               const QueueOutcome &outcome, const QueueSummary *summary)
{
    // The outcome and the filter form come before the check of the jobs, so the result of an
    // action is still shown when the queue cannot be read.
    std::string body = "<h1>Queue</h1>\n" + outcome_html(outcome) + queue_filters(view);
    if (!jobs.is_array())
        return page("Queue", body + "<p>The queue cannot be read.</p>\n", false, true);
    body += "<div id=\"queue-layout\"><div id=\"queue-main\">" + queue_pager(view);
    // Tells an empty selection from a page past its end, where total is above 0. The form and the
    // table are opened just when there are jobs, and the test after the loop closes them on the
    // same condition; change the two together.
    if (jobs.empty())
        body += view.total == 0 ? "<p>No job.</p>\n" : "<p>No job on this page.</p>\n";
    else
        body += actions_form(view.csrf, &view) + selection_buttons() + "<table id=\"jobs-table\">" +
                table_head(view) + "<tbody>\n";
    // Read once, so that the ages of the rows are measured from the same moment.
    int64_t now = unix_time_now();
    for (const nlohmann::json &j : jobs)
        if (j.is_object())
            body += job_row(j, now);
    if (!jobs.empty())
        body += "</tbody></table></form>\n";
    body += "</div>";
    // Without a summary the table stands alone; the layout's closing tag is written in either
    // case.
    if (summary)
        body += summary_html(view, *summary);
    return page("Queue", body + "</div>\n", false, true);
}

/* console_page_job - one job's envelope, recipients, history and headers. */
std::string console_page_job(const nlohmann::json &j, const std::string &csrf)
{
    // Anything but an object, such as null, means that the job was not found. The check also
    // protects the value() calls below, which throw on other types.
    if (!j.is_object())
        return page("Job",
                    "<h1>Job</h1>\n<p>There is no such job in the queue (it may have been "
                    "delivered, deleted or bounced). <a href=\"/queue\">The queue</a></p>\n",
                    false);
    std::string id = html_escape(text_of(j.value("id", nlohmann::json())));
    // The buttons get a form of their own without checkboxes; the job number is part of each
    // button's value.
    std::string body = "<h1>Job " + id + "</h1>\n<p><a href=\"/queue\">The queue</a></p>\n" +
                       actions_form(csrf, nullptr) + "<p>" + job_buttons(j) + "</p></form>\n";
    std::string sender = text_of(j.value("sender", nlohmann::json()));
    int pid = j.value("delivering_pid", 0);
    body += "<table id=\"envelope\"><tr><th>Kind</th><td>" +
            html_escape(text_of(j.value("kind", nlohmann::json()))) +
            "</td></tr><tr><th>Sender</th><td>" + html_escape(sender.empty() ? "<>" : sender) +
            "</td></tr><tr><th>Size</th><td>" +
            html_escape(text_of(j.value("size", nlohmann::json()))) +
            " bytes</td></tr><tr><th>Queued</th><td>" +
            html_escape(time_of(j.value("created", nlohmann::json()))) +
            "</td></tr><tr><th>Held</th><td>" +
            (j.value("held", false) ? "yes, until it is released" : "no") +
            "</td></tr><tr><th>In delivery</th><td>" +
            (pid > 0 ? "by pid " + std::to_string(pid) + " on " +
                           html_escape(text_of(j.value("delivering_host", nlohmann::json())))
                     : std::string("no")) +
            "</td></tr></table>\n<h2>Recipients</h2>\n" + recipients_html(j, true);
    body += "<h2>History</h2>\n<table id=\"history\"><tr><th>Time</th><th>Recipient</th>"
            "<th>Kind</th><th>Note</th></tr>\n";
    nlohmann::json history = j.value("history", nlohmann::json::array());
    if (history.empty())
        body += "<tr><td colspan=\"4\">No attempt yet.</td></tr>\n";
    // Notes are listed in the order in which the job holds them. One without a recipient concerns
    // the whole job and is labelled so.
    for (const nlohmann::json &n : history) {
        if (!n.is_object())
            continue;
        std::string who = text_of(n.value("recipient", nlohmann::json()));
        body += "<tr><td>" + html_escape(time_of(n.value("time", nlohmann::json()))) + "</td><td>" +
                html_escape(who.empty() ? "(the job)" : who) + "</td><td>" +
                html_escape(text_of(n.value("kind", nlohmann::json()))) + "</td><td>" +
                html_escape(text_of(n.value("text", nlohmann::json()))) + "</td></tr>\n";
    }
    body += "</table>\n<h2>Headers</h2>\n<pre id=\"headers\">" +
            html_escape(text_of(j.value("headers", nlohmann::json()))) + "</pre>\n";
    // The title takes the id afresh from the job, because page() escapes it and the local id is
    // escaped already.
    return page("Job " + text_of(j.value("id", nlohmann::json())), body, false, true);
}

/* console_page_stats - every statistics set with its counters. */
std::string console_page_stats(const std::string &stats_json)
{
    // The last argument turns exceptions off: text that is not JSON gives a discarded value, which
    // is no array and so takes the branch for unreadable statistics.
    nlohmann::json sets = nlohmann::json::parse(stats_json, nullptr, false);
    std::string body = "<h1>Statistics</h1>\n";
    // This page refreshes too, so the figures appear by themselves once they can be read again.
    if (!sets.is_array())
        return page("Statistics", body + "<p>The statistics cannot be read.</p>\n", true);
    if (sets.empty())
        body += "<p>No statistics have been registered.</p>\n";
    for (const nlohmann::json &s : sets) {
        if (!s.is_object())
            continue;
        body += "<h2>" + html_escape(text_of(s.value("set", nlohmann::json()))) +
                "</h2>\n<table><tr><th>Id</th><th>Counter</th><th>Value</th></tr>\n";
        // A set without counters still gets its heading and an empty table.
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
    // CONSOLE_TOKEN_FILE is joined to its neighbours by the compiler and must therefore stay a
    // string literal. The page names the place of the token but not its value.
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
    // Indexed by the NOTE_ constants, which start at 1; slot 0 serves kinds outside the range and
    // gives an empty word. A new kind needs its word here in the right place and a higher bound in
    // the test below.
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
    // Stays null until the module's state is known, so that a program can tell unknown from
    // offline. The keys state, items, messages and help are present in each answer; caption needs
    // a status window.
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
            // Copied just for items that have it, so its absence tells a program that the item has
            // no check mark.
            if (item.contains("checked"))
                i["checked"] = item["checked"];
            if (item.value("kind", "") == "list") {
                nlohmann::json rows = nlohmann::json::array();
                for (const nlohmann::json &row : item.value("rows", nlohmann::json::array())) {
                    // Of the drawing operations in a row, those that draw text are kept, in the
                    // order drawn. The position is what gives a text its meaning below.
                    std::vector<std::string> texts;
                    for (const nlohmann::json &op : row.value("ops", nlohmann::json::array()))
                        if (op.value("k", "") == "text")
                            texts.push_back(op.value("t", ""));
                    // In the connection list the first text is the server and the second the
                    // progress; one that was not drawn becomes an empty string. A row with a
                    // single text thus has an empty progress. Rows of other lists keep their first
                    // text and ignore further ones.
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
    // Indented by two spaces. Texts drawn by the module may hold bytes that are not UTF-8; they
    // are replaced, where the default would throw and give no answer at all.
    return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

} // namespace tolvane::host
