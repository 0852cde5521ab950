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
typedef intptr_t (TV_CDECL *ListDrawRoutine)(ListNode *item, void *context, const int32_t *rect,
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

#ifdef __cplusplus
}
#endif

#endif
