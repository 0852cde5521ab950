/*
 * status_window.cpp - the module's status window (class "tdlg_tce", template
 * MC1): its dialog procedure and the status text the poller writes.
 *
 * The window shows the status text (item 102), the list of current
 * connections (item 99, the active-jobs list) and the console history (item
 * 100); its Pause check box (202) and Poll now button (201) act on the poller's
 * flags, command 133 copies the selected history lines, and the host's layout
 * message fits the items to a new size. The two lists are owner-drawn by
 * draw_connection_row and draw_history_line. It runs on the host's
 * user-interface thread; other threads reach it only through the window
 * layer's messages and item texts. The drawing routines run while the list
 * control holds g_console_lock, under which the active jobs, their progress
 * lines and the history do not change.
 *
 * Return contract: status_dialog_proc answers 0 to the list description and
 * minimum-size requests and the default dialog procedure's answer otherwise;
 * the drawing routines 1.
 * Talks to core/module_state (flags, the console lock), core/poller
 * (g_active_jobs), delivery/job_slot (the progress lines), diag/console_history,
 * diag/general_log, config/settings (LOGFILE), the window layer and the dialog
 * library.
 */
#include "ui/status_window.h"

#include <cstring>
#include <ctime>

#include "config/settings.h"
#include "core/host_interface.h"
#include "core/module_state.h"
#include "core/poller.h"
#include "delivery/job_slot.h"
#include "diag/console_history.h"
#include "diag/general_log.h"
#include "platform/pxui.h"

namespace {

#define LIST_STYLE 295

#define MIN_WIDTH  323
#define MIN_HEIGHT 240

#define COMMAND_COPY 133

/* A connection row: the server text in the first 90 pixels, the progress line
 * from 5 pixels further on. */
#define SERVER_COLUMN   90
#define PROGRESS_INDENT 5
#define SERVER_TEXT_MAX 15
#define CLEANING_UP     "Cleaning up..."
#define POLL_NOW_GAP    4
#define RULE_GREY       WR_RGB(192, 192, 192)

// describe_list - fill a list control's description for item list_id.
void describe_list(uintptr_t list_id, ListDescription *description)
{
    if (!description)
        return;
    description->list = list_id == ITEM_HISTORY ? &g_console_history : &g_active_jobs;
    description->reserved = 0;
    description->draw = list_id == ITEM_HISTORY ? draw_history_line : draw_connection_row;
    description->style = LIST_STYLE;
    description->font =
        g_host && g_host->get_host_value ? g_host->get_host_value(HOST_VALUE_LIST_FONT) : 0;
}

// poll_now - Poll now was clicked: log it, tell the history, force a poll.
void poll_now()
{
    log_line(setting_text(g_settings.logfile), 0, 'G', "Poll forced from interface");
    time_t now = time(nullptr);
    struct tm clock {};
    localtime_r(&now, &clock);
    format_message("%d:%02d:%02d: Forcing poll.\n", clock.tm_hour, clock.tm_min, clock.tm_sec);
    g_force_poll.store(1);
}

// pause_clicked - the paused flag follows the check box.
void pause_clicked(Window *window)
{
    int paused = wr_is_dlg_button_checked(window, ITEM_PAUSE) ? 1 : 0;
    g_paused.store(static_cast<uint8_t>(paused));
    log_line(setting_text(g_settings.logfile), 0, 'G', "Queue %s from interface",
             paused ? "paused" : "released");
    if (Window *poll = wr_get_dlg_item(window, ITEM_POLL_NOW))
        wr_enable_window(poll, paused ? 0 : 1);
}

// item_rect - the rectangle of item id; false when there is none.
bool item_rect(Window *window, int32_t id, Window **item, WindowRect *rect)
{
    *item = wr_get_dlg_item(window, id);
    return *item && wr_get_window_rect(*item, rect);
}

// widen - item id becomes wider by dx.
void widen(Window *window, int32_t id, int32_t dx)
{
    Window *item;
    WindowRect r;
    if (item_rect(window, id, &item, &r))
        wr_move_window(item, r.left, r.top, r.right - r.left + dx, r.bottom - r.top, 0);
}

// shift_right - item id moves right by dx.
void shift_right(Window *window, int32_t id, int32_t dx)
{
    Window *item;
    WindowRect r;
    if (item_rect(window, id, &item, &r))
        wr_move_window(item, r.left + dx, r.top, r.right - r.left, r.bottom - r.top, 0);
}

// fit_to_layout - the host's layout message: lists, group box and buttons follow
// the new size, unless the frame is minimised or the window hidden.
void fit_to_layout(Window *window, const int32_t *layout)
{
    if (!layout || layout[WR_LAYOUT_MINIMISED] == 1 || layout[WR_LAYOUT_HIDDEN] == 2)
        return;
    int32_t dx = layout[WR_LAYOUT_DX];
    int32_t dy = layout[WR_LAYOUT_DY];
    widen(window, ITEM_CONNECTIONS, dx);
    widen(window, ITEM_GROUP_BOX, dx);
    Window *item;
    WindowRect r;
    if (item_rect(window, ITEM_HISTORY, &item, &r))
        wr_move_window(item, r.left, r.top, layout[WR_LAYOUT_WIDTH] - 2 * r.left,
                       r.bottom - r.top + dy, 0);
    shift_right(window, ITEM_POLL_NOW, dx);
    Window *poll;
    WindowRect poll_rect;
    if (item_rect(window, ITEM_POLL_NOW, &poll, &poll_rect) &&
        item_rect(window, ITEM_STATUS_TEXT, &item, &r))
        wr_move_window(item, r.left, r.top, poll_rect.left - POLL_NOW_GAP - r.left,
                       r.bottom - r.top, 0);
    shift_right(window, ITEM_PAUSE, dx);
    wr_invalidate(window);
}

// text_in - text drawn clipped to rect on an opaque background, from x.
void text_in(DeviceContext *dc, int32_t x, const WindowRect &rect, const char *text, int32_t length)
{
    wr_text_out(dc, x, rect.top, WR_ETO_CLIPPED | WR_ETO_OPAQUE, &rect, text, length);
}

} // namespace

