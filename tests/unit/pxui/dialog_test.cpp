// Dialogs from templates, list controls over placeholders, and the list's
// messages arriving from many threads while the console walks the list.
#include "platform/pxui.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

const StringResource strings[] = {{1, "Tolvane SMTP Client"}, {3, "TolvaneE"}};
// Positions count: the other templates take the first 3 and the first 1 of these items, and the
// list test expects 88 at index 3 and 87 at index 5. The text of 87 is a column layout, which the
// list put in its place takes over.
const DialogItemTemplate status_items[] = {
    {500, WR_ITEM_GROUPBOX, " Current connections "},
    {102, WR_ITEM_STATIC, "Ready"},
    {202, WR_ITEM_CHECKBOX, "Pause"},
    {88, WR_ITEM_PLACEHOLDER, ""},
    {65535, WR_ITEM_STATIC, " Connection history:"},
    {87, WR_ITEM_PLACEHOLDER, "Name,200,17;Flags,50,21"},
};
// STATUS names a class that SetUp registers, PLAIN has a caption but no class, and ORPHAN names a
// class that is not registered, so creating it has to fail.
const DialogTemplate dialogs[] = {
    {"STATUS", "", status_items, 6, "tdlg_test"},
    {"PLAIN", "A caption", status_items, 3},
    {"ORPHAN", "", status_items, 1, "never_registered"},
};
const ModuleResources resources = {strings, 2, dialogs, 3};

ItemList g_history;
ItemList g_jobs;
// The window procedure has no context argument, so what status_proc sees is left here for the
// tests.
intptr_t g_init_param = 0;
std::vector<uintptr_t> g_described;

intptr_t TV_CDECL draw_nothing(ListNode *, DeviceContext *, const WindowRect *, uint32_t, Window *)
{
    return 0;
}

intptr_t TV_CDECL status_proc(Window *w, uint32_t message, uintptr_t wparam, intptr_t lparam)
{
    switch (message) {
    case WR_MSG_INITDIALOG:
        g_init_param = lparam;
        break;
    // A new list asks its owner what to show. wparam is the id of the new control, so 100 gets
    // g_history and 99 gets g_jobs; the answer is written through lparam, and the message does not
    // go on to the default procedure.
    case PX_MSG_DESCRIBE_LIST: {
        g_described.push_back(wparam);
        ListDescription *d = reinterpret_cast<ListDescription *>(lparam);
        d->list = wparam == 100 ? &g_history : &g_jobs;
        d->draw = draw_nothing;
        d->style = 295;
        return 0;
    }
    }
    return wr_def_dlg_proc(w, message, wparam, lparam);
}

class Dialogs : public ::testing::Test {
protected:
    void SetUp() override
    {
        // SetUp runs for each test, so registering the same name again in one process must give 1
        // as well.
        ASSERT_EQ(wr_register_class("tdlg_test", status_proc, &resources), 1);
        setup_list(&g_history, 4, 0, 0);
        setup_list(&g_jobs, 4, 0, 0);
        g_described.clear();
    }
    void TearDown() override
    {
        del_list(&g_history);
        del_list(&g_jobs);
    }
};

