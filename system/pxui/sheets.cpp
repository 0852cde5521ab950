/*
 * sheets.cpp - modal property sheets of the dialog library: a sheet window
 * with its buttons and the tabs of its pages, each page a dialog of its own
 * template made when it is first shown, and the notifications the pages get
 * (shown, left, Help, Apply on OK, Reset on Cancel).
 *
 * Serves the module's configuration sheet, and whoever operates it (tests, the
 * host's console) through px_sheet_select_page and clicks on its buttons. The
 * sheet runs on the user-interface thread in a modal loop (modal.cpp); its
 * record has a mutex so that its pages may be read from other threads.
 *
 * Return contract: px_property_sheet 1 after OK (or after Apply), 0 after
 * Cancel, -1 when the sheet could not be shown; the rest 1 (a count, a window)
 * for success, 0 (-1 for counts) when the window is not a sheet.
 * Talks to windows.cpp (window_record.h), dialogs.cpp, modal.cpp and the
 * string resources.
 */
#include "window_record.h"

#include "platform/baselib.h"
#include "platform/pxui.h"

#include <string>

namespace {

constexpr int32_t MARGIN = 8;
constexpr int32_t TAB_HEIGHT = 24;
constexpr int32_t BUTTON_WIDTH = 80;
constexpr int32_t BUTTON_HEIGHT = 24;
constexpr int32_t TITLE_MAX = 128;

struct SheetPage {
    PropertySheetPage desc{};
    const DialogTemplate *tpl = nullptr;
    std::string title;
    Window *window = nullptr;
};

struct SheetRecord {
    std::mutex mutex; /* pages' windows and the current page */
    std::vector<SheetPage> pages;
    int32_t current = -1;
    uint32_t flags = 0;
    bool applied = false;
};

void free_sheet(void *raw)
{
    delete static_cast<SheetRecord *>(raw);
}

// sheet_of - the record of an acquired sheet window, or 0.
SheetRecord *sheet_of(const wr_internal::Held &held)
{
    if (!held)
        return nullptr;
    return static_cast<SheetRecord *>(wr_internal::control_if_class(held.w, PX_SHEET_CLASS));
}

// notify - tell one page of the sheet; the page's answer.
intptr_t notify(Window *sheet, Window *page, int32_t code)
{
    NotifyHeader header{sheet, 0, code};
    return wr_send_message(page, WR_MSG_NOTIFY, 0, reinterpret_cast<intptr_t>(&header));
}

// made_pages - the windows of the pages made so far, in page order.
std::vector<Window *> made_pages(SheetRecord *record)
{
    std::vector<Window *> pages;
    std::lock_guard<std::mutex> guard(record->mutex);
    for (const SheetPage &page : record->pages)
        if (page.window)
            pages.push_back(page.window);
    return pages;
}

// current_page - the window of the page shown, or 0.
Window *current_page(SheetRecord *record)
{
    std::lock_guard<std::mutex> guard(record->mutex);
    if (record->current < 0)
        return nullptr;
    return record->pages[static_cast<size_t>(record->current)].window;
}

// notify_all - every page made so far gets code.
void notify_all(Window *sheet, SheetRecord *record, int32_t code)
{
    for (Window *page : made_pages(record))
        notify(sheet, page, code);
}

// show_page - leave the page shown, make page index when needed, show it.
bool show_page(Window *sheet, SheetRecord *record, int32_t index)
{
    SheetPage page;
    {
        std::lock_guard<std::mutex> guard(record->mutex);
        if (index < 0 || static_cast<size_t>(index) >= record->pages.size())
            return false;
        if (index == record->current)
            return true;
        page = record->pages[static_cast<size_t>(index)];
    }
    if (Window *left = current_page(record))
        notify(sheet, left, PX_PSN_KILLACTIVE);
    if (!page.window) {
        page.window = wr_internal::build_dialog(page.desc.instance, page.tpl, sheet, page.desc.proc,
                                                "", page.desc.param, false);
        if (!page.window)
            return false;
        WindowRect size;
        wr_get_window_rect(page.window, &size);
        wr_move_window(page.window, MARGIN, MARGIN + TAB_HEIGHT, size.right, size.bottom, 0);
        {
            std::lock_guard<std::mutex> guard(record->mutex);
            record->pages[static_cast<size_t>(index)].window = page.window;
        }
        wr_send_message(page.window, WR_MSG_INITDIALOG, 0, page.desc.param);
    }
    {
        std::lock_guard<std::mutex> guard(record->mutex);
        record->current = index;
    }
    if (Window *help = wr_get_dlg_item(sheet, PX_SHEET_HELP))
        wr_enable_window(help, (page.desc.flags & PX_PSP_HASHELP) ? 1 : 0);
    notify(sheet, page.window, PX_PSN_SETACTIVE);
    wr_invalidate(sheet);
    return true;
}

// cancel_sheet - Cancel: every page made is reset, the loop ends.
void cancel_sheet(Window *sheet)
{
    wr_internal::Held held(sheet);
    SheetRecord *record = sheet_of(held);
    if (!record)
        return;
    notify_all(sheet, record, PX_PSN_RESET);
    px_end_modal(sheet, record->applied ? 1 : 0);
}

// sheet_proc - the sheet's buttons.
intptr_t TV_CDECL sheet_proc(Window *sheet, uint32_t message, uintptr_t wparam, intptr_t lparam)
{
    wr_internal::Held held(sheet);
    SheetRecord *record = sheet_of(held);
    if (!record || message != WR_MSG_COMMAND || ((wparam >> 16) & 0xffffu) != WR_BN_CLICKED)
        return wr_def_dlg_proc(sheet, message, wparam, lparam);
    switch (wparam & 0xffffu) {
    case PX_SHEET_OK:
        if (Window *page = current_page(record))
            notify(sheet, page, PX_PSN_KILLACTIVE);
        notify_all(sheet, record, PX_PSN_APPLY);
        px_end_modal(sheet, 1);
        return 1;
    case PX_SHEET_APPLY:
        notify_all(sheet, record, PX_PSN_APPLY);
        record->applied = true;
        return 1;
    case PX_SHEET_CANCEL:
        cancel_sheet(sheet);
        return 1;
    case PX_SHEET_HELP:
        if (Window *page = current_page(record))
            notify(sheet, page, PX_PSN_HELP);
        return 1;
    default:
        return 0;
    }
}

// add_button - one of the sheet's buttons, placed from the right at slot.
void add_button(Window *sheet, int32_t id, const char *text, int32_t slot, const WindowRect &area)
{
    Window *button = wr_add_item(sheet, id, WR_ITEM_BUTTON, text);
    int32_t x = area.right - MARGIN - (slot + 1) * (BUTTON_WIDTH + MARGIN) + MARGIN;
    wr_move_window(button, x, area.bottom - MARGIN - BUTTON_HEIGHT, BUTTON_WIDTH, BUTTON_HEIGHT, 0);
}

// sheet_record - the pages of header with their templates and titles; 0 when
// one cannot be shown.
SheetRecord *sheet_record(const PropertySheetHeader *header)
{
    if (!header || !header->pages || header->page_count < 1 || header->page_count > PX_PAGES_MAX ||
        header->start_page < 0 || header->start_page >= header->page_count)
        return nullptr;
    auto *record = new SheetRecord;
    record->flags = header->flags;
    for (int32_t i = 0; i < header->page_count; i++) {
        SheetPage page;
        page.desc = header->pages[i];
        page.tpl = wr_find_dialog(page.desc.instance, page.desc.template_name);
        if (!page.tpl || !page.desc.proc) {
            delete record;
            return nullptr;
        }
        char title[TITLE_MAX];
        if (wr_load_string(page.desc.instance, page.desc.title_id, title, sizeof title) > 0)
            page.title = title;
        else
            page.title = page.tpl->caption ? page.tpl->caption : "";
        record->pages.push_back(page);
    }
    return record;
}

} // namespace

