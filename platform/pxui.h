/*
 * pxui.h - the dialog library (libpxui.so, system/pxui): modeless dialogs from a
 * module's templates, list controls over template placeholders (plain, or framed
 * with a column header), owner-drawn rows, selection marks and copying, modal
 * property sheets with pages, modal standard dialogs, standard set-up and
 * centring. Built on the window layer of winrt.h.
 *
 * A list control asks its owner for a description (message PX_MSG_DESCRIBE_LIST)
 * when it is made; it shows an ItemList and is redrawn on PX_MSG_REDRAW_LIST.
 * Its rows are drawn by the owner's drawing routine into recording device
 * contexts (winrt.h) whenever someone paints the list (px_paint_list).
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

/* Description record a list control's owner fills. The drawing routine draws
 * one row: the item, a device context, the row's rectangle, the row's state
 * (PX_ROW_*) and the list's owner (the window the description names). */
typedef intptr_t(TV_CDECL *ListDrawRoutine)(ListNode *item, DeviceContext *dc,
                                            const WindowRect *rect, uint32_t state, Window *owner);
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

/* ---- Framed lists with columns, rows, selection -----------------------------------
 * create_framed_list_by_template - like list_by_template, and a column header
 *   (item header_id, WR_ITEM_HEADER) above the list, both over the placeholder's
 *   rectangle. The placeholder's text is the column template: columns separated
 *   by ";", each "title,width,format" (width in pixels; format is kept for the
 *   owner). frame and flags are kept. The list, or 0.
 * ldu_get_drawing_cell - the cell of column (0-based) within a row rectangle,
 *   from the widths of the dialog's header header_id; 1, or 0 when there is no
 *   such header or column.
 * px_get_list_column - title, width and format of one column of a header.
 * standard_drawing_setup - prepare a row's device context: the colours of the
 *   row's state (selected rows in the highlight colours), an opaque background,
 *   left alignment, and the row filled with its background; 1.
 * Rows: PX_ROW_SELECTED (bit 0) marks a selected row, PX_ROW_FOCUS (bit 2) the
 *   list's current row while the list has the focus.
 * Marks: the list keeps a 16-bit word of marks for each item it shows; bit 0
 *   (PX_MARK_SELECTED) is the selection. ldu_get_item_marks gives an item's word
 *   (0 for an item the list does not show), ldu_set_item_marks replaces it.
 *   Marks of items that left the shown list are forgotten.
 * copy_list_selection - the texts of the selected items of list (items whose
 *   data is a text), in list order, each ended by CR LF, onto the clipboard
 *   (winrt.h); the number of lines copied. The list control gives the marks and
 *   the lock under which the list is read. */
#define PX_LIST_ROW_HEIGHT 16
#define PX_COLUMNS_MAX     16
#define PX_COLUMN_TITLE    64
enum { PX_ROW_SELECTED = 1, PX_ROW_FOCUS = 4 };
enum { PX_MARK_SELECTED = 1 };
typedef struct ListColumn {
    char title[PX_COLUMN_TITLE];
    int32_t width;
    int32_t format;
} ListColumn;
Window *TV_CDECL create_framed_list_by_template(Window *dialog, int32_t placeholder_id,
                                                int32_t list_id, int32_t header_id, int32_t frame,
                                                int32_t flags);
int TV_CDECL ldu_get_drawing_cell(Window *dialog, int32_t header_id, int32_t column,
                                  const WindowRect *row, WindowRect *cell);
int TV_CDECL px_get_list_column(Window *header, int32_t column, ListColumn *out);
int TV_CDECL standard_drawing_setup(DeviceContext *dc, const WindowRect *rect, uint32_t state);
uint16_t TV_CDECL ldu_get_item_marks(Window *list, ListNode *item);
int TV_CDECL ldu_set_item_marks(Window *list, ListNode *item, uint16_t marks);
int TV_CDECL copy_list_selection(ItemList *list, Window *list_window);

