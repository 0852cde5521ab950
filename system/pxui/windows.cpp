/*
 * windows.cpp - the in-memory windows of the window layer: window classes,
 * windows and their items, synchronous and posted messages, the default dialog
 * procedure, text, check, enabled and user-data state, redraw counts, and the
 * walking calls the host's console uses.
 *
 * Serves the module's dialogs, the dialog library (dialogs.cpp) and the host.
 * Windows are created and destroyed on the user-interface thread; any thread
 * may send or post messages and read or change a window's state (each window
 * has its own mutex; no lock is held while a window procedure runs).
 *
 * Return contract: 1 (or a count, a window, a length) for success, 0 for
 * failure; calls on a null or destroyed window do nothing and give 0.
 * Talks to window_record.h and to bounded_copy of the base library.
 */
#include "window_record.h"

#include "platform/baselib.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <strings.h>
#include <unordered_set>

namespace {

struct WindowClass {
    std::string name;
    WindowProc proc;
    Instance instance;
};

std::mutex g_registry_mutex; /* live windows, refs, destroyed flags */
std::unordered_set<Window *> g_live;

std::mutex g_class_mutex;
std::vector<WindowClass> g_classes;

struct Posted {
    Window *window; /* holds a reference until delivered */
    uint32_t message;
    uintptr_t wparam;
    intptr_t lparam;
};
std::mutex g_queue_mutex;
std::condition_variable g_queue_wake;
std::deque<Posted> g_queue;
bool g_woken = false; /* wr_wake_messages was called; guarded by g_queue_mutex */

std::atomic<Window *> g_focus{nullptr};

// find_class - a copy of the registered class called name; false when none.
bool find_class(const char *name, WindowClass *out)
{
    std::lock_guard<std::mutex> guard(g_class_mutex);
    for (const WindowClass &c : g_classes)
        if (strcasecmp(c.name.c_str(), name) == 0) {
            *out = c;
            return true;
        }
    return false;
}

// publish - enter a new window into the live set and its parent's children.
Window *publish(Window *w, Window *parent, Window *before)
{
    {
        std::lock_guard<std::mutex> guard(g_registry_mutex);
        g_live.insert(w);
    }
    if (parent) {
        std::lock_guard<std::mutex> guard(parent->mutex);
        auto at = parent->children.end();
        for (auto it = parent->children.begin(); it != parent->children.end(); ++it)
            if (*it == before)
                at = it;
        parent->children.insert(at, w);
    }
    return w;
}

// item_of - the first direct child of window with identifier id, or 0.
Window *item_of(Window *window, int32_t id)
{
    wr_internal::Held held(window);
    if (!held)
        return nullptr;
    std::lock_guard<std::mutex> guard(window->mutex);
    for (Window *child : window->children)
        if (child->id == id)
            return child;
    return nullptr;
}

// copy_text - a window's text into buffer (size bytes); its length.
int copy_text(Window *window, char *buffer, int32_t size)
{
    if (buffer && size > 0)
        buffer[0] = 0;
    wr_internal::Held held(window);
    if (!held || !buffer || size < 1)
        return 0;
    std::lock_guard<std::mutex> guard(window->mutex);
    return bounded_copy(buffer, size, window->text.c_str(), -1);
}

// set_text - replace a window's text.
int set_text(Window *window, const char *text)
{
    wr_internal::Held held(window);
    if (!held)
        return 0;
    std::lock_guard<std::mutex> guard(window->mutex);
    window->text = text ? text : "";
    return 1;
}

} // namespace

