// Modal property sheets and standard dialogs: pages made when first shown,
// the notifications in their order, the results of OK, Apply and Cancel,
// sheets that cannot be shown, standard dialogs nested in a sheet, messages
// posted from other threads while a loop runs, and cancelling every loop.
#include "platform/pxui.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/modal_script.h"

namespace {

// The pages refer to these ids for their titles, so page index 1 is titled "Second".
const StringResource strings[] = {{800, "First"}, {801, "Second"}};
const DialogItemTemplate page_items[] = {
    {10, WR_ITEM_EDIT, "", 4, 4, 100, 12},
    {11, WR_ITEM_CHECKBOX, "Check", 4, 20, 100, 10},
    {12, WR_ITEM_BUTTON, "Open", 4, 34, 40, 14},
};
// Button 25 reaches the callback as kind 2 and button 1 as kind 3; kind 1 comes when the dialog
// opens. Button 2 closes the dialog without calling the callback, so a cancelled dialog logs only
// "entry:1".
const DialogItemTemplate entry_items[] = {
    {101, WR_ITEM_EDIT, "<type here>"},
    {1, WR_ITEM_BUTTON, "OK"},
    {25, WR_ITEM_BUTTON, "Help"},
    {2, WR_ITEM_BUTTON, "Cancel"},
};
const DialogTemplate dialogs[] = {
    {"P1", "Page one", page_items, 3, nullptr, 200, 100},
    {"P2", "Page two", page_items, 3, nullptr, 240, 120},
    {"ENTRY", "An entry", entry_items, 4},
};
const ModuleResources resources = {strings, 2, dialogs, 3};

// Guards g_log, since one test runs a second thread beside the modal loop.
std::mutex g_log_mutex;
std::vector<std::string> g_log;

void note(const std::string &event)
{
    std::lock_guard<std::mutex> guard(g_log_mutex);
    g_log.push_back(event);
}

std::vector<std::string> log_taken()
{
    std::lock_guard<std::mutex> guard(g_log_mutex);
    std::vector<std::string> taken;
    // The swap leaves the log empty, so each call returns only what happened since the one before.
    // SetUp uses this to throw away what an earlier test left.
    taken.swap(g_log);
    return taken;
}

std::string g_typed; // what the entry dialog's callback read at OK

intptr_t TV_CDECL entry_callback(Window *dialog, int32_t kind)
{
    note("entry:" + std::to_string(kind));
    // The edit has to be read here, while the dialog still exists. By the time standard_dialog
    // returns to its caller the window can no longer be asked.
    if (kind == PX_DIALOG_OK)
        g_typed = item_text(dialog, 101);
    return 0;
}

const char *code_name(int32_t code)
{
    switch (code) {
    case PX_PSN_SETACTIVE:
        return "shown";
    case PX_PSN_KILLACTIVE:
        return "left";
    case PX_PSN_APPLY:
        return "apply";
    case PX_PSN_RESET:
        return "reset";
    case PX_PSN_HELP:
        return "help";
    default:
        // An unexpected code still leaves an entry in the log, so it shows up as a mismatch
        // instead of passing unseen.
        return "?";
    }
}

// page_proc - page N logs "pN:event"; its button 12 opens the entry dialog.
template <int N>
intptr_t TV_CDECL page_proc(Window *page, uint32_t message, uintptr_t wparam, intptr_t lparam)
{
    // The page number is a template argument because a page procedure is a plain function. Each
    // page gets its own instance, and the log tells them apart.
    std::string name = "p" + std::to_string(N);
    switch (message) {
    case WR_MSG_INITDIALOG:
        note(name + ":init");
        return 1;
    case WR_MSG_NOTIFY:
        note(name + ":" + code_name(reinterpret_cast<const NotifyHeader *>(lparam)->code));
        return 1;
    case WR_MSG_COMMAND:
        // The low 16 bits hold the item's id. standard_dialog runs a loop of its own and returns
        // when the dialog closes, so "dialog 1" or "dialog 0" is logged after every entry of that
        // dialog.
        if ((wparam & 0xffff) == 12)
            note(name + ":dialog " +
                 std::to_string(standard_dialog("ENTRY", entry_callback, &resources)));
        else
            note(name + ":command " + std::to_string(wparam & 0xffff));
        return 1;
    default:
        return 0;
    }
}

// Only the first page has the help flag, so the sheet's Help button is enabled on it and disabled
// on the second.
PropertySheetPage pages[2] = {
    {&resources, "P1", 800, page_proc<1>, PX_PSP_HASHELP, 1},
    {&resources, "P2", 801, page_proc<2>, 0, 2},
};

// The default leaves out the Apply button and asks for a Help button. A case that clicks Apply has
// to pass flags without PX_PSH_NOAPPLYNOW.
PropertySheetHeader sheet_header(uint32_t flags = PX_PSH_NOAPPLYNOW | PX_PSH_HASHELP)
{
    PropertySheetHeader h{};
    h.instance = &resources;
    h.caption = "The sheet";
    h.pages = pages;
    h.page_count = 2;
    h.start_page = 0;
    h.flags = flags;
    return h;
}

class Modal : public ::testing::Test {
protected:
    void SetUp() override
    {
        log_taken();
        g_typed.clear();
    }
    ModalScript script;
};

TEST_F(Modal, PagesAreMadeWhenFirstShownAndToldInOrder)
{
    Window *seen = nullptr;
    // The steps run while px_property_sheet below is still inside its loop, so they can refer to
    // locals of this test.
    script.steps = {
        [&](Window *sheet) {
            seen = sheet;
            EXPECT_EQ(px_modal_top(), sheet);
            EXPECT_EQ(px_modal_depth(), 1);
            char text[64];
            wr_get_window_text(sheet, text, sizeof text);
            EXPECT_STREQ(text, "The sheet");
            wr_get_class_name(sheet, text, sizeof text);
            EXPECT_STREQ(text, PX_SHEET_CLASS);
            EXPECT_EQ(px_sheet_page_count(sheet), 2);
            EXPECT_EQ(px_sheet_current_page(sheet), 0);
            px_sheet_page_title(sheet, 1, text, sizeof text);
            EXPECT_STREQ(text, "Second");
            // A page has no window until it is selected. That is why "p2:init" comes after
            // "p1:left" in the log, and why it appears once although page 2 is shown twice.
            EXPECT_EQ(px_sheet_page_window(sheet, 1), nullptr) << "not shown yet";
            Window *first = px_sheet_page_window(sheet, 0);
            EXPECT_EQ(wr_get_parent(first), sheet);
            EXPECT_EQ(wr_get_child_count(first), 3);
            WindowRect r;
            wr_get_window_rect(wr_get_dlg_item(first, 10), &r);
            // The edit starts at 4 and is 100 wide, so its right edge is at 104 units. Each edge
            // is converted by itself, not the width.
            EXPECT_EQ(r.left, 4 * WR_DLU_X_NUM / WR_DLU_X_DEN);
            EXPECT_EQ(r.right, 104 * WR_DLU_X_NUM / WR_DLU_X_DEN);
            EXPECT_EQ(wr_get_dlg_item(sheet, PX_SHEET_APPLY), nullptr);
            EXPECT_EQ(wr_is_window_enabled(wr_get_dlg_item(sheet, PX_SHEET_HELP)), 1);
            wr_click_item(sheet, PX_SHEET_HELP);
            EXPECT_EQ(px_sheet_select_page(sheet, 1), 1);
            EXPECT_EQ(wr_is_window_enabled(wr_get_dlg_item(sheet, PX_SHEET_HELP)), 0);
            EXPECT_EQ(px_sheet_select_page(sheet, 0), 1);
            EXPECT_EQ(px_sheet_select_page(sheet, 1), 1);
            // The sheet has pages 0 and 1. Selecting page 2 fails and sends no notification, so
            // page 1 stays current.
            EXPECT_EQ(px_sheet_select_page(sheet, 2), 0);
        },
        [](Window *sheet) { wr_click_item(sheet, PX_SHEET_OK); },
    };
    // The script must be in place before the sheet opens, because px_property_sheet does not
    // return until a step has closed it.
    script.install();
    PropertySheetHeader h = sheet_header();
    EXPECT_EQ(px_property_sheet(&h), 1);
    EXPECT_EQ(px_modal_depth(), 0);
    EXPECT_EQ(wr_get_window_kind(seen), -1) << "the sheet is gone";
    // On OK the current page is left first, then the pages are told to apply in page order,
    // whichever one was showing.
    EXPECT_EQ(log_taken(), (std::vector<std::string>{
                               "p1:init", "p1:shown", "p1:help",             // page 1
                               "p1:left", "p2:init", "p2:shown",             // to page 2
                               "p2:left", "p1:shown", "p1:left", "p2:shown", // back and forth
                               "p2:left", "p1:apply", "p2:apply",            // OK
                           }));
}

TEST_F(Modal, ClosingGivesItsResultAndASheetThatCannotBeShownGivesMinusOne)
{
    // Page 2 is never shown in these cases and so gets no apply or reset. Apply tells the page
    // without leaving it and keeps the sheet open. A later Cancel still sends the reset, but the
    // result is 1 because something had been applied.
    struct Case {
        const char *name;
        uint32_t flags;
        std::vector<int32_t> clicks;
        intptr_t result;
        std::vector<std::string> log;
    } cases[] = {
        {"cancel", PX_PSH_NOAPPLYNOW, {PX_SHEET_CANCEL}, 0, {"p1:init", "p1:shown", "p1:reset"}},
        {"ok", PX_PSH_NOAPPLYNOW, {PX_SHEET_OK}, 1, {"p1:init", "p1:shown", "p1:left", "p1:apply"}},
        {"apply, then cancel",
         0,
         {PX_SHEET_APPLY, PX_SHEET_CANCEL},
         1,
         {"p1:init", "p1:shown", "p1:apply", "p1:reset"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ModalScript clicks;
        // The id is captured by value, since the step runs long after this loop has moved on.
        for (int32_t id : c.clicks)
            clicks.steps.emplace_back(
                [id](Window *sheet) { EXPECT_EQ(wr_click_item(sheet, id), 1); });
        clicks.install();
        PropertySheetHeader h = sheet_header(c.flags);
        EXPECT_EQ(px_property_sheet(&h), c.result);
        EXPECT_EQ(log_taken(), c.log);
        // Shows that every step was used, so the sheet did not close early.
        EXPECT_EQ(clicks.next, c.clicks.size());
    }

    PropertySheetPage missing[1] = {{&resources, "NOPE", 800, page_proc<1>, 0, 0}};
    PropertySheetHeader h = sheet_header();
    // Four copies of a good header with one mistake each: no pages, a start page of 2 when the
    // last is 1, a template that does not exist, and no page array.
    PropertySheetHeader bad[4] = {h, h, h, h};
    bad[0].page_count = 0;
    bad[1].start_page = 2;
    bad[2].pages = missing;
    bad[2].page_count = 1;
    bad[3].pages = nullptr;
    for (PropertySheetHeader &b : bad)
        EXPECT_EQ(px_property_sheet(&b), -1);
    EXPECT_TRUE(log_taken().empty()) << "no page was made";
}

TEST_F(Modal, StandardDialogInsideASheetAndItsCallbackKinds)
{
    script.steps = {
        [](Window *sheet) { wr_click_item(px_sheet_page_window(sheet, 0), 12); },
        [](Window *dialog) {
            // Modal windows are numbered from the outermost: the sheet is 0, the dialog 1, and an
            // index past the top gives null. Their ids are consecutive because the dialog was the
            // next one opened.
            EXPECT_EQ(px_modal_depth(), 2);
            EXPECT_EQ(px_modal_top(), dialog);
            EXPECT_EQ(px_modal_window(1), dialog);
            Window *sheet = px_modal_window(0);
            EXPECT_EQ(px_modal_id(dialog), px_modal_id(sheet) + 1);
            EXPECT_EQ(px_modal_window(2), nullptr);
            char text[64];
            wr_get_class_name(dialog, text, sizeof text);
            EXPECT_STREQ(text, PX_STANDARD_DIALOG_CLASS);
            EXPECT_EQ(item_text(dialog, 101), "<type here>");
            // The typed text is cut at the line break, so the callback reads "example.org" and the
            // rest is lost.
            EXPECT_EQ(wr_type_item_text(dialog, 101, "example.org\r\n*,1"), 1);
            wr_click_item(dialog, 25);
        },
        [](Window *dialog) { wr_click_item(dialog, 1); },
        [](Window *sheet) { wr_click_item(px_sheet_page_window(sheet, 0), 12); },
        [](Window *dialog) { wr_click_item(dialog, 2); },
        [](Window *sheet) {
            EXPECT_EQ(px_modal_depth(), 1);
            wr_click_item(sheet, PX_SHEET_CANCEL);
        },
    };
    script.install();
    PropertySheetHeader h = sheet_header();
    EXPECT_EQ(px_property_sheet(&h), 0);
    EXPECT_EQ(g_typed, "example.org") << "an edit holds one line";
    EXPECT_EQ(log_taken(),
              (std::vector<std::string>{"p1:init", "p1:shown", "entry:1", "entry:2", "entry:3",
                                        "p1:dialog 1", "entry:1", "p1:dialog 0", "p1:reset"}));
    // A missing template gives -1, which callers can tell from the 0 of a cancelled dialog.
    EXPECT_EQ(standard_dialog("NOPE", entry_callback, &resources), -1);
}

TEST_F(Modal, PostedMessagesArriveWhileALoopRunsAndCancellingEndsEveryLoop)
{
    // No driver: the loop waits for posted messages, as on the host's
    // user-interface thread while the console drives the sheet.
    std::thread other([] {
        Window *sheet = nullptr;
        // The sheet is opened by the main thread at about the same time, so this thread looks for
        // it every 5 ms, for about 2 seconds at most.
        for (int i = 0; i < 400 && !sheet; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            sheet = px_modal_top();
        }
        ASSERT_NE(sheet, nullptr);
        Window *page = px_sheet_page_window(sheet, 0);
        wr_post_message(page, WR_MSG_COMMAND, 77, 0);
        // Gives the loop time to handle the posted command before it is cancelled, so that
        // "p1:command 77" is logged before the reset.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Cancelling from another thread ends the sheet as its Cancel button would: the page gets
        // a reset and the result is 0.
        px_cancel_modals();
    });
    PropertySheetHeader h = sheet_header();
    EXPECT_EQ(px_property_sheet(&h), 0);
    // The thread has to be joined before its object goes out of scope, as destroying a running
    // std::thread ends the program.
    other.join();
    EXPECT_EQ(log_taken(),
              (std::vector<std::string>{"p1:init", "p1:shown", "p1:command 77", "p1:reset"}));
    EXPECT_GE(px_modal_serial(), 1u);
}

} // namespace