/* ---- Modal property sheets -----------------------------------------------------------
 * px_property_sheet - run a modal sheet of pages over header->parent and give,
 *   once it closed: 1 after OK, 0 after Cancel, -1 when it could not be shown
 *   (no pages, a start page out of range, a page template missing). Each page
 *   is a dialog of its template, a child of the sheet, made when it is first
 *   shown (WR_MSG_INITDIALOG, lparam: the page's param). The sheet's items: OK
 *   (PX_SHEET_OK), Cancel, Help (with PX_PSH_HASHELP; enabled while the page
 *   shown has PX_PSP_HASHELP) and Apply (unless PX_PSH_NOAPPLYNOW). Pages are
 *   told by WR_MSG_NOTIFY (lparam: a NotifyHeader from the sheet): a page that
 *   is left gets PX_PSN_KILLACTIVE, one that is shown PX_PSN_SETACTIVE; Help
 *   PX_PSN_HELP to the page shown; OK and Apply PX_PSN_APPLY to every page made
 *   so far, in page order; Cancel PX_PSN_RESET to every page made.
 * px_sheet_select_page - show page index (as a click on its tab); 1 done.
 * px_sheet_page_count / px_sheet_current_page / px_sheet_page_window (0 while
 *   not made) / px_sheet_page_title (its length) - the sheet as seen from
 *   outside; -1 or 0 when window is not a sheet. */
enum { PX_PSP_HASHELP = 0x20 };
enum { PX_PSH_NOAPPLYNOW = 0x80, PX_PSH_HASHELP = 0x200 };
enum {
    PX_PSN_SETACTIVE = -200,
    PX_PSN_KILLACTIVE = -201,
    PX_PSN_APPLY = -202,
    PX_PSN_RESET = -203,
    PX_PSN_HELP = -205
};
enum { PX_SHEET_OK = 1, PX_SHEET_CANCEL = 2, PX_SHEET_HELP = 9, PX_SHEET_APPLY = 0x3021 };
#define PX_SHEET_CLASS "px_property_sheet"
#define PX_PAGES_MAX   16
typedef struct NotifyHeader {
    Window *from;
    uintptr_t id;
    int32_t code;
} NotifyHeader;
typedef struct PropertySheetPage {
    Instance instance;
    const char *template_name;
    int32_t title_id; /* string resource of the tab's title */
    WindowProc proc;
    uint32_t flags; /* PX_PSP_* */
    intptr_t param;
} PropertySheetPage;
typedef struct PropertySheetHeader {
    Window *parent;
    Instance instance;
    const char *caption;
    const PropertySheetPage *pages;
    int32_t page_count;
    int32_t start_page;
    uint32_t flags; /* PX_PSH_* */
} PropertySheetHeader;
intptr_t TV_CDECL px_property_sheet(const PropertySheetHeader *header);
int TV_CDECL px_sheet_select_page(Window *sheet, int32_t index);
int32_t TV_CDECL px_sheet_page_count(Window *sheet);
int32_t TV_CDECL px_sheet_current_page(Window *sheet);
Window *TV_CDECL px_sheet_page_window(Window *sheet, int32_t index);
int TV_CDECL px_sheet_page_title(Window *sheet, int32_t index, char *buffer, int32_t size);

/* ---- Modal standard dialogs ---------------------------------------------------------
 * standard_dialog - run the dialog of template name modally; callback(dialog,
 *   kind) is called with PX_DIALOG_OPENING once it is built, PX_DIALOG_HELP for
 *   its Help button (item 25) and PX_DIALOG_OK for OK (item 1), which then
 *   closes it; Cancel (item 2) closes it without a call. 1 after OK, 0 after
 *   Cancel, -1 when there is no such template. */
