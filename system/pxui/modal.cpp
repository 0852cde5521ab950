/*
 * modal.cpp - modal loops of the dialog library and the standard dialogs that
 * run in them: the stack of modal windows, the driver that operates the
 * innermost one (a test, or the host's console through posted messages),
 * ending one loop or all of them, and standard_dialog.
 *
 * Serves the module's access-list entry dialog and the property sheets
 * (sheets.cpp), and the host, which cancels every modal loop when it stops.
 * Loops run on the user-interface thread, nested one inside the other; only
 * px_cancel_modals and px_modal_serial may be called from other threads.
 *
 * Return contract: standard_dialog 1 after OK, 0 after Cancel, -1 without a
 * template; the rest 1 (or a window, a count) for success, 0 for failure.
 * Talks to windows.cpp (window_record.h, posted messages) and dialogs.cpp.
 */
#include "window_record.h"

#include "platform/pxui.h"

#include <atomic>

namespace {

struct ModalFrame {
    Window *window;
    uint32_t id = 0;
    intptr_t result = 0;
    bool ended = false;
};

std::mutex g_modal_mutex; /* the stack and the driver */
std::vector<ModalFrame *> g_modals;
ModalDriver g_driver = nullptr;
void *g_driver_ctx = nullptr;
ModalIdle g_idle = nullptr;
void *g_idle_ctx = nullptr;
std::atomic<uint32_t> g_cancel_generation{0};
std::atomic<uint32_t> g_modal_serial{0};

// frame_ended - the frame's loop must stop; its result.
bool frame_ended(ModalFrame *frame)
{
    std::lock_guard<std::mutex> guard(g_modal_mutex);
    return frame->ended;
}

struct StandardDialog {
    StandardDialogCallback callback;
};

void free_standard_dialog(void *raw)
{
    delete static_cast<StandardDialog *>(raw);
}

// standard_dialog_proc - a standard dialog: opening, OK, Help and Cancel.
intptr_t TV_CDECL standard_dialog_proc(Window *window, uint32_t message, uintptr_t wparam,
                                       intptr_t lparam)
{
    auto *dialog = static_cast<StandardDialog *>(
        wr_internal::control_if_class(window, PX_STANDARD_DIALOG_CLASS));
    if (!dialog || !dialog->callback)
        return wr_def_dlg_proc(window, message, wparam, lparam);
    if (message == WR_MSG_INITDIALOG) {
        dialog->callback(window, PX_DIALOG_OPENING);
        return 1;
    }
    if (message != WR_MSG_COMMAND || ((wparam >> 16) & 0xffffu) != WR_BN_CLICKED)
        return wr_def_dlg_proc(window, message, wparam, lparam);
    switch (wparam & 0xffffu) {
    case PX_DIALOG_ID_OK:
        dialog->callback(window, PX_DIALOG_OK);
        px_end_modal(window, 1);
        return 1;
    case PX_DIALOG_ID_CANCEL:
        px_end_modal(window, 0);
        return 1;
    case PX_DIALOG_ID_HELP:
        dialog->callback(window, PX_DIALOG_HELP);
        return 1;
    default:
        return 0;
    }
}

} // namespace

namespace wr_internal {

// run_modal - turn the loop of window until it is ended; its result.
intptr_t run_modal(Window *window, void (*cancel)(Window *))
{
    ModalFrame frame{window};
    uint32_t generation = g_cancel_generation.load();
    {
        std::lock_guard<std::mutex> guard(g_modal_mutex);
        frame.id = ++g_modal_serial;
        g_modals.push_back(&frame);
    }
    bool cancelled = false;
    while (!frame_ended(&frame)) {
        wr_pump_messages();
        if (frame_ended(&frame))
            break;
        Held alive(window);
        if (!alive || (cancelled && !frame_ended(&frame))) {
            px_end_modal(window, 0);
            break;
        }
        if (g_cancel_generation.load() != generation) {
            cancelled = true;
            if (cancel)
                cancel(window);
            continue;
        }
        ModalDriver driver;
        void *ctx;
        ModalIdle idle;
        void *idle_ctx;
        {
            std::lock_guard<std::mutex> guard(g_modal_mutex);
            driver = g_driver;
            ctx = g_driver_ctx;
            idle = g_idle;
            idle_ctx = g_idle_ctx;
        }
        if (idle)
            idle(idle_ctx);
        if (driver)
            driver(ctx, window);
        else
            wr_wait_messages(PX_MODAL_WAIT_MS);
    }
    std::lock_guard<std::mutex> guard(g_modal_mutex);
    g_modals.pop_back();
    return frame.result;
}

} // namespace wr_internal