namespace wr_internal {

// acquire - the window with one more reference when alive, else 0.
Window *acquire(Window *window)
{
    if (!window)
        return nullptr;
    std::lock_guard<std::mutex> guard(g_registry_mutex);
    if (!g_live.count(window) || window->destroyed)
        return nullptr;
    window->refs++;
    return window;
}

// release - drop a reference; the last one frees a destroyed window.
void release(Window *window)
{
    bool free_it = false;
    {
        std::lock_guard<std::mutex> guard(g_registry_mutex);
        if (--window->refs == 0 && window->destroyed) {
            g_live.erase(window);
            free_it = true;
        }
    }
    if (free_it) {
        if (window->free_control)
            window->free_control(window->control);
        delete window;
    }
}

// new_item - a child item of parent, placed before `before`.
Window *new_item(Window *parent, int32_t id, int32_t kind, const char *text, Window *before)
{
    if (kind < WR_ITEM_STATIC || kind > WR_ITEM_HEADER)
        return nullptr;
    Held held(parent);
    if (!held)
        return nullptr;
    Window *w = new Window;
    w->parent = parent;
    w->id = id;
    w->kind = kind;
    w->instance = parent->instance;
    w->text = text ? text : "";
    return publish(w, parent, before);
}

// dialog_units_rect - dialog units to pixels.
WindowRect dialog_units_rect(int32_t x, int32_t y, int32_t cx, int32_t cy)
{
    WindowRect r;
    r.left = x * WR_DLU_X_NUM / WR_DLU_X_DEN;
    r.top = y * WR_DLU_Y_NUM / WR_DLU_Y_DEN;
    r.right = (x + cx) * WR_DLU_X_NUM / WR_DLU_X_DEN;
    r.bottom = (y + cy) * WR_DLU_Y_NUM / WR_DLU_Y_DEN;
    return r;
}

} // namespace wr_internal

extern "C" {

// wr_register_class - register (or replace) the window class name.
int TV_CDECL wr_register_class(const char *name, WindowProc proc, Instance instance)
{
    if (!name || !*name)
        return 0;
    std::lock_guard<std::mutex> guard(g_class_mutex);
    for (WindowClass &c : g_classes)
        if (strcasecmp(c.name.c_str(), name) == 0) {
            c.proc = proc;
            c.instance = instance;
            return 1;
        }
    g_classes.push_back(WindowClass{name, proc, instance});
    return 1;
}

// wr_create_window - a window of a registered class (or of none) under parent.
Window *TV_CDECL wr_create_window(const char *class_name, Window *parent, Instance instance)
{
    WindowClass cls{"", nullptr, nullptr};
    if (class_name && *class_name && !find_class(class_name, &cls))
        return nullptr;
    wr_internal::Held held(parent);
    if (parent && !held)
        return nullptr;
    Window *w = new Window;
    w->class_name = cls.name;
    w->proc = cls.proc;
    w->instance = instance ? instance : cls.instance;
    w->parent = parent;
    return publish(w, parent, nullptr);
}

// wr_destroy_window - send WR_MSG_DESTROY, destroy the children, unlink, free.
int TV_CDECL wr_destroy_window(Window *window)
{
    wr_internal::Held held(window);
    if (!held)
        return 0;
    wr_send_message(window, WR_MSG_DESTROY, 0, 0);
    std::vector<Window *> children;
    {
        std::lock_guard<std::mutex> guard(window->mutex);
        children = window->children;
    }
    for (Window *child : children)
        wr_destroy_window(child);
    if (Window *parent = window->parent) {
        wr_internal::Held p(parent);
        if (p) {
            std::lock_guard<std::mutex> guard(parent->mutex);
            auto &list = parent->children;
            for (auto it = list.begin(); it != list.end(); ++it)
                if (*it == window) {
                    list.erase(it);
                    break;
                }
        }
    }
    Window *focused = window;
    g_focus.compare_exchange_strong(focused, nullptr);
    std::lock_guard<std::mutex> guard(g_registry_mutex);
    window->destroyed = true;
    return 1;
}

// wr_add_item - a control of the given kind, identifier and text inside parent.
Window *TV_CDECL wr_add_item(Window *parent, int32_t id, int32_t kind, const char *text)
{
    return wr_internal::new_item(parent, id, kind, text, nullptr);
}

// wr_get_dlg_item - the first child of window with identifier id.
Window *TV_CDECL wr_get_dlg_item(Window *window, int32_t id)
{
    return item_of(window, id);
}

// wr_get_window_id - the window's identifier.
int32_t TV_CDECL wr_get_window_id(Window *window)
{
    wr_internal::Held held(window);
    return held ? window->id : 0;
}

// wr_get_parent - the window's parent, or 0.
Window *TV_CDECL wr_get_parent(Window *window)
{
    wr_internal::Held held(window);
    return held ? window->parent : nullptr;
}

// wr_send_message - call the window's procedure (or the default one) now.
intptr_t TV_CDECL wr_send_message(Window *window, uint32_t message, uintptr_t wparam,
                                  intptr_t lparam)
{
    wr_internal::Held held(window);
    if (!held)
        return 0;
    WindowProc proc;
    {
        std::lock_guard<std::mutex> guard(window->mutex);
        proc = window->proc;
    }
    if (proc)
        return proc(window, message, wparam, lparam);
    return wr_def_dlg_proc(window, message, wparam, lparam);
}

// wr_send_dlg_item_message - wr_send_message to item id of window.
intptr_t TV_CDECL wr_send_dlg_item_message(Window *window, int32_t id, uint32_t message,
                                           uintptr_t wparam, intptr_t lparam)
{
    return wr_send_message(item_of(window, id), message, wparam, lparam);
}

// wr_post_message - queue a message for the next wr_pump_messages (any thread).
int TV_CDECL wr_post_message(Window *window, uint32_t message, uintptr_t wparam, intptr_t lparam)
{
    Window *held = wr_internal::acquire(window);
    if (!held)
        return 0;
    {
        std::lock_guard<std::mutex> guard(g_queue_mutex);
        g_queue.push_back(Posted{held, message, wparam, lparam});
    }
    g_queue_wake.notify_all();
    return 1;
}

// wr_wait_messages - wait for a posted message, a wake-up or the time-out.
int TV_CDECL wr_wait_messages(uint32_t timeout_ms)
{
    std::unique_lock<std::mutex> guard(g_queue_mutex);
    g_queue_wake.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                          [] { return !g_queue.empty() || g_woken; });
    g_woken = false;
    return g_queue.empty() ? 0 : 1;
}

