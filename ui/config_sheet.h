/*
 * config_sheet.h - the module's configuration property sheet: run_config_sheet
 * (what _tpmi_config shows), the page "General" (template CONFIG1), and what
 * both pages share: the sheet's connection to the host's management registry,
 * the centring of the sheet by the first page made, the registry calls on that
 * connection and the help request. Owned by ui/config_sheet.cpp; the page "SSL
 * and access control" is ui/acl_pages.cpp.
 */
#ifndef TV_UI_CONFIG_SHEET_H
#define TV_UI_CONFIG_SHEET_H

#include "platform/host_interface.h"
#include "platform/pxui.h"

/* The help topic of both pages and of the access-list entry dialog. */
#define CONFIG_HELP_TOPIC 120

extern ManagementConnection g_sheet_connection;
extern bool sheet_just_opened;

/* run_config_sheet - the sheet over the host's main window, modal; 1 when it was
 * shown, 0 when the registry refused the connection (after a beep). */
int run_config_sheet();
intptr_t TV_CDECL general_page_proc(Window *page, uint32_t message, uintptr_t wparam,
                                    intptr_t lparam);

/* centre_sheet_once - the first page made centres the sheet (its parent). */
void centre_sheet_once(Window *page);
/* sheet_get_text / sheet_get_int / sheet_set_text / sheet_set_int - registry
 * calls on the sheet's connection; their results (0 without a registry). */
int32_t sheet_get_text(const char *name, char *buffer, uint32_t size, uint32_t form);
int32_t sheet_get_int(const char *name);
int32_t sheet_set_text(const char *name, const char *text, uint32_t size, uint32_t form);
int32_t sheet_set_int(const char *name, int32_t value);
/* show_config_help - ask the host for help topic 120. */
void show_config_help();

#endif
