/*
 * acl_pages.cpp - the configuration sheet's page "SSL and access control"
 * (template CONFIG2, acl_page_proc), the dialog that edits one access-list
 * entry (template ACLE, acl_entry_dialog) and the drawing of one row of the
 * page's list (acl_draw_row).
 *
 * The page never touches the settings or TOLVANEE.ACL directly: it reads and
 * writes "Config.sslmode" and "Config.acl" through the sheet's connection to
 * the host's registry (ui/config_sheet). It edits a list of its own,
 * g_page_acl, filled when the page is made and handed over only when OK is
 * pressed; Cancel leaves TOLVANEE.ACL and the live list as they were. Runs on
 * the host's user-interface thread only, so the page's list needs no lock.
 *
 * Return contract: acl_page_proc 1 for the messages it handles, 0 for all
 * others; acl_entry_dialog 0; acl_draw_row 1.
 * Talks to ui/config_sheet, delivery/access_list, core/host_interface (temporary
 * names, the list font), core/module_state, the window layer and the dialog
 * library.
 */
#include "ui/acl_pages.h"

#include <cstdlib>
#include <cstring>

#include "core/host_interface.h"
#include "core/module_state.h"
#include "ui/config_sheet.h"

AccessList g_page_acl = {nullptr, nullptr, 0, 0};
AclEntry *g_entry_under_edit = nullptr;

