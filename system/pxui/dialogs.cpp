/*
 * dialogs.cpp - the dialog library: modeless dialogs built from a module's
 * templates (xCreateDialog), list controls over template placeholders
 * (list_by_template) with their messages, observers and row walking, and the
 * record-keeping of centre_window and standard_dialog_setup.
 *
 * Serves the module's status window and property pages, and the host's
 * console, which renders a list by walking it under the lock its owner gave.
 * Dialogs are built on the user-interface thread; a list control's messages
 * may come from any thread (the module's delivery threads and poller send them
 * after leaving the list's lock), so its record has a mutex of its own and no
 * lock is held while an observer runs.
 *
 * Return contract: a window, 1 or a count for success, 0 for failure.
 * Talks to windows.cpp (window_record.h), resources.cpp (wr_find_dialog) and
 * the base library's critical sections.
 */
#include "window_record.h"

#include "platform/pxui.h"

#include <condition_variable>

namespace {

/* The site number a list passes when it takes its owner's lock. */
constexpr int32_t LIST_LOCK_SITE = 1638;

thread_local int t_observer_depth = 0;

struct ListControl {
    std::mutex mutex;
    std::condition_variable idle;
    ListDescription description{};
    bool described = false;
    int32_t flags = 0;
    CsxLock *lock = nullptr;
    int32_t redraws = 0;
    int32_t removals = 0;
    int32_t shows = 0;
    ListObserver observer = nullptr;
    void *observer_ctx = nullptr;
    int32_t observers_running = 0;
};

// free_list_control - the window record's release of its list control.
void free_list_control(void *raw)
{
    delete static_cast<ListControl *>(raw);
}

// control_of - the list control of an acquired window, or 0.
ListControl *control_of(Window *window)
{
    if (window->kind != WR_ITEM_LIST)
        return nullptr;
    std::lock_guard<std::mutex> guard(window->mutex);
    return static_cast<ListControl *>(window->control);
}

// list_event - count a list message, mark the list for redrawing, tell the observer.
intptr_t list_event(Window *window, ListControl *list, uint32_t message, intptr_t lparam)
{
    ListObserver observer;
    void *ctx;
    ListNode *node = nullptr;
    {
        std::lock_guard<std::mutex> guard(list->mutex);
        if (message == PX_MSG_REDRAW_LIST) {
            list->redraws++;
        } else if (message == PX_MSG_LINES_REMOVED) {
            list->removals++;
        } else {
            list->shows++;
            node = reinterpret_cast<ListNode *>(lparam);
        }
        observer = list->observer;
        ctx = list->observer_ctx;
        if (observer)
            list->observers_running++;
    }
    wr_invalidate(window);
    if (observer) {
        t_observer_depth++;
        observer(ctx, message, node);
        t_observer_depth--;
        std::lock_guard<std::mutex> guard(list->mutex);
        if (--list->observers_running == 0)
            list->idle.notify_all();
    }
    return 1;
}

// list_control_proc - the window procedure of every list control.
intptr_t TV_CDECL list_control_proc(Window *window, uint32_t message, uintptr_t wparam,
                                    intptr_t lparam)
{
    ListControl *list = control_of(window);
    if (!list)
        return wr_def_dlg_proc(window, message, wparam, lparam);
    switch (message) {
    case PX_MSG_SET_LIST_LOCK: {
        std::lock_guard<std::mutex> guard(list->mutex);
        list->lock = reinterpret_cast<CsxLock *>(lparam);
        return 1;
    }
    case PX_MSG_REDRAW_LIST:
    case PX_MSG_LINES_REMOVED:
    case PX_MSG_SHOW_NODE:
        return list_event(window, list, message, lparam);
    default:
        return wr_def_dlg_proc(window, message, wparam, lparam);
    }
}

} // namespace

