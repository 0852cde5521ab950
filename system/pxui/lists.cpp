/*
 * lists.cpp - the dialog library's list controls: made over a template's
 * placeholder (list_by_template, or create_framed_list_by_template with a
 * column header), their messages, observers and row walking, the rows drawn
 * by the owner's routine into recording device contexts, the selection marks,
 * row selection and activation, copying the selection, and the helpers a
 * drawing routine uses (standard_drawing_setup, ldu_get_drawing_cell).
 *
 * Serves the module's status window and access-control page, and the host's
 * console, which paints a list's rows and reads what was drawn. A list's
 * messages may come from any thread (the module's delivery threads and poller
 * send them after leaving the list's lock), so each list has a mutex of its
 * own; no lock of the library is held while an observer or a drawing routine
 * runs. Lock order: the owner's list lock before a list's mutex.
 *
 * Return contract: a window, 1 or a count for success, 0 for failure.
 * Talks to windows.cpp (window_record.h), dialogs.cpp, the clipboard and the
 * device contexts of the window layer, and the base library's critical
 * sections.
 */
#include "window_record.h"

#include "platform/pxui.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <utility>

namespace {

/* The site number a list passes when it takes its owner's lock. */
constexpr int32_t LIST_LOCK_SITE = 1638;
constexpr int32_t HEADER_HEIGHT = 20;
constexpr int32_t DEFAULT_ROW_WIDTH = 400;

thread_local int t_observer_depth = 0;

/* An item's marks are kept for the node and the data it carried, so a node
 * made later at the same address does not inherit them. */
using MarkKey = std::pair<const ListNode *, const void *>;

struct ListControl {
    std::mutex mutex;
    std::condition_variable idle;
    ListDescription description{};
    bool described = false;
    int32_t flags = 0;
    int32_t frame = 0;
    int32_t header_id = 0;
    CsxLock *lock = nullptr;
    int32_t redraws = 0;
    int32_t removals = 0;
    int32_t shows = 0;
    ListObserver observer = nullptr;
    void *observer_ctx = nullptr;
    int32_t observers_running = 0;
    std::map<MarkKey, uint16_t> marks;
    MarkKey current{nullptr, nullptr}; /* the current row */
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

// Shown - the list a control shows, held under the owner's lock while in scope.
struct Shown {
    ItemList *items = nullptr;
    CsxLock *lock = nullptr;
    explicit Shown(ListControl *list)
    {
        {
            std::lock_guard<std::mutex> guard(list->mutex);
            items = list->description.list;
            lock = list->lock;
        }
        if (items && lock)
            csx_EnterCriticalSection(lock, LIST_LOCK_SITE);
    }
    ~Shown()
    {
        if (items && lock)
            csx_LeaveCriticalSection(lock);
    }
    Shown(const Shown &) = delete;
    Shown &operator=(const Shown &) = delete;
};

// key_of - the mark key of a node.
MarkKey key_of(const ListNode *node)
{
    return MarkKey{node, node ? node->data : nullptr};
}

// forget_gone_marks - drop the marks of items no longer shown (owner's lock held).
void forget_gone_marks(ListControl *list, const ItemList *items)
{
    std::set<MarkKey> shown;
    for (const ListNode *node = items ? items->first : nullptr; node; node = node->next)
        shown.insert(key_of(node));
    std::lock_guard<std::mutex> guard(list->mutex);
    for (auto it = list->marks.begin(); it != list->marks.end();)
        it = shown.count(it->first) ? std::next(it) : list->marks.erase(it);
    if (!shown.count(list->current))
        list->current = MarkKey{nullptr, nullptr};
}

// has_marks - the list keeps any mark or a current row.
bool has_marks(ListControl *list)
{
    std::lock_guard<std::mutex> guard(list->mutex);
    return !list->marks.empty() || list->current.first;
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
    if (message != PX_MSG_SHOW_NODE && has_marks(list)) {
        Shown shown(list);
        forget_gone_marks(list, shown.items);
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

// make_list - list control list_id over the placeholder, with its rectangle.
Window *make_list(Window *dialog, Window *placeholder, int32_t list_id, int32_t flags,
                  int32_t frame, int32_t header_id, const WindowRect &rect)
{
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
    list->frame = frame;
    list->header_id = header_id;
    wr_internal::attach_control(window, list, free_list_control);
    {
        std::lock_guard<std::mutex> guard(window->mutex);
        window->proc = list_control_proc;
        window->rect = rect;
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

// placeholder_of - item placeholder_id of dialog when it is a placeholder, acquired.
Window *placeholder_of(Window *dialog, int32_t placeholder_id)
{
    Window *placeholder = wr_internal::acquire(wr_get_dlg_item(dialog, placeholder_id));
    if (placeholder && placeholder->kind != WR_ITEM_PLACEHOLDER) {
        wr_internal::release(placeholder);
        return nullptr;
    }
    return placeholder;
}

// column_at - column index of a column template; false when there is none.
bool column_at(const std::string &columns, int32_t index, ListColumn *out)
{
    if (index < 0 || index >= PX_COLUMNS_MAX)
        return false;
    size_t start = 0;
    for (int32_t i = 0; i < index; i++) {
        start = columns.find(';', start);
        if (start == std::string::npos)
            return false;
        start++;
    }
    std::string field = columns.substr(start, columns.find(';', start) - start);
    if (field.empty())
        return false;
    size_t comma = field.find(',');
    std::string title = field.substr(0, comma);
    ListColumn column{};
    bounded_copy(column.title, sizeof column.title, title.c_str(), -1);
    if (comma != std::string::npos) {
        const char *rest = field.c_str() + comma + 1;
        column.width = static_cast<int32_t>(std::strtol(rest, nullptr, 10));
        const char *format = std::strchr(rest, ',');
        if (format)
            column.format = static_cast<int32_t>(std::strtol(format + 1, nullptr, 10));
    }
    if (column.width < 0)
        column.width = 0;
    *out = column;
    return true;
}

// header_text - the column template of a header item.
bool header_text(Window *header, std::string *out)
{
    wr_internal::Held held(header);
    if (!held || header->kind != WR_ITEM_HEADER)
        return false;
    std::lock_guard<std::mutex> guard(header->mutex);
    *out = header->text;
    return true;
}

// node_at - the index-th node of the shown list (owner's lock held), or 0.
ListNode *node_at(const ItemList *items, int32_t index)
{
    int32_t i = 0;
    for (ListNode *node = items ? items->first : nullptr; node; node = node->next, i++)
        if (i == index)
            return node;
    return nullptr;
}

// held_list - the list control of window, with the window acquired by held.
ListControl *held_list(const wr_internal::Held &held)
{
    return held ? control_of(held.w) : nullptr;
}

} // namespace

extern "C" {

// list_by_template - replace placeholder item placeholder_id by list control list_id.
Window *TV_CDECL list_by_template(Window *dialog, int32_t placeholder_id, int32_t list_id,
                                  int32_t flags)
{
    Window *placeholder = placeholder_of(dialog, placeholder_id);
    if (!placeholder)
        return nullptr;
    WindowRect rect;
    wr_get_window_rect(placeholder, &rect);
    Window *list = make_list(dialog, placeholder, list_id, flags, 0, 0, rect);
    wr_internal::release(placeholder);
    return list;
}

// create_framed_list_by_template - a column header and a list over the placeholder.
Window *TV_CDECL create_framed_list_by_template(Window *dialog, int32_t placeholder_id,
                                                int32_t list_id, int32_t header_id, int32_t frame,
                                                int32_t flags)
{
    Window *placeholder = placeholder_of(dialog, placeholder_id);
    if (!placeholder)
        return nullptr;
    WindowRect rect;
    wr_get_window_rect(placeholder, &rect);
    std::string columns;
    {
        std::lock_guard<std::mutex> guard(placeholder->mutex);
        columns = placeholder->text;
    }
    Window *header =
        wr_internal::new_item(dialog, header_id, WR_ITEM_HEADER, columns.c_str(), placeholder);
    Window *list = nullptr;
    if (header) {
        WindowRect strip = rect;
        strip.bottom = rect.top + HEADER_HEIGHT;
        wr_move_window(header, strip.left, strip.top, strip.right - strip.left, HEADER_HEIGHT, 0);
        WindowRect below = rect;
        below.top = rect.top + HEADER_HEIGHT < rect.bottom ? rect.top + HEADER_HEIGHT : rect.bottom;
        list = make_list(dialog, placeholder, list_id, flags, frame, header_id, below);
        if (!list)
            wr_destroy_window(header);
    }
    wr_internal::release(placeholder);
    return list;
}

// px_get_list_column - one column of a header's template.
int TV_CDECL px_get_list_column(Window *header, int32_t column, ListColumn *out)
{
    std::string columns;
    if (!out || !header_text(header, &columns))
        return 0;
    return column_at(columns, column, out) ? 1 : 0;
}

// ldu_get_drawing_cell - the cell of column within row, by the header's widths.
int TV_CDECL ldu_get_drawing_cell(Window *dialog, int32_t header_id, int32_t column,
                                  const WindowRect *row, WindowRect *cell)
{
    std::string columns;
    if (!row || !cell || !header_text(wr_get_dlg_item(dialog, header_id), &columns))
        return 0;
    int32_t left = row->left;
    ListColumn c{};
    for (int32_t i = 0; i < column; i++) {
        if (!column_at(columns, i, &c))
            return 0;
        left += c.width;
    }
    if (!column_at(columns, column, &c))
        return 0;
    *cell = WindowRect{left, row->top, left + c.width, row->bottom};
    return 1;
}

// standard_drawing_setup - colours of the row's state, opaque, left, filled.
int TV_CDECL standard_drawing_setup(DeviceContext *dc, const WindowRect *rect, uint32_t state)
{
    if (!dc || !rect)
        return 0;
    bool selected = (state & PX_ROW_SELECTED) != 0;
    ColorRef ground = wr_get_sys_color(selected ? WR_COLOR_HIGHLIGHT : WR_COLOR_WINDOW);
    wr_set_text_color(dc,
                      wr_get_sys_color(selected ? WR_COLOR_HIGHLIGHTTEXT : WR_COLOR_WINDOWTEXT));
    wr_set_bk_color(dc, ground);
    wr_set_bk_mode(dc, WR_BK_OPAQUE);
    wr_set_text_align(dc, WR_TA_LEFT);
    wr_fill_rect(dc, rect, ground);
    return 1;
}

// ldu_get_item_marks - the marks the list keeps for item.
uint16_t TV_CDECL ldu_get_item_marks(Window *window, ListNode *item)
{
    wr_internal::Held held(window);
    ListControl *list = held_list(held);
    if (!list || !item)
        return 0;
    std::lock_guard<std::mutex> guard(list->mutex);
    auto found = list->marks.find(key_of(item));
    return found == list->marks.end() ? 0 : found->second;
}

// ldu_set_item_marks - replace the marks of item.
int TV_CDECL ldu_set_item_marks(Window *window, ListNode *item, uint16_t marks)
{
    wr_internal::Held held(window);
    ListControl *list = held_list(held);
    if (!list || !item)
        return 0;
    std::lock_guard<std::mutex> guard(list->mutex);
    if (marks)
        list->marks[key_of(item)] = marks;
    else
        list->marks.erase(key_of(item));
    return 1;
}

// copy_list_selection - the selected texts of list, one line each, to the clipboard.
int TV_CDECL copy_list_selection(ItemList *items, Window *window)
{
    wr_internal::Held held(window);
    ListControl *list = held_list(held);
    if (!list || !items)
        return 0;
    std::string text;
    int lines = 0;
    {
        Shown shown(list);
        std::lock_guard<std::mutex> guard(list->mutex);
        for (const ListNode *node = items->first; node; node = node->next) {
            auto found = list->marks.find(key_of(node));
            if (found == list->marks.end() || !(found->second & PX_MARK_SELECTED) || !node->data)
                continue;
            const char *line = static_cast<const char *>(node->data);
            text.append(line, strnlen(line, WR_CLIPBOARD_MAX));
            text += "\r\n";
            lines++;
            if (text.size() >= WR_CLIPBOARD_MAX)
                break;
        }
    }
    wr_set_clipboard_text(text.c_str());
    return lines;
}

// px_paint_list - every row drawn by the owner's routine, handed to painted.
int32_t TV_CDECL px_paint_list(Window *window, ListRowPainted painted, void *ctx)
{
    wr_internal::Held held(window);
    ListControl *list = held_list(held);
    if (!list)
        return 0;
    ListDescription description;
    {
        std::lock_guard<std::mutex> guard(list->mutex);
        description = list->description;
    }
    if (!description.draw || !description.list)
        return 0;
    WindowRect bounds;
    wr_get_window_rect(window, &bounds);
    int32_t width = bounds.right - bounds.left > 0 ? bounds.right - bounds.left : DEFAULT_ROW_WIDTH;
    bool focused = wr_get_focus() == window;

    Shown shown(list);
    int32_t index = 0;
    for (ListNode *node = shown.items->first; node; node = node->next, index++) {
        uint32_t state = 0;
        {
            std::lock_guard<std::mutex> guard(list->mutex);
            auto found = list->marks.find(key_of(node));
            if (found != list->marks.end() && (found->second & PX_MARK_SELECTED))
                state |= PX_ROW_SELECTED;
            if (focused && list->current == key_of(node))
                state |= PX_ROW_FOCUS;
        }
        WindowRect rect{0, index * PX_LIST_ROW_HEIGHT, width, (index + 1) * PX_LIST_ROW_HEIGHT};
        DeviceContext *dc = wr_create_record_dc();
        wr_select_font(dc, description.font);
        description.draw(node, dc, &rect, state, description.owner);
        if (painted)
            painted(ctx, index, node, state, &rect, dc);
        wr_delete_dc(dc);
    }
    return index;
}

// px_list_select - select row index (alone, or toggled); -1 clears the marks.
int TV_CDECL px_list_select(Window *window, int32_t index, int32_t mode)
{
    wr_internal::Held held(window);
    ListControl *list = held_list(held);
    if (!list)
        return 0;
    {
        Shown shown(list);
        ListNode *node = index < 0 ? nullptr : node_at(shown.items, index);
        if (index >= 0 && !node)
            return 0;
        std::lock_guard<std::mutex> guard(list->mutex);
        if (!node) {
            list->marks.clear();
        } else if (mode == PX_SELECT_TOGGLE) {
            uint16_t &marks = list->marks[key_of(node)];
            marks ^= PX_MARK_SELECTED;
            if (!marks)
                list->marks.erase(key_of(node));
        } else {
            list->marks.clear();
            list->marks[key_of(node)] = PX_MARK_SELECTED;
        }
        list->current = key_of(node);
    }
    wr_set_focus(window);
    wr_invalidate(window);
    return 1;
}

// px_list_activate - row index alone selected, then the owner hears of it.
int TV_CDECL px_list_activate(Window *window, int32_t index)
{
    if (index < 0 || !px_list_select(window, index, PX_SELECT_ONLY))
        return 0;
    wr_internal::Held held(window);
    ListControl *list = held_list(held);
    if (!list)
        return 0;
    Window *owner;
    {
        std::lock_guard<std::mutex> guard(list->mutex);
        owner = list->description.owner;
    }
    wr_send_message(owner ? owner : wr_get_parent(window), PX_MSG_ITEM_ACTIVATED,
                    static_cast<uintptr_t>(wr_get_window_id(window)),
                    reinterpret_cast<intptr_t>(window));
    return 1;
}

// px_set_list_observer - install (or, with 0, remove) the list's observer.
int TV_CDECL px_set_list_observer(Window *window, ListObserver observer, void *ctx)
{
    wr_internal::Held held(window);
    ListControl *list = held_list(held);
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
    ListControl *list = held_list(held);
    if (!list || !row)
        return 0;
    Shown shown(list);
    if (!shown.items)
        return 0;
    int rows = 0;
    for (ListNode *node = shown.items->first; node; node = node->next) {
        row(ctx, node);
        rows++;
    }
    return rows;
}

// px_get_list_description - a copy of the list's description.
int TV_CDECL px_get_list_description(Window *window, ListDescription *out)
{
    wr_internal::Held held(window);
    ListControl *list = held_list(held);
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
    ListControl *list = held_list(held);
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

} // extern "C"
