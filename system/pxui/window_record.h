/*
 * window_record.h - the in-memory window record and the few internal calls that
 * the files of the window layer share (windows.cpp owns the records;
 * dialogs.cpp builds dialogs and list controls on them). Not installed, not
 * exported: everything here has hidden visibility.
 *
 * A window lives in the set of live windows until it is destroyed and no call
 * is still using it: every call that reaches into a window first acquires it
 * (a reference), so a message being handled on one thread keeps the record
 * alive while the user-interface thread destroys the window.
 */
#ifndef TV_SYSTEM_PXUI_WINDOW_RECORD_H
#define TV_SYSTEM_PXUI_WINDOW_RECORD_H

#include "platform/winrt.h"

#include <mutex>
#include <string>
#include <vector>

#define WR_HIDDEN __attribute__((visibility("hidden")))

struct Window {
    std::mutex mutex; /* guards every field below except the three marked */
    std::string class_name;
    std::string template_name; /* the dialog template it was built from, "" for none */
    Window *parent = nullptr;  /* fixed at creation */
    int32_t id = 0;
    int32_t kind = WR_ITEM_WINDOW;
    Instance instance = nullptr;
    std::string text;
    WindowRect rect{}; /* pixels, relative to the parent */
    int32_t checked = 0;
    int32_t enabled = 1;
    intptr_t user_data = 0;
    WindowProc proc = nullptr;
    std::vector<Window *> children;
    int32_t redraws = 0;
    int32_t centred = 0;     /* centre_window calls */
    int32_t setups = 0;      /* standard_dialog_setup calls */
    void *control = nullptr; /* a list control's own record */
    void (*free_control)(void *) = nullptr;
    int32_t refs = 0;       /* guarded by the registry's lock */
    bool destroyed = false; /* guarded by the registry's lock */
};

namespace wr_internal {

/* acquire - the window with one more reference when it is alive, else 0. */
WR_HIDDEN Window *acquire(Window *window);
/* release - drop a reference; the last one frees a destroyed window. */
WR_HIDDEN void release(Window *window);
/* new_item - a child item like wr_add_item, placed before `before` among the
 * parent's children (at the end when before is 0 or not a child). */
WR_HIDDEN Window *new_item(Window *parent, int32_t id, int32_t kind, const char *text,
                           Window *before);
/* dialog_units_rect - a template's dialog units as a pixel rectangle. */
WR_HIDDEN WindowRect dialog_units_rect(int32_t x, int32_t y, int32_t cx, int32_t cy);

/* build_dialog - a dialog of template tpl under parent with every item of the
 * template (dialogs.cpp): its class's procedure, or proc when one is given
 * (then class_name names it); WR_MSG_INITDIALOG with param is sent last, unless
 * init is false. 0 when an item cannot be made. */
WR_HIDDEN Window *build_dialog(Instance instance, const DialogTemplate *tpl, Window *parent,
                               WindowProc proc, const char *class_name, intptr_t param, bool init);
/* attach_control - give an acquired window its own record, freed with it. */
WR_HIDDEN void attach_control(Window *window, void *control, void (*free_control)(void *));
/* control_if_class - the record of a window whose class is class_name, or 0. */
WR_HIDDEN void *control_if_class(Window *window, const char *class_name);

/* run_modal - the modal loop of window (modal.cpp) until px_end_modal ends it;
 * its result. cancel(window) is called once if px_cancel_modals asks every
 * loop to end; it must end the loop (cancel 0: the loop ends with 0). */
WR_HIDDEN intptr_t run_modal(Window *window, void (*cancel)(Window *));

/* Held - an acquired window, released when it goes out of scope. */
struct Held {
    Window *w;
    explicit Held(Window *window) : w(acquire(window)) {}
    ~Held()
    {
        if (w)
            release(w);
    }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    explicit operator bool() const { return w != nullptr; }
    Window *operator->() const { return w; }
};

} // namespace wr_internal

#endif
