// In-memory windows: classes, items, state, synchronous and posted messages,
// clicks, and calls on missing windows.
#include "platform/winrt.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace {

// One record per call of recording_proc, so a test can check which window got which message, in
// what order and with what arguments.
struct Seen {
    Window *window;
    uint32_t message;
    uintptr_t wparam;
    intptr_t lparam;
};
std::mutex g_seen_mutex;
std::vector<Seen> g_seen;

intptr_t TV_CDECL recording_proc(Window *w, uint32_t message, uintptr_t wparam, intptr_t lparam)
{
    {
        // The lock ends with this block, before the default procedure runs. A message sent from in
        // there could come back into this function on the same thread, and std::mutex must not be
        // locked twice by one thread.
        std::lock_guard<std::mutex> guard(g_seen_mutex);
        g_seen.push_back({w, message, wparam, lparam});
    }
    // The sum shows the sender that this procedure ran and that its result came back: 40 and 2
    // give 42. The default procedure gives 0 for the same message.
    if (message == 0x7001)
        return static_cast<intptr_t>(wparam) + lparam;
    return wr_def_dlg_proc(w, message, wparam, lparam);
}

class Windows : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The records are global and outlive a test, so each test starts by dropping those of the
        // one before.
        g_seen.clear();
        // The same name is registered again before each test, and 1 is expected each time. A
        // failed assertion here keeps the test body from running.
        ASSERT_EQ(wr_register_class("test_rec", recording_proc, nullptr), 1);
    }
};

TEST_F(Windows, ItemsStateAndSynchronousMessages)
{
    EXPECT_EQ(wr_create_window("no_such_class", nullptr, nullptr), nullptr);
    // A null class name is accepted, unlike an unknown one. That the frame really exists is proved
    // at the end, where destroying it gives 1 and not the 0 of a null window.
    Window *frame = wr_create_window(nullptr, nullptr, nullptr);
    Window *w = wr_create_window("TEST_REC", frame, nullptr); // class names ignore case
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(wr_get_parent(w), frame);
    EXPECT_EQ(wr_get_window_kind(w), WR_ITEM_WINDOW);
    char cls[32];
    // The length leaves out the terminator, and the name comes back as it was registered, not in
    // the capitals used to create the window.
    EXPECT_EQ(wr_get_class_name(w, cls, sizeof cls), 8);
    EXPECT_STREQ(cls, "test_rec");

    Window *edit = wr_add_item(w, 114, WR_ITEM_EDIT, "mail.example.org");
    Window *box = wr_add_item(w, 202, WR_ITEM_CHECKBOX, "Pause");
    ASSERT_NE(edit, nullptr);
    // A refused item leaves no trace: the child count below is still 2.
    EXPECT_EQ(wr_add_item(w, 1, 99, "bad kind"), nullptr);
    EXPECT_EQ(wr_get_dlg_item(w, 202), box);
    EXPECT_EQ(wr_get_dlg_item(w, 999), nullptr);
    EXPECT_EQ(wr_get_window_id(box), 202);
    EXPECT_EQ(wr_get_child_count(w), 2);
    // Children are indexed from 0 in the order they were added, so index 2 is one past the end.
    EXPECT_EQ(wr_get_child(w, 1), box);
    EXPECT_EQ(wr_get_child(w, 2), nullptr);

    char text[8];
    EXPECT_EQ(wr_get_dlg_item_text(w, 114, text, sizeof text), 7); // cut to the buffer
    EXPECT_STREQ(text, "mail.ex");
    EXPECT_EQ(wr_set_dlg_item_text(w, 114, "x"), 1);
    EXPECT_EQ(wr_get_window_text(edit, text, sizeof text), 1);
    EXPECT_EQ(wr_set_dlg_item_text(w, 999, "x"), 0);

    EXPECT_EQ(wr_is_dlg_button_checked(w, 202), 0);
    EXPECT_EQ(wr_check_dlg_button(w, 202, 1), 1);
    EXPECT_EQ(wr_is_dlg_button_checked(w, 202), 1);
    EXPECT_EQ(wr_is_window_enabled(box), 1);
    wr_enable_window(box, 0);
    EXPECT_EQ(wr_is_window_enabled(box), 0);
    wr_set_user_data(w, 77);
    EXPECT_EQ(wr_get_user_data(w), 77);
    // Two calls in a row count as two; they are not merged into one redraw.
    wr_invalidate(w);
    wr_invalidate(w);
    EXPECT_EQ(wr_get_redraw_count(w), 2);

    EXPECT_EQ(wr_send_message(w, 0x7001, 40, 2), 42);
    // Had the item passed this on to its parent's procedure, the result would be 1 + 1 = 2.
    EXPECT_EQ(wr_send_dlg_item_message(w, 114, 0x7001, 1, 1), 0); // items: default proc
    EXPECT_EQ(wr_send_message(edit, WR_MSG_INITDIALOG, 0, 0), 1);

    // The messages sent above were recorded too; without this the count below would include them.
    g_seen.clear();
    EXPECT_EQ(wr_destroy_window(frame), 1);
    // Destroying the frame reaches its child w. Only w has the recording class, so the frame and
    // the two items add no records.
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].message, uint32_t(WR_MSG_DESTROY));
    EXPECT_EQ(wr_send_message(w, 0x7001, 1, 1), 0); // gone with its parent
    EXPECT_EQ(wr_get_dlg_item(w, 202), nullptr);
}

