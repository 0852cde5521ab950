/*
 * window_json.cpp - the module's windows as the web console sees and drives
 * them (window_json.h): items by kind from the window layer, list rows painted
 * by the module's drawing routines into recorded device contexts and turned
 * into drawing operations for the browser, the modal stack of the dialog
 * library, and a person's actions turned into the window layer's clicks,
 * typing, row selection, page changes and the host's layout message.
 *
 * Runs on the host's user-interface thread only (callers go through ui_run),
 * so the module's dialog procedures and drawing routines run where they were
 * written to run. Serves console/ (the routes). Talks to the window layer and
 * the dialog library.
 */
#include "system/host/console/window_json.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/pxui.h"
#include "system/host/console/dialog_checks.h"
#include "system/host/console/ui_thread.h"
#include "system/host/services/sheet_writes.h"

namespace tolvane::host {

namespace {

constexpr int32_t COMMAND_COPY = 133;
constexpr int32_t ITEM_POLL_NOW = 201;
constexpr int32_t ITEM_STATUS_TEXT = 102;
constexpr int32_t ITEM_CONNECTIONS = 99;
constexpr size_t TEXT_BUFFER = 4096;
// Floor for both sides in layout, which also holds when the module reports a smaller minimum or
// leaves the zeroed array untouched.
constexpr int32_t MINIMUM_SIDE = 100;
constexpr int POSTED_POLL_MS = 10;

// Neither pointer has a lock, so attaching, detaching and every read need to happen on the same
// thread. The owner fields below are different: configure_posted claims them on the requesting
// thread while the posted task releases them on the user-interface thread.
Window *g_frame = nullptr;
Window *g_status = nullptr;

std::mutex g_owner_mutex;
std::string g_owner; /* the session whose configuration sheet is open */
std::chrono::steady_clock::time_point g_owner_seen;
int g_abandon_seconds = CONFIGURE_HEARTBEAT_SECONDS;
bool g_paused = false; /* the module's state as last followed (user-interface thread) */
/* When the console first saw each job of the connection list (user-interface thread). */
std::map<JobHandle, std::chrono::steady_clock::time_point> g_first_seen;

/* What painting a list collects: its rows, and for the connection list the
 * job of each row. */
struct PaintedRows {
    nlohmann::json *rows;
    bool jobs;
    std::map<JobHandle, std::chrono::steady_clock::time_point> seen;
};

using json = nlohmann::json;

std::string text_of(Window *window)
{
    char text[TEXT_BUFFER];
    wr_get_window_text(window, text, sizeof text);
    return text;
}

// The lowest byte of a ColorRef is red, so the bytes are written in reverse of their order in the
// number: 0x00ff8040 becomes "#4080ff". The eight characters hold the hash sign, six digits and
// the terminator.
std::string colour(ColorRef c)
{
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", c & 0xff, (c >> 8) & 0xff, (c >> 16) & 0xff);
    return text;
}

json rect_json(const WindowRect &r)
{
    return json::array({r.left, r.top, r.right, r.bottom});
}

// relative - r with the row's top left corner as 0, 0.
json relative(const WindowRect &r, const WindowRect &row)
{
    // Only the row's left and top are subtracted, from both corners, so the size is kept:
    // 14,42,50,54 in a row starting at 10,40 gives 4,2,40,14.
    return json::array(
        {r.left - row.left, r.top - row.top, r.right - row.left, r.bottom - row.top});
}

const char *kind_name(int32_t kind)
{
    switch (kind) {
    case WR_ITEM_STATIC:
        return "label";
    case WR_ITEM_EDIT:
        return "edit";
    case WR_ITEM_BUTTON:
        return "button";
    case WR_ITEM_CHECKBOX:
        return "checkbox";
    case WR_ITEM_RADIO:
        return "radio";
    case WR_ITEM_GROUPBOX:
        return "group";
    case WR_ITEM_LIST:
        return "list";
    case WR_ITEM_HEADER:
        return "header";
    default:
        return "";
    }
}

// operation_json - one recorded drawing operation, relative to its row.
json operation_json(const DrawOperation &op, const WindowRect &row)
{
    switch (op.kind) {
    case WR_DRAW_TEXT: {
        const char *align = op.align == WR_TA_CENTER  ? "center"
                            : op.align == WR_TA_RIGHT ? "right"
                                                      : "left";
        // The text is built from pointer and length, so it does not depend on a terminator in the
        // recorded operation.
        json o = {{"k", "text"},
                  {"x", op.x - row.left},
                  {"y", op.y - row.top},
                  {"align", align},
                  {"c", colour(op.color)},
                  {"t", std::string(op.text, op.length)},
                  {"opaque", op.opaque != 0}};
        if (op.opaque)
            o["bg"] = colour(op.background);
        // Either option makes the rectangle matter: one cuts the text to it, the other fills it.
        // Without them the rectangle is left out and the browser gets the text position alone.
        if (op.options & (WR_ETO_CLIPPED | WR_ETO_OPAQUE))
            o["clip"] = relative(op.rect, row);
        return o;
    }
    case WR_DRAW_LINE:
        // A pen width below 1 is sent as 1, so a line recorded with width 0 still has a thickness
        // to draw.
        return {{"k", "line"},
                {"r", relative(op.rect, row)},
                {"c", colour(op.color)},
                {"w", op.width < 1 ? 1 : op.width}};
    case WR_DRAW_FILL:
        return {{"k", "fill"}, {"r", relative(op.rect, row)}, {"c", colour(op.color)}};
    default:
        // Every kind other than text, line and fill ends up here, so a new kind of recorded
        // operation needs its own case or it is reported as a focus rectangle.
        return {{"k", "focus"}, {"r", relative(op.rect, row)}};
    }
}

void TV_CDECL painted_row(void *ctx, int32_t index, ListNode *node, uint32_t state,
                          const WindowRect *rect, DeviceContext *dc)
{
    json ops = json::array();
    for (int32_t i = 0; i < wr_dc_operation_count(dc); i++) {
        DrawOperation op{};
        if (wr_dc_operation(dc, i, &op))
            ops.push_back(operation_json(op, *rect));
    }
    auto *painted = static_cast<PaintedRows *>(ctx);
    json row = {{"selected", (state & PX_ROW_SELECTED) != 0},
                {"h", rect->bottom - rect->top},
                {"ops", ops}};
    if (painted->jobs && node && node->data) {
        /* a row of the active-jobs list: its record begins with the job's
         * handle, which is the host's queue id */
        JobHandle job = 0;
        std::memcpy(&job, node->data, sizeof job);
        auto first = g_first_seen.find(job);
        auto since = first == g_first_seen.end() ? std::chrono::steady_clock::now() : first->second;
        painted->seen[job] = since;
        row["job"] = job;
        row["seconds"] = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - since)
                             .count();
    }
    painted->rows->push_back(row);
}

// item_json - one control: kind, text, state, rectangle; rows or columns.
json item_json(Window *item)
{
    int32_t kind = wr_get_window_kind(item);
    WindowRect r{};
    wr_get_window_rect(item, &r);
    json j = {{"id", wr_get_window_id(item)},
              {"kind", kind_name(kind)},
              {"text", text_of(item)},
              {"enabled", wr_is_window_enabled(item) != 0},
              {"rect", rect_json(r)}};
    if (kind == WR_ITEM_CHECKBOX || kind == WR_ITEM_RADIO)
        j["checked"] = wr_is_dlg_button_checked(wr_get_parent(item), wr_get_window_id(item)) != 0;
    if (kind == WR_ITEM_LIST) {
        json rows = json::array();
        PaintedRows painted{&rows,
                            wr_get_parent(item) == g_status &&
                                wr_get_window_id(item) == ITEM_CONNECTIONS,
                            {}};
        px_paint_list(item, painted_row, &painted);
        if (painted.jobs)
            g_first_seen = std::move(painted.seen);
        j["rows"] = rows;
        j["text"] = "";
    }
    if (kind == WR_ITEM_HEADER) {
        json columns = json::array();
        ListColumn c{};
        for (int32_t i = 0; px_get_list_column(item, i, &c); i++)
            columns.push_back({{"title", c.title}, {"width", c.width}});
        j["columns"] = columns;
        j["text"] = "";
    }
    return j;
}

// items_json - the controls of a dialog, in its order (no placeholders, no pages).
json items_json(Window *dialog)
{
    json items = json::array();
    for (int32_t i = 0; i < wr_get_child_count(dialog); i++) {
        Window *child = wr_get_child(dialog, i);
        int32_t kind = wr_get_window_kind(child);
        if (kind > WR_ITEM_WINDOW && kind != WR_ITEM_PLACEHOLDER)
            items.push_back(item_json(child));
    }
    return items;
}

std::string class_of(Window *window)
{
    char name[64];
    wr_get_class_name(window, name, sizeof name);
    return name;
}

bool is_sheet(Window *window)
{
    return class_of(window) == PX_SHEET_CLASS;
}

// modal_json - a modal sheet (its tabs, its buttons, the page shown) or dialog.
json modal_json(Window *modal, bool top, bool mine)
{
    WindowRect r{};
    wr_get_window_rect(modal, &r);
    json j = {{"id", px_modal_id(modal)},
              {"caption", text_of(modal)},
              {"rect", rect_json(r)},
              {"top", top},
              {"mine", mine}};
    // A sheet is sent in two halves: "buttons" are the controls of the sheet itself and "items"
    // those of the page shown. Ids are looked up per window, so an action on one of the buttons
    // must carry part "sheet"; windows_act otherwise looks for the id on the page.
    if (is_sheet(modal)) {
        j["kind"] = "sheet";
        json tabs = json::array();
        char title[128];
        for (int32_t i = 0; i < px_sheet_page_count(modal); i++) {
            px_sheet_page_title(modal, i, title, sizeof title);
            tabs.push_back(title);
        }
        int32_t current = px_sheet_current_page(modal);
        j["tabs"] = tabs;
        j["page"] = current;
        j["buttons"] = items_json(modal);
        Window *page = px_sheet_page_window(modal, current);
        WindowRect pr{};
        wr_get_window_rect(page, &pr);
        j["page_rect"] = rect_json(pr);
        j["items"] = items_json(page);
    } else {
        j["kind"] = "dialog";
        j["items"] = items_json(modal);
    }
    return j;
}

// Success is a default ActResult throughout, so a refusal is told apart by the status and error
// set here.
ActResult refused(int status, const std::string &why)
{
    ActResult r;
    r.status = status;
    r.error = why;
    return r;
}

// list_item - item id of window when it is a list control.
Window *list_item(Window *window, int32_t id)
{
    Window *item = wr_get_dlg_item(window, id);
    return wr_get_window_kind(item) == WR_ITEM_LIST ? item : nullptr;
}

// act_on - an action on an item of window (a dialog, a page or a sheet).
ActResult act_on(Window *window, const std::string &op, const json &action)
{
    int32_t id = action.value("id", 0);
    if (op == "click") {
        // The kind is checked before the click so that the two failures stay distinct: 404 for an
        // id that is no button, 409 for a button the window layer would not click. A missing id
        // counts as 0 and goes through the same check.
        int32_t kind = wr_get_window_kind(wr_get_dlg_item(window, id));
        if (kind != WR_ITEM_BUTTON && kind != WR_ITEM_CHECKBOX && kind != WR_ITEM_RADIO)
            return refused(404, "no such button");
        return wr_click_item(window, id) ? ActResult{} : refused(409, "the button is disabled");
    }
    if (op == "type") {
        if (!action.contains("text") || !action["text"].is_string())
            return refused(400, "no text");
        if (wr_get_window_kind(wr_get_dlg_item(window, id)) != WR_ITEM_EDIT)
            return refused(404, "no such field");
        std::string text = action["text"].get<std::string>();
        return wr_type_item_text(window, id, text.c_str()) ? ActResult{}
                                                           : refused(409, "the field is disabled");
    }
    if (op == "select" || op == "activate") {
        Window *list = list_item(window, id);
        if (!list)
            return refused(404, "no such list");
        // A missing index becomes -1, and toggle is read for select only. Without toggle the row
        // replaces the present selection.
        int32_t index = action.value("index", -1);
        int done = op == "select" ? px_list_select(list, index,
                                                   action.value("toggle", false) ? PX_SELECT_TOGGLE
                                                                                 : PX_SELECT_ONLY)
                                  : px_list_activate(list, index);
        return done ? ActResult{} : refused(404, "no such row");
    }
    return refused(400, "no such action");
}

// copy_rows - the history rows given, selected alone, copied with command 133.
ActResult copy_rows(const json &action)
{
    Window *history = list_item(g_status, action.value("id", 100));
    if (!history || !action.contains("rows") || !action["rows"].is_array())
        return refused(400, "no rows to copy");
    // The selection is emptied first because the rows are then added by toggling, which would
    // switch off a row already selected. With row 5 selected and rows 2 and 5 asked for, skipping
    // this step would copy row 2 alone. The earlier selection is not restored afterwards.
    px_list_select(history, -1, PX_SELECT_ONLY);
    for (const json &row : action["rows"])
        if (row.is_number_integer())
            px_list_select(history, row.get<int32_t>(), PX_SELECT_TOGGLE);
    // The clipboard is read straight after this, so the command has to be handled by the time the
    // call returns; a posted message would not do here.
    wr_send_message(g_status, WR_MSG_COMMAND, COMMAND_COPY, 0);
    ActResult r;
    std::string text(WR_CLIPBOARD_MAX + 1, '\0');
    int length = wr_get_clipboard_text(text.data(), static_cast<int32_t>(text.size()));
    // The buffer starts out full of zero bytes and is cut to the length returned, which keeps the
    // padding out of the reply.
    text.resize(static_cast<size_t>(length));
    r.text = text;
    return r;
}

// layout - the status window takes a new size and hears of it.
ActResult layout(const json &action)
{
    int32_t minmax[WR_MINMAX_VALUES] = {};
    wr_send_message(g_status, WR_MSG_GETMINMAXINFO, 0, reinterpret_cast<intptr_t>(minmax));
    int32_t width = action.value("width", 0), height = action.value("height", 0);
    // The module's minimum is applied before the range check, so a small or missing size is raised
    // and not refused. With a minimum of 600 by 400, a request for 500 by 900 becomes 600 by 900.
    // Only a result below MINIMUM_SIDE or above 10000 is turned down.
    width = width < minmax[WR_MINMAX_TRACK_X] ? minmax[WR_MINMAX_TRACK_X] : width;
    height = height < minmax[WR_MINMAX_TRACK_Y] ? minmax[WR_MINMAX_TRACK_Y] : height;
    if (width < MINIMUM_SIDE || height < MINIMUM_SIDE || width > 10000 || height > 10000)
        return refused(400, "no such size");
    WindowRect r{};
    wr_get_window_rect(g_status, &r);
    int32_t values[WR_LAYOUT_VALUES] = {};
    // The differences are taken from the rectangle read before the move; read afterwards they
    // would be zero. Going from 700 by 500 to 600 by 900 gives -100 and 400. When both are zero
    // the window is neither moved nor told.
    values[WR_LAYOUT_DX] = width - (r.right - r.left);
    values[WR_LAYOUT_DY] = height - (r.bottom - r.top);
    values[WR_LAYOUT_WIDTH] = width;
    values[WR_LAYOUT_HEIGHT] = height;
    if (!values[WR_LAYOUT_DX] && !values[WR_LAYOUT_DY])
        return ActResult{};
    wr_move_window(g_status, r.left, r.top, width, height, 0);
    wr_send_message(g_status, WR_MSG_HOST_LAYOUT, 0, reinterpret_cast<intptr_t>(values));
    return ActResult{};
}

// Shared by the requesting thread and the posted task. Both hold it through a shared_ptr, since
// the waiter may return early while the task still has a result to store.
struct Posted {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    ActResult result;
};

// wait_posted - until the posted work is done or a modal window opened since
// serial, or timeout_ms passed.
ActResult wait_posted(const std::shared_ptr<Posted> &posted, uint32_t serial, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lock(posted->mutex);
    // A finished result is looked at first, so it wins over a modal window that opened meanwhile.
    // An opened window ends the wait because the task may be inside its modal loop and not finish
    // until a person closes it.
    while (!posted->done) {
        if (px_modal_serial() != serial) {
            ActResult r;
            r.opened = true;
            return r;
        }
        // The 202 reports that the wait ended, not the work: the task stays queued or running, and
        // its later result is not read by this request.
        if (std::chrono::steady_clock::now() >= end)
            return refused(202, "still running");
        // Opening a modal window does not signal done_cv, so the wait is cut into short slices to
        // look at the serial again.
        posted->done_cv.wait_for(lock, std::chrono::milliseconds(POSTED_POLL_MS));
    }
    return posted->result;
}

// finish - the posted work's result.
void finish(const std::shared_ptr<Posted> &posted, ActResult result)
{
    {
        // Result and flag are set under one lock, so a waiter that sees done also sees the whole
        // result.
        std::lock_guard<std::mutex> guard(posted->mutex);
        posted->result = std::move(result);
        posted->done = true;
    }
    posted->done_cv.notify_all();
}

} // namespace

