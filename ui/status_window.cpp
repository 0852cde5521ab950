/*
 * status_window.cpp - the module's status window (class "tdlg_tce", template
 * MC1): its dialog procedure and the status text the poller writes.
 *
 * The window shows the status text (item 102), the list of current
 * connections (item 99, the active-jobs list) and the console history (item
 * 100); its Pause check box (202) and Poll now button (201) act on the poller's
 * flags. It runs on the host's user-interface thread; other threads reach it
 * only through the window layer's messages and item texts.
 *
 * Rows are not owner-drawn yet: the window layer has no drawing operations, so
 * the lists are described without a drawing routine and the host renders their
 * nodes itself.
 *
 * Return contract: status_dialog_proc answers 0 to the list description and
 * minimum-size requests and the default dialog procedure's answer otherwise.
 * Talks to core/module_state (flags, the console lock), core/poller
 * (g_active_jobs), diag/console_history, diag/general_log, config/settings
 * (LOGFILE) and the window layer.
 */
#include "ui/status_window.h"

#include <ctime>

#include "config/settings.h"
#include "core/host_interface.h"
#include "core/module_state.h"
#include "core/poller.h"
#include "diag/console_history.h"
#include "diag/general_log.h"
#include "platform/pxui.h"

namespace {

#define LIST_STYLE 295

/* The minimum-size record of the system's message 36: the smallest drag size
 * sits at index 6 and 7 (x, y) of its 32-bit values. */
#define MIN_TRACK_X 6
#define MIN_TRACK_Y 7
#define MIN_WIDTH   323
#define MIN_HEIGHT  240

// describe_list - fill a list control's description for item list_id.
void describe_list(uintptr_t list_id, ListDescription *description)
{
    if (!description)
        return;
    description->list = list_id == ITEM_HISTORY ? &g_console_history : &g_active_jobs;
    description->reserved = 0;
    description->draw = nullptr;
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

} // namespace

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
            info[MIN_TRACK_X] = MIN_WIDTH;
            info[MIN_TRACK_Y] = MIN_HEIGHT;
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
        break;
    }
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
