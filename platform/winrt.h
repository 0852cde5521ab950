/*
 * winrt.h - the window-and-runtime layer the module stands on (implemented in
 * libpxui.so, system/pxui): string resources, the thread start, message boxes and
 * beeps, library loading, file copy and delete, sleeping and the tick count, and
 * the in-memory windows that dialogs and their controls live in.
 *
 * A module's resources (string table, dialog templates) are a ModuleResources
 * record of its own; its address is the module's instance handle.
 *
 * Windows are records kept in memory by the layer: text, check state, enabled
 * flag, rectangle, child items by identifier, a window procedure. Messages are
 * delivered synchronously by wr_send_message, posted ones by wr_pump_messages
 * on the user-interface thread. Drawing goes into recording device contexts,
 * so that whoever shows a window can render what its drawing routines drew;
 * a process-wide clipboard holds what a copy command copied. The host decides
 * how a window reaches a person (its web console) and how message boxes are
 * shown (wr_set_message_box_handler); without a handler a message box is
 * written to standard error and answered with its default button, never
 * blocking.
 */
#ifndef TV_PLATFORM_WINRT_H
#define TV_PLATFORM_WINRT_H

#include "platform/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Resources --------------------------------------------------------------- */
typedef struct StringResource {
    int32_t id;
    const char *text;
} StringResource;

/* Geometry in a template is in dialog units (WR_DLU_X, WR_DLU_Y); the window
 * layer keeps pixels. Items without geometry are placed at 0, 0 with no size. */
typedef struct DialogItemTemplate {
    int32_t id;   /* 65535 for labels and group boxes */
    int32_t kind; /* WR_ITEM_* */
    const char *text;
#ifdef __cplusplus
    int32_t x = 0, y = 0, cx = 0, cy = 0;
#else
    int32_t x, y, cx, cy;
#endif
} DialogItemTemplate;

typedef struct DialogTemplate {
    const char *name; /* "MC1", "CONFIG1", ... */
    const char *caption;
    const DialogItemTemplate *items;
    int32_t item_count;
    /* window class of the dialog (its procedure gets the dialog's messages);
     * 0: a plain dialog answered by wr_def_dlg_proc */
    const char *class_name
#ifdef __cplusplus
        = nullptr
#endif
        ;
#ifdef __cplusplus
    int32_t cx = 0, cy = 0; /* the dialog's size in dialog units */
#else
    int32_t cx, cy;
#endif
} DialogTemplate;

typedef struct ModuleResources {
    const StringResource *strings;
    int32_t string_count;
    const DialogTemplate *dialogs;
    int32_t dialog_count;
} ModuleResources;

typedef const ModuleResources *Instance;

enum {
    WR_ITEM_WINDOW = 0, /* a window of wr_create_window: frames, dialogs */
    WR_ITEM_STATIC = 1,
    WR_ITEM_EDIT = 2,
    WR_ITEM_BUTTON = 3,
    WR_ITEM_CHECKBOX = 4,
    WR_ITEM_RADIO = 5,
    WR_ITEM_GROUPBOX = 6,
    WR_ITEM_PLACEHOLDER = 7,
    WR_ITEM_LIST = 8,
    WR_ITEM_HEADER = 9 /* the column header of a list control */
};

/* Pixels per dialog unit: x * WR_DLU_X_NUM / WR_DLU_X_DEN, y likewise. */
enum { WR_DLU_X_NUM = 7, WR_DLU_X_DEN = 4, WR_DLU_Y_NUM = 15, WR_DLU_Y_DEN = 8 };

/* wr_load_string - copy string resource id (at most size-1 characters, always
 * terminated); the length, or 0 when the instance has no such string. */
int TV_CDECL wr_load_string(Instance instance, int32_t id, char *buffer, int32_t size);
const DialogTemplate *TV_CDECL wr_find_dialog(Instance instance, const char *name);

/* ---- Threads, time, libraries, files ---------------------------------------- */
typedef void(TV_CDECL *ThreadProc)(void *argument);
/* wr_begin_thread - start a detached thread with at least max(stack, 512 KiB) of
 * stack; non-zero when it started. */
uintptr_t TV_CDECL wr_begin_thread(ThreadProc proc, uint32_t stack_size, void *argument);
#define WR_MIN_THREAD_STACK (512u * 1024u)
void TV_CDECL wr_sleep(uint32_t milliseconds);
uint32_t TV_CDECL wr_tick_count(void);
uint32_t TV_CDECL wr_thread_id(void);
/* wr_load_library - load a shared library by path; a name ending in ".dll" is
 * looked for as the same base name with ".so" (te_addr.dll -> te_addr.so). */