// wr_wake_messages - end the wait of wr_wait_messages now.
void TV_CDECL wr_wake_messages(void)
{
    {
        std::lock_guard<std::mutex> guard(g_queue_mutex);
        g_woken = true;
    }
    g_queue_wake.notify_all();
}

// wr_pump_messages - deliver the messages posted so far; how many were delivered.
int TV_CDECL wr_pump_messages(void)
{
    std::deque<Posted> batch;
    {
        std::lock_guard<std::mutex> guard(g_queue_mutex);
        batch.swap(g_queue);
    }
    int delivered = 0;
    for (const Posted &p : batch) {
        if (wr_internal::Held alive(p.window); alive) {
            wr_send_message(p.window, p.message, p.wparam, p.lparam);
            delivered++;
        }
        wr_internal::release(p.window);
    }
    return delivered;
}

// wr_def_dlg_proc - the default answer: 1 for WR_MSG_INITDIALOG, else 0.
intptr_t TV_CDECL wr_def_dlg_proc(Window *window, uint32_t message, uintptr_t wparam,
                                  intptr_t lparam)
{
    return message == WR_MSG_INITDIALOG ? 1 : 0;
}

int TV_CDECL wr_set_window_text(Window *window, const char *text)
{
    return set_text(window, text);
}

int TV_CDECL wr_get_window_text(Window *window, char *buffer, int32_t size)
{
    return copy_text(window, buffer, size);
}

int TV_CDECL wr_set_dlg_item_text(Window *window, int32_t id, const char *text)
{
    return set_text(item_of(window, id), text);
}

int TV_CDECL wr_get_dlg_item_text(Window *window, int32_t id, char *buffer, int32_t size)
{
    return copy_text(item_of(window, id), buffer, size);
}

// wr_check_dlg_button - set the check state of item id (0, 1, or 2 indeterminate).
int TV_CDECL wr_check_dlg_button(Window *window, int32_t id, int32_t checked)
{
    Window *item = item_of(window, id);
    wr_internal::Held held(item);
    if (!held)
        return 0;
    std::lock_guard<std::mutex> guard(item->mutex);
    item->checked = checked;
    return 1;
}