extern "C" {

// px_set_modal_driver - who operates the innermost modal window (0: nobody).
void TV_CDECL px_set_modal_driver(ModalDriver driver, void *ctx)
{
    std::lock_guard<std::mutex> guard(g_modal_mutex);
    g_driver = driver;
    g_driver_ctx = ctx;
}

// px_set_modal_idle - the host's work for every turn of a modal loop.
void TV_CDECL px_set_modal_idle(ModalIdle idle, void *ctx)
{
    std::lock_guard<std::mutex> guard(g_modal_mutex);
    g_idle = idle;
    g_idle_ctx = ctx;
}

// px_modal_top - the innermost modal window running.
Window *TV_CDECL px_modal_top(void)
{
    std::lock_guard<std::mutex> guard(g_modal_mutex);
    return g_modals.empty() ? nullptr : g_modals.back()->window;
}

int32_t TV_CDECL px_modal_depth(void)
{
    std::lock_guard<std::mutex> guard(g_modal_mutex);
    return static_cast<int32_t>(g_modals.size());
}

// px_modal_window - the modal window at depth, the outermost at 0.
Window *TV_CDECL px_modal_window(int32_t depth)
{
    std::lock_guard<std::mutex> guard(g_modal_mutex);
    if (depth < 0 || static_cast<size_t>(depth) >= g_modals.size())
        return nullptr;
    return g_modals[static_cast<size_t>(depth)]->window;
}

// px_modal_id - the number the modal window got when its loop began.
uint32_t TV_CDECL px_modal_id(Window *modal)
{
    std::lock_guard<std::mutex> guard(g_modal_mutex);
    for (const ModalFrame *frame : g_modals)
        if (frame->window == modal)
            return frame->id;
    return 0;
}

// px_end_modal - end the loop of a running modal window with result.
int TV_CDECL px_end_modal(Window *modal, intptr_t result)
{
    {
        std::lock_guard<std::mutex> guard(g_modal_mutex);
        ModalFrame *found = nullptr;
        for (ModalFrame *frame : g_modals)
            if (frame->window == modal && !frame->ended)
                found = frame;
        if (!found)
            return 0;
        found->ended = true;
        found->result = result;
    }
    wr_wake_messages();
    return 1;
}

// px_cancel_modals - every running modal loop ends as if Cancel was pressed.
void TV_CDECL px_cancel_modals(void)
{
    g_cancel_generation++;
    wr_wake_messages();
}

uint32_t TV_CDECL px_modal_serial(void)
{
    return g_modal_serial.load();
}

// standard_dialog - the dialog of template name, modal; 1 OK, 0 Cancel, -1 none.
intptr_t TV_CDECL standard_dialog(const char *name, StandardDialogCallback callback,
                                  Instance instance)
{
    const DialogTemplate *tpl = wr_find_dialog(instance, name);
    if (!tpl)
        return -1;
    Window *dialog = wr_internal::build_dialog(instance, tpl, nullptr, standard_dialog_proc,
                                               PX_STANDARD_DIALOG_CLASS, 0, false);
    if (!dialog)
        return -1;
    {
        wr_internal::Held held(dialog);
        wr_internal::attach_control(dialog, new StandardDialog{callback}, free_standard_dialog);
    }
    wr_send_message(dialog, WR_MSG_INITDIALOG, 0, 0);
    intptr_t result = wr_internal::run_modal(dialog, nullptr);
    wr_destroy_window(dialog);
    return result;
}

} // extern "C"