void *TV_CDECL wr_load_library(const char *path);
void *TV_CDECL wr_get_proc_address(void *library, const char *name);
/* wr_copy_file - copy from over to (overwriting unless fail_if_exists); non-zero
 * on success. The copy is written to a temporary name beside `to` and renamed. */
int TV_CDECL wr_copy_file(const char *from, const char *to, int32_t fail_if_exists);
int TV_CDECL wr_delete_file(const char *path);

/* ---- Message boxes and beeps -------------------------------------------------- */
enum { WR_MB_OK = 0, WR_MB_ICONSTOP = 0x10, WR_MB_ICONINFO = 0x40 };
enum { WR_ID_OK = 1, WR_ID_CANCEL = 2 };
typedef struct Window Window;
typedef int(TV_CDECL *MessageBoxHandler)(Window *owner, const char *text, const char *caption,
                                         uint32_t flags);
typedef void(TV_CDECL *BeepHandler)(uint32_t type);
int TV_CDECL wr_message_box(Window *owner, const char *text, const char *caption, uint32_t flags);
void TV_CDECL wr_message_beep(uint32_t type);
void TV_CDECL wr_set_message_box_handler(MessageBoxHandler handler);
void TV_CDECL wr_set_beep_handler(BeepHandler handler);

/* ---- Windows and messages ------------------------------------------------------ */
typedef intptr_t(TV_CDECL *WindowProc)(Window *window, uint32_t message, uintptr_t wparam,
                                       intptr_t lparam);

enum {
    WR_MSG_INITDIALOG = 0x0110,
    WR_MSG_COMMAND = 0x0111,
    WR_MSG_GETMINMAXINFO = 36,
    WR_MSG_DESTROY = 0x0002,
    WR_MSG_NOTIFY = 0x004E
};

/* The host's layout message: its frame changed size. lparam points to
 * WR_LAYOUT_VALUES 32-bit values: [0] the change of width, [1] the change of
 * height, [8] the new width, [9] the new height, [10] 1 while the frame is
 * minimised, [11] 2 while the window is hidden; the rest 0. */
enum { WR_MSG_HOST_LAYOUT = 2371, WR_LAYOUT_VALUES = 12 };
enum {
    WR_LAYOUT_DX = 0,
    WR_LAYOUT_DY = 1,
    WR_LAYOUT_WIDTH = 8,
    WR_LAYOUT_HEIGHT = 9,
    WR_LAYOUT_MINIMISED = 10,
    WR_LAYOUT_HIDDEN = 11
};
/* The minimum-size record of WR_MSG_GETMINMAXINFO: ten 32-bit values, the
 * smallest size a window may be dragged to at [6] (x) and [7] (y). */
enum { WR_MINMAX_VALUES = 10, WR_MINMAX_TRACK_X = 6, WR_MINMAX_TRACK_Y = 7 };

/* Notification codes of WR_MSG_COMMAND (the high word of wparam). */
enum { WR_BN_CLICKED = 0, WR_EN_CHANGE = 0x0300 };

/* wr_register_class - a window class: name, procedure, owning instance. */
int TV_CDECL wr_register_class(const char *name, WindowProc proc, Instance instance);
/* wr_create_window - a window of a registered class (or of none, proc 0). */
Window *TV_CDECL wr_create_window(const char *class_name, Window *parent, Instance instance);
int TV_CDECL wr_destroy_window(Window *window);
Window *TV_CDECL wr_add_item(Window *parent, int32_t id, int32_t kind, const char *text);
Window *TV_CDECL wr_get_dlg_item(Window *window, int32_t id);
int32_t TV_CDECL wr_get_window_id(Window *window);
Window *TV_CDECL wr_get_parent(Window *window);
intptr_t TV_CDECL wr_send_message(Window *window, uint32_t message, uintptr_t wparam,
                                  intptr_t lparam);
intptr_t TV_CDECL wr_send_dlg_item_message(Window *window, int32_t id, uint32_t message,
                                           uintptr_t wparam, intptr_t lparam);
int TV_CDECL wr_post_message(Window *window, uint32_t message, uintptr_t wparam, intptr_t lparam);
/* wr_pump_messages - deliver posted messages (the host's user-interface thread). */
int TV_CDECL wr_pump_messages(void);
intptr_t TV_CDECL wr_def_dlg_proc(Window *window, uint32_t message, uintptr_t wparam,
                                  intptr_t lparam);