// wr_is_dlg_button_checked - the check state of item id (0 when there is none).
int TV_CDECL wr_is_dlg_button_checked(Window *window, int32_t id)
{
    Window *item = item_of(window, id);
    wr_internal::Held held(item);
    if (!held)
        return 0;
    std::lock_guard<std::mutex> guard(item->mutex);
    return item->checked;
}

// wr_enable_window - enable (non-zero) or disable the window.
int TV_CDECL wr_enable_window(Window *window, int32_t enabled)
{
    wr_internal::Held held(window);
    if (!held)
        return 0;
    std::lock_guard<std::mutex> guard(window->mutex);
    window->enabled = enabled ? 1 : 0;
    return 1;
}

// wr_is_window_enabled - 1 when enabled, 0 when disabled or missing.
int TV_CDECL wr_is_window_enabled(Window *window)
{
    wr_internal::Held held(window);
    if (!held)
        return 0;
    std::lock_guard<std::mutex> guard(window->mutex);
    return window->enabled;
}

// wr_invalidate - note that the window must be redrawn.
int TV_CDECL wr_invalidate(Window *window)
{
    wr_internal::Held held(window);
    if (!held)
        return 0;
    std::lock_guard<std::mutex> guard(window->mutex);
    window->redraws++;
    return 1;
}

void TV_CDECL wr_set_user_data(Window *window, intptr_t value)
{
    wr_internal::Held held(window);
    if (!held)
        return;
    std::lock_guard<std::mutex> guard(window->mutex);
    window->user_data = value;
}

intptr_t TV_CDECL wr_get_user_data(Window *window)
{
    wr_internal::Held held(window);
    if (!held)
        return 0;
    std::lock_guard<std::mutex> guard(window->mutex);
    return window->user_data;
}

// wr_get_window_kind - WR_ITEM_* of the window, -1 when there is none.
int32_t TV_CDECL wr_get_window_kind(Window *window)
{
    wr_internal::Held held(window);
    return held ? window->kind : -1;
}

// copy_name - one of the window's names into buffer; its length.
static int copy_name(Window *window, std::string Window::*name, char *buffer, int32_t size)
{
    if (buffer && size > 0)
        buffer[0] = 0;
    wr_internal::Held held(window);
    if (!held || !buffer || size < 1)
        return 0;
    std::lock_guard<std::mutex> guard(window->mutex);
    return bounded_copy(buffer, size, (window->*name).c_str(), -1);
}

// wr_get_class_name - the window's class name into buffer; its length.
int TV_CDECL wr_get_class_name(Window *window, char *buffer, int32_t size)
{
    return copy_name(window, &Window::class_name, buffer, size);
}

// wr_get_template_name - the name of the window's dialog template into buffer; its length.
int TV_CDECL wr_get_template_name(Window *window, char *buffer, int32_t size)
{
    return copy_name(window, &Window::template_name, buffer, size);
}

// wr_get_child_count - how many children the window has.
int32_t TV_CDECL wr_get_child_count(Window *window)
{
    wr_internal::Held held(window);
    if (!held)
        return 0;
    std::lock_guard<std::mutex> guard(window->mutex);
    return static_cast<int32_t>(window->children.size());
}

// wr_get_child - the index-th child in creation order, or 0.
Window *TV_CDECL wr_get_child(Window *window, int32_t index)
{
    wr_internal::Held held(window);
    if (!held)
        return nullptr;
    std::lock_guard<std::mutex> guard(window->mutex);
    if (index < 0 || static_cast<size_t>(index) >= window->children.size())
        return nullptr;
    return window->children[static_cast<size_t>(index)];
}

// wr_get_redraw_count - how often the window was invalidated.
int32_t TV_CDECL wr_get_redraw_count(Window *window)
{
    wr_internal::Held held(window);
    if (!held)
        return 0;
    std::lock_guard<std::mutex> guard(window->mutex);
    return window->redraws;
}

