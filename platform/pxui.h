/*
 * pxui.h - the dialog library (libpxui.so, system/pxui): modeless dialogs from a
 * module's templates, list controls over template placeholders, standard set-up
 * and centring. Built on the window layer of winrt.h.
 *
 * A list control asks its owner for a description (message PX_MSG_DESCRIBE_LIST)
 * when it is made; it shows an ItemList and is redrawn on PX_MSG_REDRAW_LIST.
 */
#ifndef TV_PLATFORM_PXUI_H
#define TV_PLATFORM_PXUI_H

#include "platform/baselib.h"
#include "platform/winrt.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    PX_MSG_DESCRIBE_LIST = 1611,
    PX_MSG_REDRAW_LIST = 1613,
    PX_MSG_LINES_REMOVED = 1614,
    PX_MSG_SHOW_NODE = 1618,
    PX_MSG_ITEM_ACTIVATED = 1622,
    PX_MSG_SET_LIST_LOCK = 1638
};

/* Description record a list control's owner fills. */
typedef intptr_t(TV_CDECL *ListDrawRoutine)(ListNode *item, void *context, const int32_t *rect,
                                            uint32_t state);
typedef struct ListDescription {
    ItemList *list;
    intptr_t reserved;
    ListDrawRoutine draw;
    int32_t style;
    intptr_t font;
    Window *owner;
} ListDescription;

/* xCreateDialog - a modeless dialog from template `name` of the instance, as a child
 * of parent; its class procedure gets WR_MSG_INITDIALOG. 0 when there is no template. */
Window *TV_CDECL xCreateDialog(Instance instance, const char *name, Window *parent, intptr_t param);
/* list_by_template - replace placeholder item `placeholder_id` by a list control with
 * identifier list_id; the list asks the dialog for its description. */
Window *TV_CDECL list_by_template(Window *dialog, int32_t placeholder_id, int32_t list_id,
                                  int32_t flags);
int TV_CDECL centre_window(Window *window);
int TV_CDECL standard_dialog_setup(Window *window, Instance instance);

/* ---- List controls seen from outside (the host's console, tests) ----------------
 * A list control accepts, from any thread: PX_MSG_SET_LIST_LOCK (lparam: the
 * CsxLock under which the shown ItemList changes), PX_MSG_REDRAW_LIST,
 * PX_MSG_LINES_REMOVED and PX_MSG_SHOW_NODE (lparam: the newest node); it counts
 * each of them and marks itself for redrawing.
 *
 * px_set_list_observer - observer(ctx, message, node) is called for every
 *   PX_MSG_REDRAW_LIST, PX_MSG_LINES_REMOVED and PX_MSG_SHOW_NODE the list
 *   receives, on the sending thread, with no lock of the library held (node: the
 *   newest node for PX_MSG_SHOW_NODE, else 0); calls may come from several
 *   threads at once. When it returns, no call of the previous observer is
 *   running any more (unless it is itself called from inside an observer), so
 *   ctx may be freed after px_set_list_observer(list, 0, 0). 0 when the window
 *   is not a list control.
 * px_list_rows - row(ctx, node) for each node of the shown list in order, under
 *   the list's lock (when one was given); the number of rows.
 * px_get_list_description - copy of the description the owner gave; 1 when the
 *   window is a list control.
 * px_list_message_count - how many of the message the list received.
 * px_centre_count / px_setup_count - calls of centre_window and
 *   standard_dialog_setup on the window. */
typedef void(TV_CDECL *ListObserver)(void *ctx, uint32_t message, ListNode *node);
typedef void(TV_CDECL *ListRowVisitor)(void *ctx, ListNode *node);
int TV_CDECL px_set_list_observer(Window *list, ListObserver observer, void *ctx);
int TV_CDECL px_list_rows(Window *list, ListRowVisitor row, void *ctx);
int TV_CDECL px_get_list_description(Window *list, ListDescription *out);
int32_t TV_CDECL px_list_message_count(Window *list, uint32_t message);
int32_t TV_CDECL px_centre_count(Window *window);
int32_t TV_CDECL px_setup_count(Window *window);

#ifdef __cplusplus
}
#endif

#endif