extern "C" {

// px_property_sheet - run the sheet of header modally; 1 OK, 0 Cancel, -1 not shown.
intptr_t TV_CDECL px_property_sheet(const PropertySheetHeader *header)
{
    SheetRecord *record = sheet_record(header);
    if (!record)
        return -1;
    Window *sheet = wr_create_window(nullptr, header->parent, header->instance);
    if (!sheet) {
        delete record;
        return -1;
    }
    int32_t width = 0, height = 0;
    for (const SheetPage &page : record->pages) {
        WindowRect size = wr_internal::dialog_units_rect(0, 0, page.tpl->cx, page.tpl->cy);
        width = size.right > width ? size.right : width;
        height = size.bottom > height ? size.bottom : height;
    }
    WindowRect area{0, 0, width + 2 * MARGIN, height + TAB_HEIGHT + BUTTON_HEIGHT + 4 * MARGIN};
    {
        wr_internal::Held held(sheet);
        wr_internal::attach_control(sheet, record, free_sheet);
        std::lock_guard<std::mutex> guard(sheet->mutex);
        sheet->class_name = PX_SHEET_CLASS;
        sheet->proc = sheet_proc;
        sheet->rect = area;
    }
    wr_set_window_text(sheet, header->caption);
    int32_t slot = 0;
    if (header->flags & PX_PSH_HASHELP)
        add_button(sheet, PX_SHEET_HELP, "Help", slot++, area);
    if (!(header->flags & PX_PSH_NOAPPLYNOW))
        add_button(sheet, PX_SHEET_APPLY, "Apply", slot++, area);
    add_button(sheet, PX_SHEET_CANCEL, "Cancel", slot++, area);
    add_button(sheet, PX_SHEET_OK, "OK", slot, area);

    intptr_t result = -1;
    if (show_page(sheet, record, header->start_page))
        result = wr_internal::run_modal(sheet, cancel_sheet);
    wr_destroy_window(sheet);
    return result;
}

// px_sheet_select_page - show page index, as a click on its tab.
int TV_CDECL px_sheet_select_page(Window *sheet, int32_t index)
{
    wr_internal::Held held(sheet);
    SheetRecord *record = sheet_of(held);
    return record && show_page(sheet, record, index) ? 1 : 0;
}

int32_t TV_CDECL px_sheet_page_count(Window *sheet)
{
    wr_internal::Held held(sheet);
    SheetRecord *record = sheet_of(held);
    if (!record)
        return -1;
    std::lock_guard<std::mutex> guard(record->mutex);
    return static_cast<int32_t>(record->pages.size());
}

int32_t TV_CDECL px_sheet_current_page(Window *sheet)
{
    wr_internal::Held held(sheet);
    SheetRecord *record = sheet_of(held);
    if (!record)
        return -1;
    std::lock_guard<std::mutex> guard(record->mutex);
    return record->current;
}

// px_sheet_page_window - the page's dialog, 0 while it has not been made.
Window *TV_CDECL px_sheet_page_window(Window *sheet, int32_t index)
{
    wr_internal::Held held(sheet);
    SheetRecord *record = sheet_of(held);
    if (!record)
        return nullptr;
    std::lock_guard<std::mutex> guard(record->mutex);
    if (index < 0 || static_cast<size_t>(index) >= record->pages.size())
        return nullptr;
    return record->pages[static_cast<size_t>(index)].window;
}

// px_sheet_page_title - the title on the page's tab; its length.
int TV_CDECL px_sheet_page_title(Window *sheet, int32_t index, char *buffer, int32_t size)
{
    if (buffer && size > 0)
        buffer[0] = 0;
    wr_internal::Held held(sheet);
    SheetRecord *record = sheet_of(held);
    if (!record || !buffer || size < 1)
        return 0;
    std::lock_guard<std::mutex> guard(record->mutex);
    if (index < 0 || static_cast<size_t>(index) >= record->pages.size())
        return 0;
    return bounded_copy(buffer, size, record->pages[static_cast<size_t>(index)].title.c_str(), -1);
}

} // extern "C"
