/*
 * window.cpp - the module's status window as the console sees it: a
 * copy of every item (text, check state, enabled flag, the rows of its lists)
 * read from the window layer, and clicks carried to the user-interface thread.
 *
 * Serves http.cpp. Reading goes through the window layer's own calls,
 * which any thread may make; list rows are read with px_list_rows, under the
 * lock the module gave each list. The connection list's nodes carry the
 * module's JobSlot records: a row is the slot's server text and its newest
 * progress line ("Cleaning up..." for the separator line).
 *
 * A click is posted as a message to a small window of the host's own, so that
 * the host's user-interface thread (the one that pumps window messages in
 * `run`) makes it with wr_click_item: the module's dialog procedure handles it
 * exactly as a click in a desktop window. The requesting thread waits for it a
 * bounded time. Return contract: see window.h.
 */
#include "system/host/console/window.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "delivery/job_slot.h"
#include "platform/pxui.h"

namespace tolvane::host {

#define CONSOLE_RECEIVER_CLASS "tolvane_console"
enum { CONSOLE_MSG_CLICK = 0x8001 };

static const int32_t TEXT_BUFFER = 1024;
static const size_t ROW_TEXT_MAX = 1023;
static const size_t SERVER_TEXT_MAX = 15; /* of the slot's 18-byte field */
static const uint64_t CLICKS_REMEMBERED = 64;

static std::atomic<Window *> g_frame{nullptr};
static std::atomic<Window *> g_status{nullptr};
static std::atomic<Window *> g_receiver{nullptr};

static std::mutex g_click_mutex;
static std::condition_variable g_click_cv;
static uint64_t g_click_serial = 0;
static std::map<uint64_t, int> g_click_results; /* serial: 1 done, 0 refused */
static bool g_detached = true;

/* receiver_proc - the host window's procedure: clicks asked for by the console. */
static intptr_t TV_CDECL receiver_proc(Window *window, uint32_t message, uintptr_t wparam,
                                       intptr_t lparam)
{
    if (message != CONSOLE_MSG_CLICK)
        return wr_def_dlg_proc(window, message, wparam, lparam);
    Window *status = g_status.load();
    int done = status && wr_click_item(status, (int32_t)wparam) ? 1 : 0;
    try {
        std::lock_guard<std::mutex> guard(g_click_mutex);
        uint64_t serial = (uint64_t)lparam;
        g_click_results[serial] = done;
        /* results nobody waits for any more */
        while (!g_click_results.empty() &&
               g_click_results.begin()->first + CLICKS_REMEMBERED < serial)
            g_click_results.erase(g_click_results.begin());
    } catch (...) {
    }
    g_click_cv.notify_all();
    return done;
}

/* console_window_attach - remember the windows; make the receiver of clicks. */
int console_window_attach(Window *frame, Window *status)
{
    if (!status)
        return 0;
    wr_register_class(CONSOLE_RECEIVER_CLASS, receiver_proc, nullptr);
    Window *receiver = wr_create_window(CONSOLE_RECEIVER_CLASS, nullptr, nullptr);
    if (!receiver)
        return 0;
    g_frame.store(frame);
    g_status.store(status);
    g_receiver.store(receiver);
    std::lock_guard<std::mutex> guard(g_click_mutex);
    g_detached = false;
    return 1;
}

/* console_window_detach - waiting clicks give up; the receiver goes. */
void console_window_detach()
{
    {
        std::lock_guard<std::mutex> guard(g_click_mutex);
        g_detached = true;
    }
    g_click_cv.notify_all();
    Window *receiver = g_receiver.exchange(nullptr);
    if (receiver)
        wr_destroy_window(receiver);
}

/* window_text - a window's text. */
static std::string window_text(Window *window)
{
    char buffer[TEXT_BUFFER];
    wr_get_window_text(window, buffer, sizeof buffer);
    return buffer;
}

/* bounded_text - a node's text, at most ROW_TEXT_MAX characters. */
static std::string bounded_text(const void *data)
{
    if (!data)
        return "";
    const char *text = (const char *)data;
    return std::string(text, strnlen(text, ROW_TEXT_MAX));
}

/* history_row - one line of the console history (under the module's list lock). */
static void TV_CDECL history_row(void *ctx, ListNode *node)
{
    auto *rows = (std::vector<ConsoleRow> *)ctx;
    try {
        ConsoleRow row;
        row.text = bounded_text(node ? node->data : nullptr);
        row.separator = row.text == PROGRESS_SEPARATOR;
        if (row.separator)
            row.text.clear();
        rows->push_back(std::move(row));
    } catch (...) {
    }
}

/* connection_row - one running job: its server and newest progress line (under
 * the module's list lock, which keeps the slot on the list). */
static void TV_CDECL connection_row(void *ctx, ListNode *node)
{
    auto *rows = (std::vector<ConsoleRow> *)ctx;
    try {
        const JobSlot *slot = node ? (const JobSlot *)node->data : nullptr;
        if (!slot)
            return;
        ConsoleRow row;
        row.server = std::string(slot->server, strnlen(slot->server, SERVER_TEXT_MAX));
        const ListNode *newest = slot->progress.last;
        if (newest && newest->data) {
            row.text = bounded_text(newest->data);
            if (row.text == PROGRESS_SEPARATOR)
                row.text = "Cleaning up...";
        }
        rows->push_back(std::move(row));
    } catch (...) {
    }
}

/* console_window_view - every item of the status window in its order. */
int console_window_view(ConsoleWindowView *view)
{
    Window *status = g_status.load();
    if (!status || !view)
        return 0;
    view->items.clear();
    Window *frame = g_frame.load();
    view->caption = frame ? window_text(frame) : "";
    if (view->caption.empty())
        view->caption = window_text(status);
    int32_t count = wr_get_child_count(status);
    for (int32_t i = 0; i < count; i++) {
        Window *child = wr_get_child(status, i);
        int32_t kind = wr_get_window_kind(child);
        if (!child || kind < 0 || kind == WR_ITEM_PLACEHOLDER)
            continue;
        ConsoleItem item;
        item.id = wr_get_window_id(child);
        item.kind = kind;
        item.text = window_text(child);
        item.enabled = wr_is_window_enabled(child) ? 1 : 0;
        if (kind == WR_ITEM_CHECKBOX || kind == WR_ITEM_RADIO)
            item.checked = wr_is_dlg_button_checked(status, item.id);
        if (kind == WR_ITEM_LIST)
            px_list_rows(child, item.id == CONSOLE_CONNECTION_LIST ? connection_row : history_row,
                         &item.rows);
        view->items.push_back(std::move(item));
    }
    return 1;
}

/* clickable - item id of the status window is an enabled button or check box. */
static bool clickable(Window *status, int32_t id)
{
    Window *item = wr_get_dlg_item(status, id);
    int32_t kind = wr_get_window_kind(item);
    return item && wr_is_window_enabled(item) &&
           (kind == WR_ITEM_BUTTON || kind == WR_ITEM_CHECKBOX || kind == WR_ITEM_RADIO);
}

/* console_window_click - post the click to the user-interface thread and wait. */
int console_window_click(int32_t id, int timeout_ms)
{
    Window *status = g_status.load();
    Window *receiver = g_receiver.load();
    if (!status || !receiver || !clickable(status, id))
        return 0;
    std::unique_lock<std::mutex> lock(g_click_mutex);
    if (g_detached)
        return -1;
    uint64_t serial = ++g_click_serial;
    if (!wr_post_message(receiver, CONSOLE_MSG_CLICK, (uintptr_t)id, (intptr_t)serial))
        return -1;
    g_click_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [serial] { return g_detached || g_click_results.count(serial) != 0; });
    auto found = g_click_results.find(serial);
    if (found == g_click_results.end())
        return -1;
    int done = found->second;
    g_click_results.erase(found);
    return done;
}

} // namespace tolvane::host
