// The console history: whole lines from messages of any shape, the carriage
// return's overwrite, the separator, the 100-line window, the cuts, and the
// messages to the status window's history list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/module_state.h"
#include "diag/console_history.h"
#include "platform/pxui.h"
#include "platform/winrt.h"
#include "tests/unit/diag/diag_support.h"

namespace {

using Lines = std::vector<std::string>;

// The history, the locks and the status window pointer are globals that outlive a test, so both
// ends of each test clear the window pointer and empty the history.
class ConsoleHistory : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes first because console_reset enters g_console_lock.
        ensure_module_locks();
        g_status_window.store(nullptr);
        console_reset();
    }
    void TearDown() override
    {
        // Runs even when a failed ASSERT left the test body early, so a window pointer stored
        // there does not reach the next test.
        g_status_window.store(nullptr);
        console_reset();
    }
};

// Each message is one format_message call, so a row can place the border between two calls in the
// middle of a line.
struct LinesCase {
    const char *what;
    std::vector<const char *> messages;
    Lines expected;
};

TEST_F(ConsoleHistory, MessagesBecomeWholeLines)
{
    const LinesCase cases[] = {
        {"two LF lines", {"one\n", "two\n"}, {"one", "two"}},
        {"two CR LF lines in one message", {"one\r\ntwo\r\n"}, {"one", "two"}},
        {"text without a line end stays open", {"abc"}, {"abc"}},
        {"the next message extends the open line", {"abc", "def\n"}, {"abcdef"}},
        {"open line extended twice, then closed", {"ab", "cd", "ef\n", "gh\n"}, {"abcdef", "gh"}},
        {"a lone LF closes the open line unchanged", {"abc", "\n"}, {"abc"}},
        {"a lone CR overwrites from the line start", {"abc\rde\n"}, {"de"}},
        {"CR across two lines", {"long text\rab\r\nnext\n"}, {"ab", "next"}},
        {"a line and an open rest", {"x\ny"}, {"x", "y"}},
        {"the open rest continues", {"x\ny", "z\n"}, {"x", "yz"}},
        {"empty lines are kept", {"\n\n"}, {"", ""}},
        {"an empty message changes nothing", {"a\n", ""}, {"a"}},
    };
    for (const LinesCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, an open line left by one row, such as "abc", would be extended by the
        // first message of the next.
        console_reset();
        // The text goes through "%s" so that it is taken as data and not as a format.
        for (const char *m : c.messages)
            format_message("%s", m);
        EXPECT_EQ(history_lines(), c.expected);
    }
}

TEST_F(ConsoleHistory, FormatsArgumentsAndGivesTheFormattedCount)
{
    // The precision cuts example.org to "examp"; "job 42 to examp" is 15 characters and the line
    // feed makes 16.
    EXPECT_EQ(format_message("job %d to %.5s\n", 42, "example.org"), 16);
    EXPECT_EQ(history_lines(), Lines{"job 42 to examp"});
}

TEST_F(ConsoleHistory, KeepsTheNewestHundredLines)
{
    for (int i = 1; i <= 101; i++)
        format_message("line %d\n", i);
    Lines lines = history_lines();
    ASSERT_EQ(lines.size(), 100u);
    EXPECT_EQ(lines.front(), "line 2");
    EXPECT_EQ(lines.back(), "line 101");
    // 101 lines were added, so a count of 100 shows that the line pushed out was released too.
    EXPECT_EQ(list_allocation_count(ALLOC_HISTORY_LINE), 100);

    // An open line counts as a line of the window too.
    format_message("open");
    lines = history_lines();
    ASSERT_EQ(lines.size(), 100u);
    EXPECT_EQ(lines.front(), "line 3");
    EXPECT_EQ(lines.back(), "open");
}