typedef intptr_t(TV_CDECL *StandardDialogCallback)(Window *dialog, int32_t kind);
enum { PX_DIALOG_OPENING = 1, PX_DIALOG_HELP = 2, PX_DIALOG_OK = 3 };
enum { PX_DIALOG_ID_OK = 1, PX_DIALOG_ID_CANCEL = 2, PX_DIALOG_ID_HELP = 25 };
#define PX_STANDARD_DIALOG_CLASS "px_standard_dialog"
intptr_t TV_CDECL standard_dialog(const char *name, StandardDialogCallback callback,
                                  Instance instance);

/* ---- Modal loops, and who drives them ---------------------------------------------
 * A modal sheet or dialog runs a loop on the calling (user-interface) thread
 * until it is ended: each turn delivers the posted messages (wr_pump_messages),
 * then calls the modal driver, if one is set, with the innermost modal window,
 * else waits for a posted message (up to PX_MODAL_WAIT_MS). A driver (a test,
 * or the host's console) operates the window with the window layer's calls
 * (wr_type_item_text, wr_click_item, px_sheet_select_page, px_list_select).
 * px_modal_top - the innermost modal window running, 0 when none; px_modal_depth
 *   - how many run; px_modal_window - the one at depth (0: the outermost), or 0;
 *   px_modal_id - the number a modal window got when its loop began (1, 2, ...:
 *   px_modal_serial at that moment), 0 for a window that is not modal.
 * px_end_modal - end the modal window's loop with result (as its buttons do).
 * px_cancel_modals - from any thread: every modal loop ends as if Cancel was
 *   pressed, at its next turn (a host that stops). px_modal_serial counts the
 *   modal windows opened so far.
 * px_set_modal_idle - idle(ctx) is called once in every turn of every modal
 *   loop, so that the host's own periodic work (its stop signals, say) goes on
 *   while a sheet is open; 0 removes it. */
#define PX_MODAL_WAIT_MS 100
typedef void(TV_CDECL *ModalDriver)(void *ctx, Window *modal);
void TV_CDECL px_set_modal_driver(ModalDriver driver, void *ctx);
typedef void(TV_CDECL *ModalIdle)(void *ctx);
void TV_CDECL px_set_modal_idle(ModalIdle idle, void *ctx);
Window *TV_CDECL px_modal_top(void);
int32_t TV_CDECL px_modal_depth(void);
Window *TV_CDECL px_modal_window(int32_t depth);
uint32_t TV_CDECL px_modal_id(Window *modal);
int TV_CDECL px_end_modal(Window *modal, intptr_t result);
void TV_CDECL px_cancel_modals(void);
uint32_t TV_CDECL px_modal_serial(void);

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

/* px_paint_list - draw every row of the shown list (under the list's lock, when
 *   one was given) with the owner's drawing routine into a fresh recording
 *   context each, rows PX_LIST_ROW_HEIGHT high and as wide as the list, stacked
 *   from 0; painted(ctx, index, node, state, rect, dc) then reads the record
 *   (the context is deleted after it). The number of rows; 0 without a
 *   drawing routine.
 * px_list_select - as a click on row index of the list: with PX_SELECT_ONLY the
 *   row alone is selected, with PX_SELECT_TOGGLE its mark flips and the others
 *   keep theirs; index -1 clears every mark. The row becomes the current row.
 *   1 done, 0 no such row.
 * px_list_activate - as a double click on row index: it alone is selected and
 *   the owner gets PX_MSG_ITEM_ACTIVATED (wparam: the list's id, lparam: the
 *   list); 1 done. */
typedef void(TV_CDECL *ListRowPainted)(void *ctx, int32_t index, ListNode *node, uint32_t state,
                                       const WindowRect *rect, DeviceContext *dc);
enum { PX_SELECT_ONLY = 0, PX_SELECT_TOGGLE = 1 };
int32_t TV_CDECL px_paint_list(Window *list, ListRowPainted painted, void *ctx);
int TV_CDECL px_list_select(Window *list, int32_t index, int32_t mode);
int TV_CDECL px_list_activate(Window *list, int32_t index);

#ifdef __cplusplus
}
#endif

#endif