int TV_CDECL wr_set_window_text(Window *window, const char *text);
int TV_CDECL wr_get_window_text(Window *window, char *buffer, int32_t size);
int TV_CDECL wr_set_dlg_item_text(Window *window, int32_t id, const char *text);
int TV_CDECL wr_get_dlg_item_text(Window *window, int32_t id, char *buffer, int32_t size);
int TV_CDECL wr_check_dlg_button(Window *window, int32_t id, int32_t checked);
int TV_CDECL wr_is_dlg_button_checked(Window *window, int32_t id);
int TV_CDECL wr_enable_window(Window *window, int32_t enabled);
int TV_CDECL wr_is_window_enabled(Window *window);
int TV_CDECL wr_invalidate(Window *window);
/* wr_set_user_data / wr_get_user_data - one pointer-sized value per window. */
void TV_CDECL wr_set_user_data(Window *window, intptr_t value);
intptr_t TV_CDECL wr_get_user_data(Window *window);

/* ---- Walking and driving windows (the host's console, tests) --------------------
 * wr_get_window_kind - WR_ITEM_* of an item, WR_ITEM_WINDOW for windows, -1 for 0.
 * wr_get_class_name - the class name (empty for none); its length.
 * wr_get_template_name - the name of the dialog template the window was built
 *   from (empty for none); its length.
 * wr_get_child_count / wr_get_child - the children in creation order.
 * wr_get_redraw_count - how often wr_invalidate was called on the window.
 * wr_click_item - what a click on item id does: a check box toggles, a radio
 *   button is checked and its neighbouring radio buttons cleared; then the parent
 *   gets WR_MSG_COMMAND (wparam: id, notification 0; lparam: the item). 0 when
 *   there is no such item or it is disabled. */
int32_t TV_CDECL wr_get_window_kind(Window *window);
int TV_CDECL wr_get_class_name(Window *window, char *buffer, int32_t size);
int TV_CDECL wr_get_template_name(Window *window, char *buffer, int32_t size);
int32_t TV_CDECL wr_get_child_count(Window *window);
Window *TV_CDECL wr_get_child(Window *window, int32_t index);
int32_t TV_CDECL wr_get_redraw_count(Window *window);
int TV_CDECL wr_click_item(Window *window, int32_t id);
/* wr_type_item_text - what typing into edit id does: its text becomes text (an
 * edit holds one line: what stands before the first CR or LF, at most
 * WR_EDIT_TEXT_MAX characters), then the parent gets WR_MSG_COMMAND (wparam:
 * id, notification WR_EN_CHANGE; lparam: the item). 0 when there is no such
 * edit or it is disabled. */
#define WR_EDIT_TEXT_MAX 32767
int TV_CDECL wr_type_item_text(Window *window, int32_t id, const char *text);

/* ---- Geometry and focus ---------------------------------------------------------
 * A window's rectangle is in pixels, relative to its parent. Items made from a
 * template get it from the template's dialog units; wr_move_window changes it.
 * wr_set_focus gives the keyboard focus to a window (0: to none) and gives the
 * window that had it; wr_get_focus the window that has it, 0 when it is gone. */
typedef struct WindowRect {
    int32_t left, top, right, bottom;
} WindowRect;
int TV_CDECL wr_get_window_rect(Window *window, WindowRect *out);
int TV_CDECL wr_move_window(Window *window, int32_t x, int32_t y, int32_t width, int32_t height,
                            int32_t repaint);
Window *TV_CDECL wr_set_focus(Window *window);
Window *TV_CDECL wr_get_focus(void);

/* ---- Waiting for posted messages --------------------------------------------------
 * wr_wait_messages - wait until a message is posted (or wr_wake_messages is
 * called) or timeout_ms has passed; 1 when a message is waiting. A modal loop
 * on the user-interface thread waits here between turns. */
int TV_CDECL wr_wait_messages(uint32_t timeout_ms);
void TV_CDECL wr_wake_messages(void);

/* ---- Clipboard ----------------------------------------------------------------------
 * One text for the whole process, at most WR_CLIPBOARD_MAX characters (a longer
 * text is cut). wr_get_clipboard_text gives its length (0: empty) and copies at
 * most size-1 characters; wr_clipboard_serial counts the texts set so far. */
#define WR_CLIPBOARD_MAX 65536
int TV_CDECL wr_set_clipboard_text(const char *text);
int TV_CDECL wr_get_clipboard_text(char *buffer, int32_t size);
uint32_t TV_CDECL wr_clipboard_serial(void);