TEST_F(Windows, MissingWindowsDoNothingAndGiveZero)
{
    // The old content makes the later check for "" meaningful: the buffer must be emptied even
    // though there is no window to read.
    char buf[4] = "abc";
    EXPECT_EQ(wr_set_window_text(nullptr, "x"), 0);
    EXPECT_EQ(wr_get_window_text(nullptr, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(wr_check_dlg_button(nullptr, 1, 1), 0);
    EXPECT_EQ(wr_is_dlg_button_checked(nullptr, 1), 0);
    EXPECT_EQ(wr_enable_window(nullptr, 1), 0);
    EXPECT_EQ(wr_invalidate(nullptr), 0);
    EXPECT_EQ(wr_send_message(nullptr, 1, 0, 0), 0);
    EXPECT_EQ(wr_post_message(nullptr, 1, 0, 0), 0);
    EXPECT_EQ(wr_get_dlg_item(nullptr, 1), nullptr);
    EXPECT_EQ(wr_add_item(nullptr, 1, WR_ITEM_EDIT, "x"), nullptr);
    EXPECT_EQ(wr_destroy_window(nullptr), 0);
    // The kind is the exception among these results: a missing window gives -1, not 0.
    EXPECT_EQ(wr_get_window_kind(nullptr), -1);
    wr_set_user_data(nullptr, 5);
    EXPECT_EQ(wr_get_user_data(nullptr), 0);
}

TEST_F(Windows, PostedMessagesFromManyThreadsArriveOnThePumpInOrder)
{
    Window *w = wr_create_window("test_rec", nullptr, nullptr);
    Window *doomed = wr_create_window("test_rec", nullptr, nullptr);
    std::vector<std::thread> threads;
    // Both values are captured by copy, because t changes while the threads are already running.
    for (int t = 0; t < 4; t++)
        threads.emplace_back([w, t] {
            // Each thread has its own message number and counts up in wparam, so a record tells
            // its sender and its place: thread 3 posts 0x7103 with 0 to 249.
            for (int i = 0; i < 250; i++)
                ASSERT_EQ(wr_post_message(w, 0x7100 + t, static_cast<uintptr_t>(i), 0), 1);
        });
    for (auto &t : threads)
        t.join();
    wr_post_message(doomed, 0x7200, 0, 0);
    wr_destroy_window(doomed); // its queued message is dropped
    // Destroying the second window sent it a message that was recorded; the pump's records must
    // start from nothing.
    g_seen.clear();
    // 4 threads times 250 messages. The one for the destroyed window is not counted either, or
    // this would be 1001.
    EXPECT_EQ(wr_pump_messages(), 1000);
    EXPECT_EQ(wr_pump_messages(), 0);
    ASSERT_EQ(g_seen.size(), 1000u);
    // Threads may interleave freely, so order is checked per sender: next[t] is the counter value
    // due from thread t.
    int next[4] = {0, 0, 0, 0};
    for (const Seen &s : g_seen) {
        ASSERT_EQ(s.window, w);
        int t = static_cast<int>(s.message - 0x7100);
        // These two assertions keep t a valid index into next.
        ASSERT_GE(t, 0);
        ASSERT_LT(t, 4);
        EXPECT_EQ(s.wparam, static_cast<uintptr_t>(next[t]++));
    }
    wr_destroy_window(w);
}

TEST_F(Windows, ClicksToggleChecksSelectRadiosAndTellTheParent)
{
    Window *w = wr_create_window("test_rec", nullptr, nullptr);
    wr_add_item(w, 202, WR_ITEM_CHECKBOX, "Pause");
    wr_add_item(w, 115, WR_ITEM_RADIO, "never");
    wr_add_item(w, 116, WR_ITEM_RADIO, "listed");
    wr_add_item(w, 117, WR_ITEM_RADIO, "always");
    wr_add_item(w, 120, WR_ITEM_BUTTON, "Add");
    wr_add_item(w, 130, WR_ITEM_RADIO, "another group");
    // Radios 115 and 130 are both checked at the start. The button added between 117 and 130
    // separates them, and the click on 117 may clear only 115.
    wr_check_dlg_button(w, 115, 1);
    wr_check_dlg_button(w, 130, 1);
    g_seen.clear();

    EXPECT_EQ(wr_click_item(w, 202), 1);
    EXPECT_EQ(wr_is_dlg_button_checked(w, 202), 1);
    EXPECT_EQ(wr_click_item(w, 202), 1);
    EXPECT_EQ(wr_is_dlg_button_checked(w, 202), 0);
    EXPECT_EQ(wr_click_item(w, 117), 1);
    EXPECT_EQ(wr_is_dlg_button_checked(w, 115), 0);
    EXPECT_EQ(wr_is_dlg_button_checked(w, 117), 1);
    EXPECT_EQ(wr_is_dlg_button_checked(w, 130), 1); // not in the group
    wr_enable_window(wr_get_dlg_item(w, 120), 0);
    EXPECT_EQ(wr_click_item(w, 120), 0); // disabled: nothing
    EXPECT_EQ(wr_click_item(w, 555), 0);

    // Two clicks on the checkbox and one on the radio. The disabled button and the unknown id send
    // nothing.
    ASSERT_EQ(g_seen.size(), 3u);
    for (const Seen &s : g_seen)
        EXPECT_EQ(s.message, uint32_t(WR_MSG_COMMAND));
    EXPECT_EQ(g_seen[2].wparam, 117u); // id, notification code 0
    EXPECT_EQ(g_seen[2].lparam, reinterpret_cast<intptr_t>(wr_get_dlg_item(w, 117)));
    wr_destroy_window(w);
}

TEST_F(Windows, TypingSetsAnEditsOneLineAndTellsTheParent)
{
    Window *w = wr_create_window("test_rec", nullptr, nullptr);
    Window *edit = wr_add_item(w, 101, WR_ITEM_EDIT, "old");
    wr_add_item(w, 120, WR_ITEM_BUTTON, "Add");
    g_seen.clear();

    EXPECT_EQ(wr_type_item_text(w, 101, "mail.example.org\nsecond line"), 1);
    char text[64];
    wr_get_dlg_item_text(w, 101, text, sizeof text);
    EXPECT_STREQ(text, "mail.example.org");
    ASSERT_EQ(g_seen.size(), 1u);
    // One notification for the whole text, not one per character: the item's id is in the low 16
    // bits of wparam and the code above them.
    EXPECT_EQ(g_seen[0].wparam, 101u | (uintptr_t{WR_EN_CHANGE} << 16));
    EXPECT_EQ(g_seen[0].lparam, reinterpret_cast<intptr_t>(edit));

    EXPECT_EQ(wr_type_item_text(w, 120, "x"), 0) << "not an edit";
    wr_enable_window(edit, 0);
    EXPECT_EQ(wr_type_item_text(w, 101, "x"), 0) << "disabled";
    EXPECT_EQ(g_seen.size(), 1u);

    // The result is the window that had the focus before, here none. The edit is still disabled at
    // this point and takes the focus all the same.
    EXPECT_EQ(wr_set_focus(edit), nullptr);
    EXPECT_EQ(wr_get_focus(), edit);
    // The focus is on the child, so it must be cleared when a parent takes its items down with it.
    wr_destroy_window(w);
    EXPECT_EQ(wr_get_focus(), nullptr) << "a destroyed window has no focus";
}

} // namespace
