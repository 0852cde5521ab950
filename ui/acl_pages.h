/*
 * acl_pages.h - the configuration sheet's page "SSL and access control"
 * (template CONFIG2) and its entry dialog (template ACLE): the SSL policy and
 * the page's own copy of the site access list, handed over only on OK.
 * Owned by ui/acl_pages.cpp.
 */
#ifndef TV_UI_ACL_PAGES_H
#define TV_UI_ACL_PAGES_H

#include "delivery/access_list.h"
#include "platform/pxui.h"

/* The page's list, separate from the live one; refilled each time the page is
 * made and kept afterwards. */
extern AccessList g_page_acl;
/* The entry the ACLE dialog edits; set before the dialog is opened. */
extern AclEntry *g_entry_under_edit;

intptr_t TV_CDECL acl_page_proc(Window *page, uint32_t message, uintptr_t wparam, intptr_t lparam);
intptr_t TV_CDECL acl_entry_dialog(Window *dialog, int32_t kind);
intptr_t TV_CDECL acl_draw_row(ListNode *item, DeviceContext *dc, const WindowRect *rect,
                               uint32_t state, Window *page);

#endif