TEST_F(Dialogs, StringsAndTemplatesByIdAndName)
{
    // Room for 8 characters and the terminator: "Tolvane SMTP Client" is cut to "Tolvane " with
    // its blank, and the result counts the 8 copied. Id 2 falls in the gap between 1 and 3 and
    // leaves an empty string.
    char buf[9];
    EXPECT_EQ(wr_load_string(&resources, 1, buf, sizeof buf), 8);
    EXPECT_STREQ(buf, "Tolvane ");
    EXPECT_EQ(wr_load_string(&resources, 2, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(wr_load_string(nullptr, 1, buf, sizeof buf), 0);
    // The template is named STATUS, so names are found without regard to case.
    EXPECT_EQ(wr_find_dialog(&resources, "status"), &dialogs[0]);
    EXPECT_EQ(wr_find_dialog(&resources, "CONFIG9"), nullptr);
}

TEST_F(Dialogs, DialogFromTemplateWithItsClassItemsAndInitParameter)
{
    Window *frame = wr_create_window(nullptr, nullptr, nullptr);
    EXPECT_EQ(xCreateDialog(&resources, "NOPE", frame, 0), nullptr);
    EXPECT_EQ(xCreateDialog(&resources, "ORPHAN", frame, 0), nullptr);

    Window *dlg = xCreateDialog(&resources, "STATUS", frame, 1234);
    ASSERT_NE(dlg, nullptr);
    EXPECT_EQ(g_init_param, 1234);
    EXPECT_EQ(wr_get_parent(dlg), frame);
    EXPECT_EQ(wr_get_child_count(dlg), 6);
    char text[40];
    wr_get_dlg_item_text(dlg, 102, text, sizeof text);
    EXPECT_STREQ(text, "Ready");
    EXPECT_EQ(wr_get_window_kind(wr_get_dlg_item(dlg, 88)), WR_ITEM_PLACEHOLDER);

    Window *plain = xCreateDialog(&resources, "PLAIN", frame, 0);
    ASSERT_NE(plain, nullptr);
    wr_get_window_text(plain, text, sizeof text);
    EXPECT_STREQ(text, "A caption");
    // PLAIN has no class in its template, hence a class name of length 0.
    EXPECT_EQ(wr_get_class_name(plain, text, sizeof text), 0);

    EXPECT_EQ(centre_window(dlg), 1);
    EXPECT_EQ(standard_dialog_setup(dlg, &resources), 1);
    EXPECT_EQ(px_centre_count(dlg), 1);
    EXPECT_EQ(px_setup_count(dlg), 1);
    EXPECT_EQ(centre_window(nullptr), 0);
    wr_destroy_window(frame);
}

TEST_F(Dialogs, ListReplacesPlaceholderAndKeepsTheOwnersDescription)
{
    Window *dlg = xCreateDialog(&resources, "STATUS", nullptr, 0);
    ASSERT_NE(dlg, nullptr);
    Window *history = list_by_template(dlg, 87, 100, 1);
    Window *jobs = list_by_template(dlg, 88, 99, 1);
    ASSERT_NE(history, nullptr);
    ASSERT_NE(jobs, nullptr);
    // Each list asked once, in order of creation, and with its new id, not with that of the
    // placeholder.
    EXPECT_EQ((std::vector<uintptr_t>{100, 99}), g_described);

    EXPECT_EQ(wr_get_dlg_item(dlg, 87), nullptr);
    EXPECT_EQ(wr_get_dlg_item(dlg, 100), history);
    EXPECT_EQ(wr_get_child(dlg, 5), history); // in the placeholder's place
    EXPECT_EQ(wr_get_child(dlg, 3), jobs);
    EXPECT_EQ(wr_get_window_kind(history), WR_ITEM_LIST);
    char columns[64];
    wr_get_window_text(history, columns, sizeof columns);
    EXPECT_STREQ(columns, "Name,200,17;Flags,50,21");

    ListDescription d{};
    ASSERT_EQ(px_get_list_description(history, &d), 1);
    EXPECT_EQ(d.list, &g_history);
    EXPECT_EQ(d.draw, &draw_nothing);
    EXPECT_EQ(d.style, 295);
    EXPECT_EQ(d.owner, dlg);
    EXPECT_EQ(px_get_list_description(dlg, &d), 0); // not a list

    EXPECT_EQ(list_by_template(dlg, 87, 101, 1), nullptr);  // placeholder already used
    EXPECT_EQ(list_by_template(dlg, 202, 101, 1), nullptr); // not a placeholder
    wr_destroy_window(dlg);
}

// Atomic, because the observer runs for messages that several threads send at once.
struct ObserverTally {
    std::atomic<int> shows{0};
    std::atomic<int> others{0};
    std::atomic<int> null_show_nodes{0};
};

void TV_CDECL tally(void *ctx, uint32_t message, ListNode *node)
{
    ObserverTally *t = static_cast<ObserverTally *>(ctx);
    if (message == PX_MSG_SHOW_NODE) {
        t->shows++;
        if (!node)
            t->null_show_nodes++;
    } else {
        t->others++;
    }
}

void TV_CDECL count_row(void *ctx, ListNode *node)
{
    ++*static_cast<int *>(ctx);
}

TEST_F(Dialogs, ListMessagesFromManyThreadsWhileTheConsoleWalksTheList)
{
    Window *dlg = xCreateDialog(&resources, "STATUS", nullptr, 0);
    Window *history = list_by_template(dlg, 87, 100, 1);
    CsxLock console;
    ASSERT_EQ(csx_InitializeCriticalSection(&console, 300000, "deadlock.test.log", 0), 1);
    // Before the writers start, the list gets the very lock they hold while changing g_history, so
    // that a walk and a change can keep each other out.
    EXPECT_EQ(
        wr_send_message(history, PX_MSG_SET_LIST_LOCK, 0, reinterpret_cast<intptr_t>(&console)), 1);
    ObserverTally tallies;
    ASSERT_EQ(px_set_list_observer(history, tally, &tallies), 1);
    EXPECT_EQ(px_set_list_observer(dlg, tally, &tallies), 0);

    static char line[] = "12:00:00: delivered";
    constexpr int kThreads = 4, kLines = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; t++)
        writers.emplace_back([&] {
            for (int i = 0; i < kLines; i++) {
                // Adding, testing the count and deleting are one step under the lock: a 51st item
                // and the removal of the oldest both fall within it, so a walk sees 50 at most.
                // The lock is released before either message is sent.
                csx_EnterCriticalSection(&console, 3584);
                ListNode *node = add_list_item_a(&g_history, line, 7001);
                if (g_history.count > 50) {
                    del_list_item(&g_history, g_history.first);
                    csx_LeaveCriticalSection(&console);
                    wr_send_message(history, PX_MSG_LINES_REMOVED, 1, 0);
                } else {
                    csx_LeaveCriticalSection(&console);
                }
                wr_send_message(history, PX_MSG_SHOW_NODE, 0, reinterpret_cast<intptr_t>(node));
            }
        });
    for (int i = 0; i < 200; i++) {
        int rows = 0;
        int n = px_list_rows(history, count_row, &rows);
        EXPECT_EQ(n, rows);
        EXPECT_LE(n, 50);
    }
    for (auto &t : writers)
        t.join();

    // Exact figures hold only after the join. 4 * 200 = 800 lines went in; the first 50 removed
    // nothing and each later one removed the oldest, so 750 left and 50 remain.
    int rows = 0;
    EXPECT_EQ(px_list_rows(history, count_row, &rows), 50);
    EXPECT_EQ(tallies.shows.load(), kThreads * kLines);
    EXPECT_EQ(tallies.null_show_nodes.load(), 0);
    EXPECT_EQ(px_list_message_count(history, PX_MSG_SHOW_NODE), kThreads * kLines);
    // Up to here LINES_REMOVED is the one message sent besides SHOW_NODE once the observer is set,
    // so the two counts must agree.
    EXPECT_EQ(px_list_message_count(history, PX_MSG_LINES_REMOVED), tallies.others.load());
    EXPECT_EQ(px_list_message_count(history, PX_MSG_LINES_REMOVED), kThreads * kLines - 50);
    EXPECT_GE(wr_get_redraw_count(history), kThreads * kLines);

    ASSERT_EQ(px_set_list_observer(history, nullptr, nullptr), 1);
    wr_send_message(history, PX_MSG_REDRAW_LIST, 0, 0);
    EXPECT_EQ(px_list_message_count(history, PX_MSG_REDRAW_LIST), 1);
    EXPECT_EQ(tallies.others.load(), kThreads * kLines - 50); // no call after removal
    // The window goes before the lock, as its list was given the lock's address.
    wr_destroy_window(dlg);
    csx_DeleteCriticalSection(&console);
}

} // namespace