namespace {

#define LIST_STYLE        292
#define LIST_FRAME        15
#define LIST_FLAGS        1
#define ENTRY_TEXT_BUFFER 256 /* up to 255 characters of a field */
#define PATTERN_INDENT    2
#define ENTRY_DIALOG      "ACLE"

enum {
    ITEM_SSL_OFF = 115,
    ITEM_SSL_LISTED = 116,
    ITEM_SSL_ALWAYS = 117,
    ITEM_LIST_PLACEHOLDER = 87,
    ITEM_LIST = 101,
    ITEM_LIST_HEADER = 150,
    ITEM_ADD = 120,
    ITEM_CHANGE = 121,
    ITEM_REMOVE = 122
};

enum {
    ITEM_ENTRY_PATTERN = 101,
    ITEM_ENTRY_COMMENT = 102,
    ITEM_ENTRY_FORBID = 103,
    ITEM_ENTRY_SSL_DEFAULT = 130,
    ITEM_ENTRY_SSL_NEVER = 131,
    ITEM_ENTRY_SSL_ALWAYS = 132
};

enum { COLUMN_PATTERN = 0, COLUMN_FORBID = 1, COLUMN_SSL = 2 };

// empty_page_list - the page's list set up and empty.
void empty_page_list()
{
    if (g_page_acl.item_size == 0)
        setup_list(&g_page_acl, static_cast<int32_t>(sizeof(AclEntry)), 0, 0);
    else
        acl_clear(&g_page_acl);
}

// check_radio - of the radio buttons first..last, only `chosen` is checked (none
// when chosen lies outside them).
void check_radio(Window *window, int32_t first, int32_t last, int32_t chosen)
{
    for (int32_t id = first; id <= last; id++)
        wr_check_dlg_button(window, id, id == chosen ? 1 : 0);
}

// create_page - SSL policy, the page's copy of the list, the list control.
void create_page(Window *page)
{
    centre_sheet_once(page);
    standard_dialog_setup(page, g_instance);
    int32_t mode = sheet_get_int("Config.sslmode");
    check_radio(page, ITEM_SSL_OFF, ITEM_SSL_ALWAYS, ITEM_SSL_OFF + (mode & 3));

    char path[TV_PATH_MAX];
    path[0] = '\0';
    if (sheet_get_text("Config.acl", path, TV_PATH_MAX, MGMT_FORM_FILE) == MV_DONE) {
        acl_load(path, &g_page_acl);
        wr_delete_file(path);
    } else {
        empty_page_list();
    }
    create_framed_list_by_template(page, ITEM_LIST_PLACEHOLDER, ITEM_LIST, ITEM_LIST_HEADER,
                                   LIST_FRAME, LIST_FLAGS);
}

// describe_page_list - the list control's description: the page's list.
void describe_page_list(Window *page, ListDescription *description)
{
    if (!description)
        return;
    description->list = &g_page_acl;
    description->reserved = 0;
    description->draw = acl_draw_row;
    description->style = LIST_STYLE;
    description->font =
        g_host && g_host->get_host_value ? g_host->get_host_value(HOST_VALUE_LIST_FONT) : 0;
    description->owner = page;
}

// first_selected - the first item of the page's list the list control marks.
ListNode *first_selected(Window *page)
{
    Window *list = wr_get_dlg_item(page, ITEM_LIST);
    for (ListNode *node = g_page_acl.first; node; node = node->next)
        if (ldu_get_item_marks(list, node) & PX_MARK_SELECTED)
            return node;
    return nullptr;
}

// redraw_and_focus - the list is redrawn and has the focus.
void redraw_and_focus(Window *page)
{
    wr_send_dlg_item_message(page, ITEM_LIST, PX_MSG_REDRAW_LIST, 0, 0);
    wr_set_focus(wr_get_dlg_item(page, ITEM_LIST));
}

// add_entry - "Add new entry": a zeroed entry edited; OK appends a copy.
void add_entry(Window *page)
{
    AclEntry entry{};
    g_entry_under_edit = &entry;
    if (standard_dialog(ENTRY_DIALOG, acl_entry_dialog, g_instance) == 1) {
        auto *copy = static_cast<AclEntry *>(std::calloc(1, sizeof(AclEntry)));
        if (copy) {
            *copy = entry;
            if (!add_list_item_a(&g_page_acl, copy, ALLOC_ACL_PAGE_ENTRY)) {
                acl_free_entry(copy);
                std::free(copy);
            }
        } else {
            acl_free_entry(&entry);
        }
        wr_send_dlg_item_message(page, ITEM_LIST, PX_MSG_REDRAW_LIST, 0, 0);
    }
    g_entry_under_edit = nullptr;
    wr_set_focus(wr_get_dlg_item(page, ITEM_LIST));
}

// change_entry - "Change entry": the first selected entry edited in place.
void change_entry(Window *page)
{
    ListNode *node = first_selected(page);
    if (!node)
        return;
    g_entry_under_edit = static_cast<AclEntry *>(node->data);
    standard_dialog(ENTRY_DIALOG, acl_entry_dialog, g_instance);
    g_entry_under_edit = nullptr;
    redraw_and_focus(page);
}

// remove_entry - "Remove entry": the first selected entry leaves the list.
void remove_entry(Window *page)
{
    ListNode *node = first_selected(page);
    if (!node)
        return;
    auto *entry = static_cast<AclEntry *>(node->data);
    acl_free_entry(entry);
    std::free(entry);
    del_list_item(&g_page_acl, node);
    redraw_and_focus(page);
}

// apply_page - OK: the SSL policy, then the page's list through a file.
void apply_page(Window *page)
{
    int32_t mode = 0;
    if (wr_is_dlg_button_checked(page, ITEM_SSL_LISTED))
        mode = 1;
    else if (wr_is_dlg_button_checked(page, ITEM_SSL_ALWAYS))
        mode = 2;
    sheet_set_int("Config.sslmode", mode);

    char temp[TV_PATH_MAX];
    temp[0] = '\0';
    if (g_host && g_host->host_service)
        g_host->host_service(HOST_SERVICE_TEMP_NAME, reinterpret_cast<intptr_t>(temp), 0);
    if (!temp[0])
        return;
    acl_save(temp, &g_page_acl);
    sheet_set_text("Config.acl", temp, TV_PATH_MAX, MGMT_FORM_FILE);
    wr_delete_file(temp);
}

// replaced_text - a field's text (up to 255 characters) replaces old, which is
// freed; old stays when there is no memory for the copy.
char *replaced_text(Window *dialog, int32_t item, char *old)
{
    char buffer[ENTRY_TEXT_BUFFER];
    wr_get_dlg_item_text(dialog, item, buffer, sizeof buffer);
    char *copy = strdup(buffer);
    if (!copy)
        return old;
    std::free(old);
    return copy;
}

// text_in_cell - text clipped to cell on an opaque background, from x.
void text_in_cell(DeviceContext *dc, int32_t x, const WindowRect &cell, const char *text)
{
    wr_text_out(dc, x, cell.top, WR_ETO_CLIPPED | WR_ETO_OPAQUE, &cell, text, -1);
}

} // namespace