/* ---- Device contexts: drawing, recorded -----------------------------------------------
 * A drawing routine draws into a device context; the window layer records what
 * it does, operation by operation, for whoever shows the window (the host's
 * console renders rows from that record). A context keeps the current text
 * colour, background colour and mode, text alignment and font; every drawing
 * call records one operation with the state it was drawn in.
 * Limits: at most WR_DC_OPERATIONS_MAX operations per context (later ones are
 * counted as dropped, not recorded) and WR_DC_TEXT_MAX characters per text.
 *
 * wr_text_out - text at x, y (the reference point the alignment speaks of);
 *   with WR_ETO_CLIPPED it is clipped to clip, with WR_ETO_OPAQUE clip is
 *   first filled with the background colour. length -1: up to the NUL.
 * wr_draw_line - a solid line from x1, y1 to x2, y2; width 0 or 1 is one pixel.
 * wr_fill_rect, wr_draw_focus_rect - a filled rectangle; the dotted focus frame.
 * wr_get_nearest_color - the colour the device shows for colour (here: itself).
 * wr_get_sys_color - one of the WR_COLOR_* colours. */
typedef struct DeviceContext DeviceContext;
typedef uint32_t ColorRef; /* 0x00BBGGRR */
#define WR_RGB(r, g, b)                                                                            \
    ((ColorRef)((uint32_t)(uint8_t)(r) | ((uint32_t)(uint8_t)(g) << 8) |                           \
                ((uint32_t)(uint8_t)(b) << 16)))
#define WR_DC_OPERATIONS_MAX 256
#define WR_DC_TEXT_MAX       4096
enum { WR_BK_TRANSPARENT = 1, WR_BK_OPAQUE = 2 };
enum { WR_TA_LEFT = 0, WR_TA_RIGHT = 2, WR_TA_CENTER = 6 };
enum { WR_ETO_OPAQUE = 2, WR_ETO_CLIPPED = 4 };
enum {
    WR_COLOR_WINDOW = 5,
    WR_COLOR_WINDOWTEXT = 8,
    WR_COLOR_HIGHLIGHT = 13,
    WR_COLOR_HIGHLIGHTTEXT = 14,
    WR_COLOR_GRAYTEXT = 17
};
enum { WR_DRAW_TEXT = 1, WR_DRAW_LINE = 2, WR_DRAW_FILL = 3, WR_DRAW_FOCUS = 4 };

typedef struct DrawOperation {
    int32_t kind;        /* WR_DRAW_* */
    WindowRect rect;     /* text: the clip rectangle; fill, focus: the rectangle;
                           line: left, top = x1, y1 and right, bottom = x2, y2 */
    int32_t x, y;        /* text: the reference point */
    uint32_t options;    /* text: WR_ETO_* */
    uint32_t align;      /* text: WR_TA_* in force */
    ColorRef color;      /* text, line or fill colour */
    ColorRef background; /* text: the background colour */
    int32_t opaque;      /* text: 1 when drawn on an opaque background */
    int32_t width;       /* line: its width (0: one pixel) */
    intptr_t font;       /* the font selected */
    const char *text;    /* text: valid while the context lives */
    int32_t length;
} DrawOperation;

DeviceContext *TV_CDECL wr_create_record_dc(void);
void TV_CDECL wr_delete_dc(DeviceContext *dc);
ColorRef TV_CDECL wr_set_text_color(DeviceContext *dc, ColorRef color);
ColorRef TV_CDECL wr_set_bk_color(DeviceContext *dc, ColorRef color);
int32_t TV_CDECL wr_set_bk_mode(DeviceContext *dc, int32_t mode);
uint32_t TV_CDECL wr_set_text_align(DeviceContext *dc, uint32_t align);
intptr_t TV_CDECL wr_select_font(DeviceContext *dc, intptr_t font);
ColorRef TV_CDECL wr_get_nearest_color(DeviceContext *dc, ColorRef color);
ColorRef TV_CDECL wr_get_sys_color(int32_t index);
int TV_CDECL wr_text_out(DeviceContext *dc, int32_t x, int32_t y, uint32_t options,
                         const WindowRect *clip, const char *text, int32_t length);
int TV_CDECL wr_draw_line(DeviceContext *dc, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                          ColorRef color, int32_t width);
int TV_CDECL wr_fill_rect(DeviceContext *dc, const WindowRect *rect, ColorRef color);
int TV_CDECL wr_draw_focus_rect(DeviceContext *dc, const WindowRect *rect);
/* wr_dc_operation_count - the operations recorded; wr_dc_operation - one of
 * them (1 when index is in range); wr_dc_dropped - the operations not recorded. */
int32_t TV_CDECL wr_dc_operation_count(DeviceContext *dc);
int TV_CDECL wr_dc_operation(DeviceContext *dc, int32_t index, DrawOperation *out);
int32_t TV_CDECL wr_dc_dropped(DeviceContext *dc);

#ifdef __cplusplus
}
#endif

#endif
