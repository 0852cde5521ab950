/*
 * status_window.h - the module's status window (class "tdlg_tce", template MC1).
 * Owned by ui/status_window.cpp.
 */
#ifndef TV_UI_STATUS_WINDOW_H
#define TV_UI_STATUS_WINDOW_H

#include "platform/pxui.h"

#define STATUS_WINDOW_CLASS "tdlg_tce"
enum {
    ITEM_STATUS_TEXT = 102,
    ITEM_PAUSE = 202,
    ITEM_POLL_NOW = 201,
    ITEM_CONNECTIONS = 99,
    ITEM_HISTORY = 100,
    ITEM_CONNECTIONS_PLACEHOLDER = 88,
    ITEM_HISTORY_PLACEHOLDER = 87,
    ITEM_GROUP_BOX = 500
};

intptr_t TV_CDECL status_dialog_proc(Window *window, uint32_t message, uintptr_t wparam,
                                     intptr_t lparam);
/* draw_connection_row / draw_history_line - the drawing routines of the two
 * lists (the owner argument is not used). The caller holds g_console_lock. */
intptr_t TV_CDECL draw_connection_row(ListNode *item, DeviceContext *dc, const WindowRect *rect,
                                      uint32_t state, Window *owner);
intptr_t TV_CDECL draw_history_line(ListNode *item, DeviceContext *dc, const WindowRect *rect,
                                    uint32_t state, Window *owner);
/* status_window_set_text - show text as the status text (item 102), when the
 * window exists. */
void status_window_set_text(const char *text);

#endif
