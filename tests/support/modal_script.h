// A modal driver for headless tests: a script of steps, one for each turn of
// the innermost modal loop (a sheet, a dialog), each operating the modal window
// it is given. A script that runs out fails the test and ends the loop with
// kScriptRanOut, so a mistake never hangs a test. Header only: the window
// layer's tests and the module's tests both use it.
#ifndef TV_TESTS_SUPPORT_MODAL_SCRIPT_H
#define TV_TESTS_SUPPORT_MODAL_SCRIPT_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/pxui.h"

constexpr intptr_t kScriptRanOut = -99;

struct ModalScript {
    std::vector<std::function<void(Window *)>> steps;
    size_t next = 0;

    // install - the steps drive the modal loops from now on.
    void install() { px_set_modal_driver(&ModalScript::turn, this); }
    ~ModalScript() { px_set_modal_driver(nullptr, nullptr); }

    static void TV_CDECL turn(void *ctx, Window *modal)
    {
        auto *script = static_cast<ModalScript *>(ctx);
        if (script->next >= script->steps.size()) {
            ADD_FAILURE() << "the modal script ran out at step " << script->next;
            px_end_modal(modal, kScriptRanOut);
            return;
        }
        script->steps[script->next++](modal);
    }
};

// item_text - the text of item id of a window.
inline std::string item_text(Window *window, int32_t id)
{
    char text[1024];
    wr_get_dlg_item_text(window, id, text, sizeof text);
    return text;
}

#endif