// Call this from a thread other than the user-interface one: it blocks until the task reports, and
// that thread has to be free to run the task.
ActResult windows_act_posted(const json &action, const std::string &session, int timeout_ms)
{
    auto posted = std::make_shared<Posted>();
    // The serial is read before posting. Read afterwards, it could already include a window opened
    // by the task, and wait_posted would then miss the change.
    uint32_t serial = px_modal_serial();
    // Action and session are captured by value because the caller may have returned before the
    // task runs.
    if (!ui_post([posted, action, session] { finish(posted, windows_act(action, session)); }))
        return refused(503, "the user interface is not running");
    return wait_posted(posted, serial, timeout_ms);
}

ActResult configure_posted(TpmiConfig configure, const std::string &session, int timeout_ms)
{
    if (!configure)
        return refused(404, "the module has no configuration");
    if (!configure_begin(session))
        return refused(409, "the configuration is open in another session");
    auto posted = std::make_shared<Posted>();
    uint32_t serial = px_modal_serial();
    if (!ui_post([posted, configure] {
            {
                SheetWritesScope writes; /* only what the person changed is written */
                configure();
            }
            configure_end();
            finish(posted, ActResult{});
        })) {
        configure_end();
        return refused(503, "the user interface is not running");
    }
    return wait_posted(posted, serial, timeout_ms);
}

