/*
 * config_sheet.cpp - the configuration property sheet that _tpmi_config shows,
 * and its page "General" (template CONFIG1).
 *
 * run_config_sheet connects to the host's management registry as a client of
 * the module's own variables ("TOLVANEE"), runs the two-page sheet modally
 * over the host's main window and, once it closed after OK or Cancel alike,
 * sends "Config.Save". The sheet never touches the settings directly: each
 * page reads the "Config." variables when it is made and writes them back when
 * OK is pressed (general_page_proc here, acl_page_proc in ui/acl_pages.cpp).
 * Everything runs on the host's user-interface thread.
 *
 * Return contract: run_config_sheet 1 when the sheet was shown, 0 when the
 * registry refused the connection; general_page_proc 1 for the page's
 * initialisation and every notification, 0 for every other message.
 * Talks to core/host_interface (the registry, the main window, help),
 * config/settings (leading_number),
 * core/module_state (the instance), ui/resources, ui/acl_pages, the window
 * layer and the dialog library.
 */
#include "ui/config_sheet.h"

#include <array>
#include <cctype>
#include <cstdio>

#include "config/settings.h"
#include "core/host_interface.h"
#include "core/module_state.h"
#include "platform/settings_table.h"
#include "ui/acl_pages.h"
#include "ui/resources.h"

ManagementConnection g_sheet_connection = {0, 0};
bool sheet_just_opened = false;

namespace {

#define SHEET_CAPTION_BUFFER 260
#define PAGE_TEXT_BUFFER     512
#define PAGE_TEXT_READ       511
#define SHEET_MODULE_NAME    "TOLVANEE"
#define SAVE_COMMAND         "Config.Save"

#define VARIABLE_NAME_BUFFER 64

/* The fields of the page: the [TolvaneE] keyword index of each, in the order
 * they are filled and the order they are written on OK, from the sheet
 * columns of the settings rows (platform/settings_table.h). */
constexpr int kSheetFieldCount = 12;
using SheetOrder = std::array<int, kSheetFieldCount>;

// sheet_order - the keyword indexes by one of the rows' sheet positions.
constexpr SheetOrder sheet_order(int SettingRow::*position)
{
    SheetOrder order{};
    int count = 0;
    for (const SettingRow &row : kModuleSettingRows)
        if (row.*position > 0) {
            order[static_cast<std::size_t>(row.*position - 1)] = row.index;
            count++;
        }
    return count == kSheetFieldCount ? order : SheetOrder{};
}
constexpr SheetOrder kFillOrder = sheet_order(&SettingRow::sheet_fill);
constexpr SheetOrder kApplyOrder = sheet_order(&SettingRow::sheet_apply);
static_assert(kFillOrder[0] == KW_HELO && kApplyOrder[0] == KW_POLL,
              "the page has twelve fields, filled and written in their orders");

// variable_name - "Config." and the row's keyword in lower case.
void variable_name(const SettingRow &row, char (&name)[VARIABLE_NAME_BUFFER])
{
    std::snprintf(name, sizeof name, "Config.%.40s", row.keyword);
    for (char *c = name; *c; c++)
        *c = static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    name[0] = 'C';
}

// registry - the host's management registry, or 0.
ManagementInterface *registry()
{
    return g_host ? g_host->management_registry : nullptr;
}

// show_text - edit item from a text variable; an unset one shows empty.
void show_text(Window *page, int32_t item, const char *variable)
{
    char text[PAGE_TEXT_BUFFER];
    text[0] = '\0';
    sheet_get_text(variable, text, PAGE_TEXT_READ, MGMT_FORM_NATIVE);
    wr_set_dlg_item_text(page, item, text);
}

// show_number - edit item from an integer variable, in decimal.
void show_number(Window *page, int32_t item, const char *variable)
{
    char text[PAGE_TEXT_BUFFER];
    std::snprintf(text, sizeof text, "%ld", static_cast<long>(sheet_get_int(variable)));
    wr_set_dlg_item_text(page, item, text);
}

// show_check - check box item checked when the variable is not 0.
void show_check(Window *page, int32_t item, const char *variable)
{
    wr_check_dlg_button(page, item, sheet_get_int(variable) != 0 ? 1 : 0);
}

// fill_general_page - every control from its variable, in the fixed order.
void fill_general_page(Window *page)
{
    for (int keyword : kFillOrder) {
        const SettingRow &row = kModuleSettingRows[keyword];
        char name[VARIABLE_NAME_BUFFER];
        variable_name(row, name);
        if (row.control == SheetControl::Text)
            show_text(page, row.sheet_item, name);
        else if (row.control == SheetControl::Check)
            show_check(page, row.sheet_item, name);
        else
            show_number(page, row.sheet_item, name);
    }
}

// apply_text - edit item written to its variable as text.
void apply_text(Window *page, int32_t item, const char *variable)
{
    char text[PAGE_TEXT_BUFFER];
    wr_get_dlg_item_text(page, item, text, PAGE_TEXT_BUFFER);
    sheet_set_text(variable, text, 0, MGMT_FORM_TEXT);
}

// checked - 1 when check box item is checked, else 0.
int32_t checked(Window *page, int32_t item)
{
    return wr_is_dlg_button_checked(page, item) ? 1 : 0;
}

// apply_general_page - OK: every control back to its variable, in the fixed order.
void apply_general_page(Window *page)
{
    for (int keyword : kApplyOrder) {
        const SettingRow &row = kModuleSettingRows[keyword];
        char name[VARIABLE_NAME_BUFFER];
        variable_name(row, name);
        if (row.control == SheetControl::Check) {
            sheet_set_int(name, checked(page, row.sheet_item));
        } else if (row.control == SheetControl::Count) {
            char text[PAGE_TEXT_BUFFER];
            wr_get_dlg_item_text(page, row.sheet_item, text, PAGE_TEXT_BUFFER);
            sheet_set_int(name, leading_number(text));
        } else {
            apply_text(page, row.sheet_item, name);
        }
    }
}

} // namespace