// wr_click_item - act as a click on item id, then tell the parent by WR_MSG_COMMAND.
int TV_CDECL wr_click_item(Window *window, int32_t id)
{
    Window *item = item_of(window, id);
    wr_internal::Held held(item);
    if (!held)
        return 0;
    if (!wr_is_window_enabled(item))
        return 0;
    if (item->kind == WR_ITEM_CHECKBOX) {
        std::lock_guard<std::mutex> guard(item->mutex);
        item->checked = item->checked ? 0 : 1;
    } else if (item->kind == WR_ITEM_RADIO) {
        /* the radio buttons next to each other form one group */
        std::vector<Window *> group;
        {
            std::lock_guard<std::mutex> guard(window->mutex);
            const auto &list = window->children;
            size_t at = 0;
            while (at < list.size() && list[at] != item)
                at++;
            size_t lo = at, hi = at;
            while (lo > 0 && list[lo - 1]->kind == WR_ITEM_RADIO)
                lo--;
            while (hi + 1 < list.size() && list[hi + 1]->kind == WR_ITEM_RADIO)
                hi++;
            for (size_t i = lo; i <= hi && i < list.size(); i++)
                group.push_back(list[i]);
        }
        for (Window *radio : group) {
            std::lock_guard<std::mutex> guard(radio->mutex);
            radio->checked = (radio == item) ? 1 : 0;
        }
    }
    wr_send_message(window, WR_MSG_COMMAND, static_cast<uint32_t>(id) & 0xffffu,
                    reinterpret_cast<intptr_t>(item));
    return 1;
}

// wr_type_item_text - act as typing into edit id: new text, then WR_EN_CHANGE.
int TV_CDECL wr_type_item_text(Window *window, int32_t id, const char *text)
{
    Window *item = item_of(window, id);
    wr_internal::Held held(item);
    if (!held || item->kind != WR_ITEM_EDIT || !wr_is_window_enabled(item))
        return 0;
    /* a one-line edit keeps what stands before the first line break */
    std::string typed = text ? text : "";
    typed = typed.substr(0, typed.find_first_of("\r\n"));
    if (typed.size() > WR_EDIT_TEXT_MAX)
        typed.resize(WR_EDIT_TEXT_MAX);
    set_text(item, typed.c_str());
    uintptr_t wparam = (static_cast<uint32_t>(id) & 0xffffu) | (uintptr_t{WR_EN_CHANGE} << 16);
    wr_send_message(window, WR_MSG_COMMAND, wparam, reinterpret_cast<intptr_t>(item));
    return 1;
}

// wr_get_window_rect - the window's rectangle in its parent, in pixels.
int TV_CDECL wr_get_window_rect(Window *window, WindowRect *out)
{
    wr_internal::Held held(window);
    if (!held || !out)
        return 0;
    std::lock_guard<std::mutex> guard(window->mutex);
    *out = window->rect;
    return 1;
}

// wr_move_window - a new position and size; with repaint the window is redrawn.
int TV_CDECL wr_move_window(Window *window, int32_t x, int32_t y, int32_t width, int32_t height,
                            int32_t repaint)
{
    wr_internal::Held held(window);
    if (!held)
        return 0;
    {
        std::lock_guard<std::mutex> guard(window->mutex);
        window->rect = WindowRect{x, y, x + (width > 0 ? width : 0), y + (height > 0 ? height : 0)};
    }
    if (repaint)
        wr_invalidate(window);
    return 1;
}

// wr_set_focus - the keyboard focus goes to window; the window that had it.
Window *TV_CDECL wr_set_focus(Window *window)
{
    wr_internal::Held held(window);
    if (window && !held)
        return nullptr;
    Window *previous = g_focus.exchange(window);
    wr_internal::Held alive(previous);
    return alive ? previous : nullptr;
}

// wr_get_focus - the window with the keyboard focus, 0 when none or it is gone.
Window *TV_CDECL wr_get_focus(void)
{
    Window *focus = g_focus.load();
    wr_internal::Held alive(focus);
    return alive ? focus : nullptr;
}

} // extern "C"