void windows_attach(Window *frame, Window *status)
{
    g_frame = frame;
    g_status = status;
}

// Forgets the windows without destroying them. From then on windows_json leaves out "status", and
// actions on the status window get 404.
void windows_detach()
{
    g_frame = nullptr;
    g_status = nullptr;
}

json windows_json(const std::string &session)
{
    configure_heartbeat(session);
    configure_check_heartbeat();
    json j = json::object();
    if (g_status) {
        int32_t minmax[WR_MINMAX_VALUES] = {};
        wr_send_message(g_status, WR_MSG_GETMINMAXINFO, 0, reinterpret_cast<intptr_t>(minmax));
        WindowRect r{};
        wr_get_window_rect(g_status, &r);
        std::string caption = g_frame ? text_of(g_frame) : "";
        j["status"] = {{"caption", caption.empty() ? text_of(g_status) : caption},
                       {"rect", rect_json(r)},
                       {"min", json::array({minmax[WR_MINMAX_TRACK_X], minmax[WR_MINMAX_TRACK_Y]})},
                       {"items", items_json(g_status)}};
        for (json &item : j["status"]["items"])
            if (item["id"] == ITEM_STATUS_TEXT && g_paused)
                item["note"] = "queue paused";
    }
    std::string owner = configure_owner();
    bool mine = !owner.empty() && owner == session;
    json modals = json::array();
    int32_t depth = px_modal_depth();
    for (int32_t i = 0; i < depth; i++)
        modals.push_back(modal_json(px_modal_window(i), i == depth - 1, mine));
    j["modals"] = modals;
    j["configure"] = {{"open", !owner.empty()}, {"mine", mine}};
    return j;
}