// sheet_get_text - a variable into buffer through the sheet's connection.
int32_t sheet_get_text(const char *name, char *buffer, uint32_t size, uint32_t form)
{
    ManagementInterface *r = registry();
    return r && r->mgmt_get_text ? r->mgmt_get_text(g_sheet_connection, name, 0, buffer, size, form)
                                 : 0;
}

int32_t sheet_get_int(const char *name)
{
    ManagementInterface *r = registry();
    return r && r->mgmt_get_int ? r->mgmt_get_int(g_sheet_connection, name, 0) : 0;
}

int32_t sheet_set_text(const char *name, const char *text, uint32_t size, uint32_t form)
{
    ManagementInterface *r = registry();
    return r && r->mgmt_set_text ? r->mgmt_set_text(g_sheet_connection, name, 0, text, size, form)
                                 : 0;
}

int32_t sheet_set_int(const char *name, int32_t value)
{
    ManagementInterface *r = registry();
    return r && r->mgmt_set_int ? r->mgmt_set_int(g_sheet_connection, name, 0, value) : 0;
}

// show_config_help - the host shows help topic 120.
void show_config_help()
{
    if (g_host && g_host->host_service)
        g_host->host_service(HOST_SERVICE_HELP, CONFIG_HELP_TOPIC, 0);
}

// centre_sheet_once - the first page made centres its sheet and clears the flag.
void centre_sheet_once(Window *page)
{
    if (!sheet_just_opened)
        return;
    centre_window(wr_get_parent(page));
    sheet_just_opened = false;
}

// run_config_sheet - connect, run the sheet, save after OK and Cancel, disconnect.
int run_config_sheet()
{
    ManagementInterface *r = registry();
    if (!r || !r->mgmt_connect ||
        r->mgmt_connect(SHEET_MODULE_NAME, SHEET_MODULE_NAME, &g_sheet_connection, 0,
                        g_host->management_context) != 1) {
        wr_message_beep(WR_MB_OK);
        return 0;
    }
    Window *focus = wr_get_focus();
    sheet_just_opened = true;

    const PropertySheetPage pages[] = {
        {g_instance, "CONFIG1", STR_PAGE_GENERAL, general_page_proc, PX_PSP_HASHELP, 0},
        {g_instance, "CONFIG2", STR_PAGE_ACL, acl_page_proc, PX_PSP_HASHELP, 0},
    };
    char caption[SHEET_CAPTION_BUFFER];
    load_module_string(STR_CAPTION, caption, sizeof caption);
    PropertySheetHeader header{};
    header.parent = g_host->get_host_value
                        ? reinterpret_cast<Window *>(g_host->get_host_value(HOST_VALUE_MAIN_WINDOW))
                        : nullptr;
    header.instance = g_instance;
    header.caption = caption;
    header.pages = pages;
    header.page_count = 2;
    header.start_page = 0;
    header.flags = PX_PSH_NOAPPLYNOW | PX_PSH_HASHELP;

    if (px_property_sheet(&header) != -1 && r->mgmt_command)
        r->mgmt_command(g_sheet_connection, SAVE_COMMAND, 0, 0, 0, 0, 0, 0);
    if (r->mgmt_disconnect)
        r->mgmt_disconnect(g_sheet_connection);
    wr_set_focus(focus);
    return 1;
}

// general_page_proc - the dialog procedure of the page "General".
intptr_t TV_CDECL general_page_proc(Window *page, uint32_t message, uintptr_t wparam,
                                    intptr_t lparam)
{
    switch (message) {
    case WR_MSG_INITDIALOG:
        centre_sheet_once(page);
        standard_dialog_setup(page, g_instance);
        fill_general_page(page);
        return 1;
    case WR_MSG_NOTIFY: {
        const auto *notice = reinterpret_cast<const NotifyHeader *>(lparam);
        if (notice && notice->code == PX_PSN_HELP)
            show_config_help();
        else if (notice && notice->code == PX_PSN_APPLY)
            apply_general_page(page);
        return 1;
    }
    default:
        return 0;
    }
}
