// Job buffers: the cuts and prefixes of progress and transcript lines, text
// without a job going to the console history, and the end of a job.
#include "delivery/job_slot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/module_state.h"
#include "core/poller.h"
#include "diag/console_history.h"
#include "platform/pxui.h"
#include "platform/winrt.h"
#include "tests/unit/delivery/delivery_support.h"
#include "ui/status_window.h"

namespace {

// Checks a job's progress and transcript lists through a fixture that puts one fresh slot on the
// active-jobs list for each test. Lines go in through the progress and transcript calls, are read
// back with list_texts, and move to the console history when job_display_end runs. The active
// list, the history and the allocation counts outlive a test, so TearDown ends the job and clears
// the history. A test that ends the job itself must set node to null, or TearDown would end it
// twice.
class JobBuffers : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensure_module_locks();
        console_reset();
        node = make_job_node();
        slot = job_slot_of(node);
    }
    void TearDown() override
    {
        if (node) {
            // The transcript goes first, while the slot that holds it still exists.
            transcript_discard(node);
            job_display_end(node);
        }
        console_reset();
    }
    // start_transcript - what a transcript request does to the slot.
    void start_transcript() { setup_list(&slot->transcript, sizeof(char *), 0, 0); }
    ListNode *node = nullptr;
    // Belongs to node and is freed with it, so it must not be read after job_display_end.
    JobSlot *slot = nullptr;
};

TEST_F(JobBuffers, ProgressLinesKeepTheirLimitsAndLoseTheirLineEnds)
{
    // The lengths sit around the two limits: progress_line keeps 199 characters and
    // progress_printf 1023, so 300 is cut, 500 passes through progress_printf whole, and 1100
    // loses its last 77.
    const std::string x300(300, 'x'), y500(500, 'y'), z1100(1100, 'z');
    progress_line(node, x300.c_str());
    progress_printf(node, "%s", y500.c_str());
    progress_printf(node, "%s", z1100.c_str());
    progress_line(node, "Connecting to 192.0.2.1\r\n");
    progress_printf(node, "[%d bytes] Message accepted.\n", 42);
    progress_line(node, PROGRESS_SEPARATOR);
    // A line end cut off by the 199 limit leaves no stray CR behind.
    progress_line(node, (std::string(198, 'w') + "\r\n").c_str());

    std::vector<std::string> lines = list_texts(slot->progress);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], std::string(199, 'x'));
    EXPECT_EQ(lines[1], y500);
    EXPECT_EQ(lines[2], std::string(1023, 'z'));
    EXPECT_EQ(lines[3], "Connecting to 192.0.2.1");
    EXPECT_EQ(lines[4], "[42 bytes] Message accepted.");
    EXPECT_EQ(lines[5], "\x01");
    // The input was 198 letters plus CR and LF, 200 in all; the cut to 199 drops the LF, and the
    // CR left at the end is then stripped.
    EXPECT_EQ(lines[6], std::string(198, 'w'));
    // Each call has its own allocation number: four lines came from progress_line, three from
    // progress_printf.
    EXPECT_EQ(list_allocation_count(ALLOC_PROGRESS_LINE), 4);
    EXPECT_EQ(list_allocation_count(ALLOC_PROGRESS_PRINTF), 3);
    EXPECT_TRUE(history_lines().empty());

    char newest[8];
    progress_newest_line(node, newest, sizeof newest);
    EXPECT_STREQ(newest, "wwwwwww"); // cut to the caller's buffer
}

TEST_F(JobBuffers, WithoutAJobTextGoesToTheConsoleAsOneLine)
{
    const std::string long_text(120, 'h');
    progress_line(nullptr, long_text.c_str());
    progress_printf(nullptr, "Connection error during handshake with %s.\n", "192.0.2.9");
    progress_printf_routine(nullptr, "resolver says %d", 7);
    EXPECT_EQ(history_lines(),
              (std::vector<std::string>{std::string(80, 'h'),
                                        "Connection error during handshake with 192.0.2.9.",
                                        "resolver says 7"}));
    // A job is active all along, yet text given with a null node must not stray into it.
    EXPECT_EQ(slot->progress.count, 0);
}