// acl_page_proc - the dialog procedure of the page "SSL and access control".
intptr_t TV_CDECL acl_page_proc(Window *page, uint32_t message, uintptr_t wparam, intptr_t lparam)
{
    switch (message) {
    case WR_MSG_INITDIALOG:
        create_page(page);
        return 1;
    case PX_MSG_DESCRIBE_LIST:
        describe_page_list(page, reinterpret_cast<ListDescription *>(lparam));
        return 1;
    case PX_MSG_ITEM_ACTIVATED:
        if (first_selected(page))
            wr_post_message(page, WR_MSG_COMMAND, ITEM_CHANGE,
                            reinterpret_cast<intptr_t>(wr_get_dlg_item(page, ITEM_CHANGE)));
        return 1;
    case WR_MSG_COMMAND:
        if (((wparam >> 16) & 0xffffu) != WR_BN_CLICKED)
            return 0;
        switch (wparam & 0xffffu) {
        case ITEM_ADD:
            add_entry(page);
            return 1;
        case ITEM_CHANGE:
            change_entry(page);
            return 1;
        case ITEM_REMOVE:
            remove_entry(page);
            return 1;
        default:
            return 0;
        }
    case WR_MSG_NOTIFY: {
        const auto *notice = reinterpret_cast<const NotifyHeader *>(lparam);
        if (notice && notice->code == PX_PSN_HELP)
            show_config_help();
        else if (notice && notice->code == PX_PSN_APPLY)
            apply_page(page);
        return 1;
    }
    default:
        return 0;
    }
}

// acl_entry_dialog - the ACLE dialog: fill it from the entry, or take it back.
intptr_t TV_CDECL acl_entry_dialog(Window *dialog, int32_t kind)
{
    AclEntry *entry = g_entry_under_edit;
    if (!entry)
        return 0;
    if (kind == PX_DIALOG_OPENING) {
        if (entry->pattern)
            wr_set_dlg_item_text(dialog, ITEM_ENTRY_PATTERN, entry->pattern);
        if (entry->comment)
            wr_set_dlg_item_text(dialog, ITEM_ENTRY_COMMENT, entry->comment);
        wr_check_dlg_button(dialog, ITEM_ENTRY_FORBID, (entry->flags & ACL_FORBID) ? 1 : 0);
        int32_t ssl = ITEM_ENTRY_SSL_DEFAULT;
        if (entry->flags & ACL_SSL_NEVER)
            ssl = ITEM_ENTRY_SSL_NEVER;
        else if (entry->flags & ACL_SSL_ALWAYS)
            ssl = ITEM_ENTRY_SSL_ALWAYS;
        check_radio(dialog, ITEM_ENTRY_SSL_DEFAULT, ITEM_ENTRY_SSL_ALWAYS, ssl);
    } else if (kind == PX_DIALOG_OK) {
        entry->pattern = replaced_text(dialog, ITEM_ENTRY_PATTERN, entry->pattern);
        entry->comment = replaced_text(dialog, ITEM_ENTRY_COMMENT, entry->comment);
        uint32_t flags = ACL_SSL_PERMIT;
        if (wr_is_dlg_button_checked(dialog, ITEM_ENTRY_FORBID))
            flags |= ACL_FORBID;
        if (wr_is_dlg_button_checked(dialog, ITEM_ENTRY_SSL_NEVER))
            flags |= ACL_SSL_NEVER;
        if (wr_is_dlg_button_checked(dialog, ITEM_ENTRY_SSL_ALWAYS))
            flags |= ACL_SSL_ALWAYS;
        entry->flags = flags;
    }
    return 0;
}

// acl_draw_row - one entry: pattern, "Forbid" and "SSL" in the header's columns.
intptr_t TV_CDECL acl_draw_row(ListNode *item, DeviceContext *dc, const WindowRect *rect,
                               uint32_t state, Window *page)
{
    standard_drawing_setup(dc, rect, state);
    const auto *entry = item ? static_cast<const AclEntry *>(item->data) : nullptr;
    if (entry && rect) {
        WindowRect cell;
        if (ldu_get_drawing_cell(page, ITEM_LIST_HEADER, COLUMN_PATTERN, rect, &cell))
            text_in_cell(dc, cell.left + PATTERN_INDENT, cell,
                         entry->pattern ? entry->pattern : "");
        uint32_t alignment = wr_set_text_align(dc, WR_TA_CENTER);
        if (ldu_get_drawing_cell(page, ITEM_LIST_HEADER, COLUMN_FORBID, rect, &cell))
            text_in_cell(dc, (cell.left + cell.right) / 2, cell,
                         (entry->flags & ACL_FORBID) ? "Yes" : "No");
        const char *ssl = "Default";
        if (entry->flags & ACL_SSL_NEVER)
            ssl = "Never";
        else if (entry->flags & ACL_SSL_ALWAYS)
            ssl = "Always";
        if (ldu_get_drawing_cell(page, ITEM_LIST_HEADER, COLUMN_SSL, rect, &cell))
            text_in_cell(dc, (cell.left + cell.right) / 2, cell, ssl);
        wr_set_text_align(dc, alignment);
    }
    if (rect && (state & PX_ROW_FOCUS))
        wr_draw_focus_rect(dc, rect);
    return 1;
}
