/*
 * dialogs.cpp - dialogs built from a module's templates: the modeless
 * xCreateDialog, the builder the property sheets and standard dialogs share,
 * and the record-keeping of centre_window and standard_dialog_setup.
 *
 * Serves the module's status window and property pages, and the other files
 * of the dialog library (lists.cpp, sheets.cpp, modal.cpp). Dialogs are built
 * on the user-interface thread.
 *
 * Return contract: a window or 1 for success, 0 for failure.
 * Talks to windows.cpp (window_record.h) and resources.cpp (wr_find_dialog).
 */
#include "window_record.h"

#include "platform/pxui.h"

namespace wr_internal {

// build_dialog - a dialog of the template with its items, then WR_MSG_INITDIALOG.
Window *build_dialog(Instance instance, const DialogTemplate *tpl, Window *parent, WindowProc proc,
                     const char *class_name, intptr_t param, bool init)
{
    if (!tpl)
        return nullptr;
    Window *dialog = wr_create_window(proc ? nullptr : tpl->class_name, parent, instance);
    if (!dialog)
        return nullptr;
    {
        Held held(dialog);
        std::lock_guard<std::mutex> guard(dialog->mutex);
        if (proc) {
            dialog->proc = proc;
            dialog->class_name = class_name ? class_name : "";
        }
        dialog->rect = dialog_units_rect(0, 0, tpl->cx, tpl->cy);
        dialog->template_name = tpl->name ? tpl->name : "";
    }
    wr_set_window_text(dialog, tpl->caption);
    for (int32_t i = 0; tpl->items && i < tpl->item_count; i++) {
        const DialogItemTemplate &item = tpl->items[i];
        Window *made = wr_add_item(dialog, item.id, item.kind, item.text);
        if (!made) {
            wr_destroy_window(dialog);
            return nullptr;
        }
        Held held(made);
        std::lock_guard<std::mutex> guard(made->mutex);
        made->rect = dialog_units_rect(item.x, item.y, item.cx, item.cy);
    }
    if (init)
        wr_send_message(dialog, WR_MSG_INITDIALOG, 0, param);
    return dialog;
}

// attach_control - the window's own record and how to free it.
void attach_control(Window *window, void *control, void (*free_control)(void *))
{
    std::lock_guard<std::mutex> guard(window->mutex);
    window->control = control;
    window->free_control = free_control;
}

// control_if_class - the record of a window of class class_name.
void *control_if_class(Window *window, const char *class_name)
{
    if (!window || window->kind != WR_ITEM_WINDOW)
        return nullptr;
    std::lock_guard<std::mutex> guard(window->mutex);
    return window->class_name == class_name ? window->control : nullptr;
}

} // namespace wr_internal

extern "C" {

// xCreateDialog - a modeless dialog from template name, its items, WR_MSG_INITDIALOG.
Window *TV_CDECL xCreateDialog(Instance instance, const char *name, Window *parent, intptr_t param)
{
    return wr_internal::build_dialog(instance, wr_find_dialog(instance, name), parent, nullptr,
                                     nullptr, param, true);
}

// centre_window - note that the window was centred (there is no screen here).
int TV_CDECL centre_window(Window *window)
{
    wr_internal::Held held(window);
    if (!held)
        return 0;
    std::lock_guard<std::mutex> guard(window->mutex);
    window->centred++;
    return 1;
}

// standard_dialog_setup - note the standard set-up of a dialog.
int TV_CDECL standard_dialog_setup(Window *window, Instance instance)
{
    wr_internal::Held held(window);
    if (!held)
        return 0;
    std::lock_guard<std::mutex> guard(window->mutex);
    window->setups++;
    return 1;
}

int32_t TV_CDECL px_centre_count(Window *window)
{
    wr_internal::Held held(window);
    if (!held)
        return 0;
    std::lock_guard<std::mutex> guard(window->mutex);
    return window->centred;
}

int32_t TV_CDECL px_setup_count(Window *window)
{
    wr_internal::Held held(window);
    if (!held)
        return 0;
    std::lock_guard<std::mutex> guard(window->mutex);
    return window->setups;
}

} // extern "C"