ActResult windows_act(const json &action, const std::string &session)
{
    if (!action.is_object() || !action.contains("window") || !action.contains("op") ||
        !action["op"].is_string())
        return refused(400, "malformed action");
    std::string op = action["op"].get<std::string>();
    const json &which = action["window"];
    if (which.is_string() && which.get<std::string>() == "status") {
        if (!g_status)
            return refused(404, "no status window");
        if (op == "copy")
            return copy_rows(action);
        if (op == "layout")
            return layout(action);
        return act_on(g_status, op, action);
    }
    if (!which.is_number_unsigned())
        return refused(400, "no such window");
    uint32_t id = which.get<uint32_t>();
    Window *modal = nullptr;
    int32_t depth = px_modal_depth();
    for (int32_t i = 0; i < depth; i++)
        if (px_modal_id(px_modal_window(i)) == id)
            modal = px_modal_window(i);
    if (!modal)
        return refused(404, "the dialog is closed");
    std::string owner = configure_owner();
    if (owner.empty() || owner != session)
        return refused(403, "this dialog belongs to another session");
    if (modal != px_modal_top())
        return refused(409, "another dialog is open above this one");
    if (!is_sheet(modal)) {
        if (op == "click" && action.value("id", 0) == PX_DIALOG_ID_OK) {
            std::string why = dialog_ok_refusal(modal);
            if (!why.empty())
                return refused(409, why);
        }
        return act_on(modal, op, action);
    }
    if (op == "tab")
        return px_sheet_select_page(modal, action.value("index", -1))
                   ? ActResult{}
                   : refused(404, "no such page");
    if (action.value("part", "page") == "sheet")
        return act_on(modal, op, action);
    return act_on(px_sheet_page_window(modal, px_sheet_current_page(modal)), op, action);
}

