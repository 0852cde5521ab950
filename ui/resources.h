/*
 * resources.h - the module's string table and dialog templates (ui/resources.cpp),
 * and the shorthand for loading one of its strings.
 */
#ifndef TV_UI_RESOURCES_H
#define TV_UI_RESOURCES_H

#include "platform/winrt.h"

extern const ModuleResources g_module_resources;

enum {
    STR_CAPTION = 1,
    STR_ACTIVE = 2,
    STR_SHORT_NAME = 3,
    STR_LONG_NAME = 100,
    STR_SETTINGS_FORMAT_FIRST = 200,
    STR_NOTICE_FIRST = 500,
    STR_NOTICE_LAST = 509,
    STR_PAGE_GENERAL = 800,
    STR_PAGE_ACL = 801,
    STR_STAT_LABEL_FIRST = 4000
};

/* load_module_string - wr_load_string on the module's own resources. */
int load_module_string(int id, char *buffer, int size);

#endif
