/*
 * status_window.h - the module's status window (class "tdlg_tce", template MC1).
 * Owned by ui/status_window.cpp.
 */
#ifndef TV_UI_STATUS_WINDOW_H
#define TV_UI_STATUS_WINDOW_H

#include "platform/winrt.h"

#define STATUS_WINDOW_CLASS "tdlg_tce"
enum {
    ITEM_STATUS_TEXT = 102,
    ITEM_PAUSE = 202,
    ITEM_POLL_NOW = 201,
    ITEM_CONNECTIONS = 99,
    ITEM_HISTORY = 100,
    ITEM_CONNECTIONS_PLACEHOLDER = 88,
    ITEM_HISTORY_PLACEHOLDER = 87
};

intptr_t TV_CDECL status_dialog_proc(Window *window, uint32_t message, uintptr_t wparam,
                                     intptr_t lparam);
/* status_window_set_text - show text as the status text (item 102), when the
 * window exists. */
void status_window_set_text(const char *text);

#endif