// Claims the configuration for one session and fails while it is held, even for the session that
// holds it. Setting the time here gives the owner the full period before its first view.
bool configure_begin(const std::string &session)
{
    std::lock_guard<std::mutex> guard(g_owner_mutex);
    if (!g_owner.empty() || session.empty())
        return false;
    g_owner = session;
    g_owner_seen = std::chrono::steady_clock::now();
    return true;
}

// Takes effect at the next view by another session, for a sheet already open too, because the
// limit is read at each check.
void configure_abandon_after(int seconds)
{
    std::lock_guard<std::mutex> guard(g_owner_mutex);
    g_abandon_seconds = seconds;
}

void configure_heartbeat(const std::string &session)
{
    std::lock_guard<std::mutex> guard(g_owner_mutex);
    if (!g_owner.empty() && session == g_owner)
        g_owner_seen = std::chrono::steady_clock::now();
}

void configure_check_heartbeat()
{
    bool stopped = false;
    {
        std::lock_guard<std::mutex> guard(g_owner_mutex);
        stopped = !g_owner.empty() && std::chrono::steady_clock::now() - g_owner_seen >
                                          std::chrono::seconds(g_abandon_seconds);
    }
    if (stopped)
        px_cancel_modals();
}

bool configure_take_over(const std::string &session)
{
    std::lock_guard<std::mutex> guard(g_owner_mutex);
    if (g_owner.empty() || session.empty())
        return false;
    g_owner = session;
    g_owner_seen = std::chrono::steady_clock::now();
    return true;
}

void windows_follow_state(bool paused)
{
    g_paused = paused;
    if (g_status)
        wr_enable_window(wr_get_dlg_item(g_status, ITEM_POLL_NOW), paused ? 0 : 1);
}

void configure_end()
{
    std::lock_guard<std::mutex> guard(g_owner_mutex);
    g_owner.clear();
}

// Returns a copy made under the lock, so the caller can compare it without holding the mutex.
std::string configure_owner()
{
    std::lock_guard<std::mutex> guard(g_owner_mutex);
    return g_owner;
}

} // namespace tolvane::host