extern "C" {

// xCreateDialog - a modeless dialog from template name, its items, WR_MSG_INITDIALOG.
Window *TV_CDECL xCreateDialog(Instance instance, const char *name, Window *parent, intptr_t param)
{
    const DialogTemplate *tpl = wr_find_dialog(instance, name);
    if (!tpl)
        return nullptr;
    Window *dialog = wr_create_window(tpl->class_name, parent, instance);
    if (!dialog)
        return nullptr;
    wr_set_window_text(dialog, tpl->caption);
    for (int32_t i = 0; tpl->items && i < tpl->item_count; i++) {
        const DialogItemTemplate &item = tpl->items[i];
        if (!wr_add_item(dialog, item.id, item.kind, item.text)) {
            wr_destroy_window(dialog);
            return nullptr;
        }
    }
    wr_send_message(dialog, WR_MSG_INITDIALOG, 0, param);
    return dialog;
}

// list_by_template - replace placeholder item placeholder_id by list control list_id.
Window *TV_CDECL list_by_template(Window *dialog, int32_t placeholder_id, int32_t list_id,
                                  int32_t flags)
{
    Window *placeholder = wr_get_dlg_item(dialog, placeholder_id);
    wr_internal::Held held(placeholder);
    if (!held || placeholder->kind != WR_ITEM_PLACEHOLDER)
        return nullptr;
    std::string columns;
    {
        std::lock_guard<std::mutex> guard(placeholder->mutex);
        columns = placeholder->text;
    }
    Window *window =
        wr_internal::new_item(dialog, list_id, WR_ITEM_LIST, columns.c_str(), placeholder);
    if (!window)
        return nullptr;
    ListControl *list = new ListControl;
    list->flags = flags;
    {
        std::lock_guard<std::mutex> guard(window->mutex);
        window->control = list;
        window->free_control = free_list_control;
        window->proc = list_control_proc;
    }
    wr_destroy_window(placeholder);

    ListDescription description{};
    description.owner = dialog;
    wr_send_message(dialog, PX_MSG_DESCRIBE_LIST, static_cast<uintptr_t>(list_id),
                    reinterpret_cast<intptr_t>(&description));
    std::lock_guard<std::mutex> guard(list->mutex);
    list->description = description;
    list->described = true;
    return window;
}

// centre_window - note that the window was centred (there is no screen here).
int TV_CDECL centre_window(Window *window)
{
    wr_internal::Held held(window);
    if (!held)
        return 0;
    std::lock_guard<std::mutex> guard(window->mutex);
    window->centred++;
    return 1;
}

// standard_dialog_setup - note the standard set-up of a dialog.
int TV_CDECL standard_dialog_setup(Window *window, Instance instance)
{
    wr_internal::Held held(window);
    if (!held)
        return 0;
    std::lock_guard<std::mutex> guard(window->mutex);
    window->setups++;
    return 1;
}

// px_set_list_observer - install (or, with 0, remove) the list's observer.
int TV_CDECL px_set_list_observer(Window *window, ListObserver observer, void *ctx)
{
    wr_internal::Held held(window);
    ListControl *list = held ? control_of(window) : nullptr;
    if (!list)
        return 0;
    std::unique_lock<std::mutex> guard(list->mutex);
    list->observer = observer;
    list->observer_ctx = ctx;
    if (t_observer_depth == 0)
        list->idle.wait(guard, [list] { return list->observers_running == 0; });
    return 1;
}

// px_list_rows - row(ctx, node) for every node of the shown list, under its lock.
int TV_CDECL px_list_rows(Window *window, ListRowVisitor row, void *ctx)
{
    wr_internal::Held held(window);
    ListControl *list = held ? control_of(window) : nullptr;
    if (!list || !row)
        return 0;
    ItemList *items;
    CsxLock *lock;
    {
        std::lock_guard<std::mutex> guard(list->mutex);
        items = list->description.list;
        lock = list->lock;
    }
    if (!items)
        return 0;
    if (lock)
        csx_EnterCriticalSection(lock, LIST_LOCK_SITE);
    int rows = 0;
    for (ListNode *node = items->first; node; node = node->next) {
        row(ctx, node);
        rows++;
    }
    if (lock)
        csx_LeaveCriticalSection(lock);
    return rows;
}

// px_get_list_description - a copy of the list's description.
int TV_CDECL px_get_list_description(Window *window, ListDescription *out)
{
    wr_internal::Held held(window);
    ListControl *list = held ? control_of(window) : nullptr;
    if (!list || !out)
        return 0;
    std::lock_guard<std::mutex> guard(list->mutex);
    *out = list->description;
    return 1;
}

// px_list_message_count - how many of message the list received.
int32_t TV_CDECL px_list_message_count(Window *window, uint32_t message)
{
    wr_internal::Held held(window);
    ListControl *list = held ? control_of(window) : nullptr;
    if (!list)
        return 0;
    std::lock_guard<std::mutex> guard(list->mutex);
    switch (message) {
    case PX_MSG_REDRAW_LIST:
        return list->redraws;
    case PX_MSG_LINES_REMOVED:
        return list->removals;
    case PX_MSG_SHOW_NODE:
        return list->shows;
    default:
        return 0;
    }
}

int32_t TV_CDECL px_centre_count(Window *window)
{
    wr_internal::Held held(window);
    if (!held)
        return 0;
    std::lock_guard<std::mutex> guard(window->mutex);
    return window->centred;
}

int32_t TV_CDECL px_setup_count(Window *window)
{
    wr_internal::Held held(window);
    if (!held)
        return 0;
    std::lock_guard<std::mutex> guard(window->mutex);
    return window->setups;
}

} // extern "C"