TEST_F(ConsoleHistory, CutsLinesAndTextAtTheirLimits)
{
    // 300 characters exceed the line limit, and the excess is dropped instead of wrapping onto a
    // second line.
    std::string long_text(300, 'a');
    format_message("%s\n", long_text.c_str());
    Lines lines = history_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string(CONSOLE_LINE_MAX, 'a'));

    // An open line of 250 characters leaves room for 9 more in the working
    // text: the line feed of a longer message is cut off and the line stays open.
    console_reset();
    format_message("%s", std::string(250, 'b').c_str());
    // The count covers just the newly added part: 9, not the 21 characters asked for and not the
    // 259 in the working text.
    EXPECT_EQ(format_message("%s\n", std::string(20, 'c').c_str()), 9);
    lines = history_lines();
    ASSERT_EQ(lines.size(), 1u);
    // Two limits apply: the working text holds 250 + 9 = 259 characters, but the stored line ends
    // at 255, so 5 of the 9 new ones show.
    EXPECT_EQ(lines[0], std::string(250, 'b') + std::string(5, 'c'));
    // The line is still open because its line feed was cut; without this call "after" would be
    // joined to it.
    format_message("\n");
    format_message("after\n");
    EXPECT_EQ(history_lines(), (Lines{std::string(250, 'b') + std::string(5, 'c'), "after"}));
}

TEST_F(ConsoleHistory, SeparatorPrecedesTheFirstMessageOnce)
{
    format_message("before\n");
    // This only arms the separator. The "\x01" line enters the history with the next message, and
    // "second" gets none.
    console_set_separator_pending();
    format_message("first\n");
    format_message("second\n");
    EXPECT_EQ(history_lines(), (Lines{"before", "\x01", "first", "second"}));
    EXPECT_EQ(list_allocation_count(ALLOC_HISTORY_SEPARATOR), 1);
}

TEST_F(ConsoleHistory, SeparatorStandsApartFromAnOpenLine)
{
    // The pending separator ends this open line, so "new line" starts afresh and is not appended
    // to it.
    format_message("half a line");
    console_set_separator_pending();
    format_message("new line\n");
    EXPECT_EQ(history_lines(), (Lines{"half a line", "\x01", "new line"}));
}

// Filled by record_message through its ctx pointer, so it must outlive the observer's
// registration.
struct ShowTally {
    std::vector<ListNode *> shown;
    int removals = 0;
};

void TV_CDECL record_message(void *ctx, uint32_t message, ListNode *node)
{
    ShowTally *tally = static_cast<ShowTally *>(ctx);
    if (message == PX_MSG_SHOW_NODE)
        tally->shown.push_back(node);
    else if (message == PX_MSG_LINES_REMOVED)
        tally->removals++;
}

TEST_F(ConsoleHistory, TellsTheStatusWindowOnlyWhenItExists)
{
    format_message("no window yet\n"); // nothing to tell, nothing fails

    Window *window = wr_create_window(nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    ASSERT_NE(wr_add_item(window, 87, WR_ITEM_PLACEHOLDER, ""), nullptr);
    Window *list = list_by_template(window, 87, 100, 1);
    ASSERT_NE(list, nullptr);
    ShowTally tally;
    // The observer is in place before the window is published, so the first message sent to the
    // list is already counted.
    px_set_list_observer(list, record_message, &tally);
    g_status_window.store(window);

    // "no window yet" is already in the history, so these 99 lines fill it to exactly 100 and
    // nothing is removed. The next line is number 101 and causes the single removal.
    for (int i = 0; i < 99; i++)
        format_message("line %d\n", i);
    EXPECT_EQ(tally.removals, 0);
    // 99 and not 100, since the first line was written before there was a window to tell.
    ASSERT_EQ(tally.shown.size(), 99u);
    format_message("pushes the first line out\n");
    EXPECT_EQ(tally.removals, 1);
    ASSERT_EQ(tally.shown.size(), 100u);
    // The history's last pointer is shared state, so it is read under the lock that guards the
    // list.
    csx_EnterCriticalSection(&g_console_lock, SITE_CONSOLE_HISTORY);
    EXPECT_EQ(tally.shown.back(), g_console_history.last);
    csx_LeaveCriticalSection(&g_console_lock);

    // The pointer is cleared before the window is destroyed, so that no later message goes to a
    // dead window. The observer is removed because tally lives on this stack frame.
    g_status_window.store(nullptr);
    px_set_list_observer(list, nullptr, nullptr);
    wr_destroy_window(window);
}

} // namespace
