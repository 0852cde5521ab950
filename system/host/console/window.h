/*
 * window.h - the module's status window as the web console reads and clicks it.
 *
 * Return contract: 1 success, 0 failure, unless a function says otherwise.
 */
#ifndef TV_SYSTEM_HOST_CONSOLE_WINDOW_H
#define TV_SYSTEM_HOST_CONSOLE_WINDOW_H

#include <cstdint>
#include <string>
#include <vector>

#include "platform/winrt.h"

namespace tolvane::host {

/* Items of the module's status window that the console reads by their meaning. */
enum { CONSOLE_CONNECTION_LIST = 99, CONSOLE_HISTORY_LIST = 100 };

struct ConsoleRow {
    std::string server;     /* connection rows: the server in hand */
    std::string text;       /* the history line, or the job's newest progress line */
    bool separator = false; /* a history rule */
};

struct ConsoleItem {
    int32_t id = 0;
    int32_t kind = 0; /* WR_ITEM_* */
    std::string text;
    int checked = 0;
    int enabled = 1;
    std::vector<ConsoleRow> rows; /* list controls */
};

struct ConsoleWindowView {
    std::string caption;
    std::vector<ConsoleItem> items; /* in the window's order */
};

/* console_window_attach - the windows the console shows and drives (the host's
 * frame and the module's status window); on the user-interface thread. */
int console_window_attach(Window *frame, Window *status);
/* console_window_detach - no more clicks; waiting clicks give up. */
void console_window_detach();
/* console_window_view - what the status window shows now, read from any thread;
 * list rows under the lock the module gave the list. 0 without a window. */
int console_window_view(ConsoleWindowView *view);
/* console_window_click - a click on item id, carried out on the user-interface
 * thread with wr_click_item so the module's dialog procedure handles it. 1 done,
 * 0 no such button or check box or it is disabled, -1 not done within
 * timeout_ms (it may still happen later). */
int console_window_click(int32_t id, int timeout_ms);

} // namespace tolvane::host

#endif
