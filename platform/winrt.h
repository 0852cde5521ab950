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
 * flag, child items by identifier, a window procedure. Messages are delivered
 * synchronously by wr_send_message. The host decides how a window reaches a
 * person (its web console) and how message boxes are shown
 * (wr_set_message_box_handler); without a handler a message box is written to
 * standard error and answered with its default button, never blocking.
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

typedef struct DialogItemTemplate {
    int32_t id;   /* 65535 for labels and group boxes */
    int32_t kind; /* WR_ITEM_* */
    const char *text;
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
    WR_ITEM_LIST = 8
};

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
    WR_MSG_DESTROY = 0x0002
};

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
 * wr_get_child_count / wr_get_child - the children in creation order.
 * wr_get_redraw_count - how often wr_invalidate was called on the window.
 * wr_click_item - what a click on item id does: a check box toggles, a radio
 *   button is checked and its neighbouring radio buttons cleared; then the parent
 *   gets WR_MSG_COMMAND (wparam: id, notification 0; lparam: the item). 0 when
 *   there is no such item or it is disabled. */
int32_t TV_CDECL wr_get_window_kind(Window *window);
int TV_CDECL wr_get_class_name(Window *window, char *buffer, int32_t size);
int32_t TV_CDECL wr_get_child_count(Window *window);
Window *TV_CDECL wr_get_child(Window *window, int32_t index);
int32_t TV_CDECL wr_get_redraw_count(Window *window);
int TV_CDECL wr_click_item(Window *window, int32_t id);

#ifdef __cplusplus
}
#endif

#endif