TEST_F(JobBuffers, TranscriptLinesCarryTheirKindsPrefix)
{
    // Until the list is set up, transcript calls on this node store nothing.
    start_transcript();
    // Cut to 250 before the prefix is added, so the stored line has 253 characters.
    const std::string long_text(300, 'r');
    transcript_line(node, TRANSCRIPT_RECEIVED, "250 ok\r\n");
    transcript_line(node, TRANSCRIPT_SENT, "MAIL FROM:<a@b>");
    transcript_line(node, TRANSCRIPT_NOTE, "Established connection to mx");
    transcript_printf(node, TRANSCRIPT_RECEIVED, "%s", long_text.c_str());
    transcript_printf(node, TRANSCRIPT_NOTE, "%d:%02d:%02d: %d second%s elapsed", 9, 5, 7, 1, "");
    EXPECT_EQ(
        list_texts(slot->transcript),
        (std::vector<std::string>{"<< 250 ok", ">> MAIL FROM:<a@b>", "Established connection to mx",
                                  "<< " + std::string(250, 'r'), "9:05:07: 1 second elapsed"}));
    EXPECT_EQ(list_allocation_count(ALLOC_TRANSCRIPT_LINE), 5);
    EXPECT_EQ(slot->progress.count, 0); // nothing shown as progress

    transcript_discard(node);
    EXPECT_EQ(slot->transcript.count, 0);
    EXPECT_EQ(list_allocation_count(ALLOC_TRANSCRIPT_LINE), 0);
    // The discard empties the list but leaves it set up, so the next connection's lines are still
    // recorded.
    transcript_line(node, TRANSCRIPT_SENT, "QUIT");
    EXPECT_EQ(list_texts(slot->transcript), (std::vector<std::string>{">> QUIT"}));
}

TEST_F(JobBuffers, WithoutARequestTranscriptOperationsDoNothing)
{
    transcript_line(node, TRANSCRIPT_SENT, "EHLO me");
    transcript_printf(node, TRANSCRIPT_NOTE, "%s", "note");
    transcript_discard(node);
    transcript_line(nullptr, TRANSCRIPT_SENT, "EHLO me");
    // A size still at zero shows that no call set the list up on its own.
    EXPECT_EQ(slot->transcript.item_size, 0);
    EXPECT_EQ(slot->transcript.count, 0);
    EXPECT_EQ(list_allocation_count(ALLOC_TRANSCRIPT_LINE), 0);
}

TEST_F(JobBuffers, JobEndMovesItsLinesIntoTheHistoryInOrder)
{
    // Each line is 7 characters of "line N " and 100 letters, 107 in all. Progress keeps it whole;
    // the history keeps 80, which is the 7 and 73 letters.
    for (int i = 0; i < 10; i++)
        progress_printf(node, "line %d %s", i, std::string(100, 'a' + i).c_str());
    ASSERT_EQ(g_active_jobs.count, 1);
    job_display_end(node);
    node = nullptr;

    std::vector<std::string> history = history_lines();
    ASSERT_EQ(history.size(), 10u);
    for (int i = 0; i < 10; i++) {
        std::string full = "line " + std::to_string(i) + " " + std::string(100, 'a' + i);
        EXPECT_EQ(history[i], full.substr(0, 80));
    }
    EXPECT_EQ(g_active_jobs.count, 0);
    // Back at zero, so ending the job released its ten lines, and the next count shows the same
    // for its slot.
    EXPECT_EQ(list_allocation_count(ALLOC_PROGRESS_PRINTF), 0);
    EXPECT_EQ(list_allocation_count(ALLOC_JOBSLOT_FIRST_PASS), 0);
}

TEST_F(JobBuffers, ConnectionListIsAskedToRedrawWhileTheWindowExists)
{
    Window *window = wr_create_window(nullptr, nullptr, nullptr);
    wr_add_item(window, ITEM_CONNECTIONS_PLACEHOLDER, WR_ITEM_PLACEHOLDER, "");
    Window *list = list_by_template(window, ITEM_CONNECTIONS_PLACEHOLDER, ITEM_CONNECTIONS, 1);
    ASSERT_NE(list, nullptr);
    // The redraw request finds the window through this global, so it is set before the first line
    // is written.
    g_status_window.store(window);

    progress_line(node, "Connecting to 192.0.2.1");
    progress_printf(node, "%s", "[*] STARTTLS successful.");
    // One redraw for each line written; ending the job adds the third.
    EXPECT_EQ(px_list_message_count(list, PX_MSG_REDRAW_LIST), 2);
    job_display_end(node); // the job's row goes
    node = nullptr;
    EXPECT_EQ(px_list_message_count(list, PX_MSG_REDRAW_LIST), 3);

    // Cleared before the window is destroyed, so that later progress lines cannot reach a window
    // that is gone.
    g_status_window.store(nullptr);
    wr_destroy_window(window);
}

} // namespace