// draw_connection_row - one running job: its server and newest progress line.
intptr_t TV_CDECL draw_connection_row(ListNode *item, DeviceContext *dc, const WindowRect *rect,
                                      uint32_t state, Window *owner)
{
    standard_drawing_setup(dc, rect, state);
    JobSlot *slot = job_slot_of(item);
    if (slot && rect) {
        WindowRect server{rect->left, rect->top, rect->left + SERVER_COLUMN, rect->bottom};
        text_in(dc, server.left, server, slot->server,
                static_cast<int32_t>(strnlen(slot->server, SERVER_TEXT_MAX)));
        char line[JOB_FORMAT_BUFFER];
        progress_newest_line(item, line, sizeof line);
        if (line[0]) {
            const char *text = std::strcmp(line, PROGRESS_SEPARATOR) == 0 ? CLEANING_UP : line;
            WindowRect rest{server.right + PROGRESS_INDENT, rect->top, rect->right, rect->bottom};
            text_in(dc, rest.left, rest, text, -1);
        }
    }
    if (rect && (state & PX_ROW_FOCUS))
        wr_draw_focus_rect(dc, rect);
    return 1;
}

// draw_history_line - one line of the console history; a separator is a rule.
intptr_t TV_CDECL draw_history_line(ListNode *item, DeviceContext *dc, const WindowRect *rect,
                                    uint32_t state, Window *owner)
{
    standard_drawing_setup(dc, rect, state);
    const char *line = item ? static_cast<const char *>(item->data) : nullptr;
    if (line && rect) {
        if (std::strcmp(line, PROGRESS_SEPARATOR) == 0) {
            int32_t middle = (rect->top + rect->bottom) / 2;
            wr_draw_line(dc, rect->left, middle, rect->right, middle,
                         wr_get_nearest_color(dc, RULE_GREY), 0);
        } else {
            text_in(dc, rect->left, *rect, line, -1);
        }
    }
    if (rect && (state & PX_ROW_FOCUS))
        wr_draw_focus_rect(dc, rect);
    return 1;
}

// status_dialog_proc - the dialog procedure of the status window's class.
intptr_t TV_CDECL status_dialog_proc(Window *window, uint32_t message, uintptr_t wparam,
                                     intptr_t lparam)
{
    switch (message) {
    case PX_MSG_DESCRIBE_LIST:
        describe_list(wparam, reinterpret_cast<ListDescription *>(lparam));
        return 0;
    case WR_MSG_GETMINMAXINFO: {
        int32_t *info = reinterpret_cast<int32_t *>(lparam);
        if (info) {
            info[WR_MINMAX_TRACK_X] = MIN_WIDTH;
            info[WR_MINMAX_TRACK_Y] = MIN_HEIGHT;
        }
        return 0;
    }
    case WR_MSG_COMMAND: {
        uint32_t id = static_cast<uint32_t>(wparam & 0xffff);
        uint32_t code = static_cast<uint32_t>((wparam >> 16) & 0xffff);
        if (id == ITEM_POLL_NOW && code == 0)
            poll_now();
        else if (id == ITEM_PAUSE)
            pause_clicked(window);
        else if (id == COMMAND_COPY)
            copy_list_selection(&g_console_history, wr_get_dlg_item(window, ITEM_HISTORY));
        break;
    }
    case WR_MSG_HOST_LAYOUT:
        fit_to_layout(window, reinterpret_cast<const int32_t *>(lparam));
        break;
    default:
        break;
    }
    return wr_def_dlg_proc(window, message, wparam, lparam);
}

// status_window_set_text - the status text (item 102), when the window exists.
void status_window_set_text(const char *text)
{
    Window *window = g_status_window.load();
    if (window)
        wr_set_dlg_item_text(window, ITEM_STATUS_TEXT, text ? text : "");
}
