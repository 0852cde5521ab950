// Many threads write the console history and the general log at once while the
// status window's history list walks the history: every line stays whole, the
// window holds 100 lines, and (under ThreadSanitizer) nothing races.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/module_state.h"
#include "diag/console_history.h"
#include "diag/general_log.h"
#include "platform/pxui.h"
#include "platform/winrt.h"
#include "tests/support/scripted_host.h"
#include "tests/unit/diag/diag_support.h"

namespace {

// 12 threads times 150 lines give 1800 lines, so the 100-line window turns over many times during
// the run.
constexpr int kThreads = 12;
constexpr int kLinesEach = 150;

// Runs on the reader thread for each row of the walk. Making a string reads the row's text to its
// end, so a writer that freed or changed it meanwhile would show up as a race.
void TV_CDECL count_row(void *ctx, ListNode *node)
{
    if (node->data)
        static_cast<std::atomic<size_t> *>(ctx)->fetch_add(
            std::string(static_cast<const char *>(node->data)).size());
}

// history_owner - a dialog that shows the console history in its list.
intptr_t TV_CDECL history_owner(Window *window, uint32_t message, uintptr_t wparam, intptr_t lparam)
{
    // The list asks its owner what to display. The answer points at the live global history, not
    // at a copy, which is why the list also needs the history's lock.
    if (message == PX_MSG_DESCRIBE_LIST) {
        reinterpret_cast<ListDescription *>(lparam)->list = &g_console_history;
        return 1;
    }
    return wr_def_dlg_proc(window, message, wparam, lparam);
}

TEST(DiagThreads, ConsoleAndLogFromManyThreadsAtOnce)
{
    ensure_module_locks();
    scripted_host_reset();
    console_reset();

    ASSERT_TRUE(wr_register_class("diag_history_owner", history_owner, nullptr));
    Window *window = wr_create_window("diag_history_owner", nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    wr_add_item(window, 87, WR_ITEM_PLACEHOLDER, "");
    Window *list = list_by_template(window, 87, 100, 1);
    ASSERT_NE(list, nullptr);
    // The list gets the same lock that guards the history. Without it, the reader's walk could
    // step onto a node that a writer is just removing.
    wr_send_message(list, PX_MSG_SET_LIST_LOCK, 0, reinterpret_cast<intptr_t>(&g_console_lock));
    // Published before the writers start, so each of their lines is announced to the list; the
    // message count below relies on this.
    g_status_window.store(window);

    std::atomic<bool> writing{true};
    std::atomic<size_t> seen{0};
    std::thread reader([&] {
        // The deadline ends the walk after 60 seconds even if writing is never cleared.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (writing.load() && std::chrono::steady_clock::now() < deadline) {
            // The window's walk of the list it shows, under the list's lock.
            px_list_rows(list, count_row, &seen);
            std::this_thread::yield();
        }
    });

    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; t++) {
        // t is captured by value because the loop changes it while the threads run.
        writers.emplace_back([t] {
            for (int i = 0; i < kLinesEach; i++) {
                format_message("thread %d line %d\n", t, i);
                log_line("threads.log", t, 'T', "thread %d line %d", t, i);
            }
        });
    }
    // The writers are joined first, so the reader keeps walking for as long as lines arrive. Both
    // joins must come before writing and seen go out of scope, as the reader holds references to
    // them.
    for (std::thread &w : writers)
        w.join();
    writing.store(false);
    reader.join();
    // Shows that the walk met real text and did not merely run over an empty list.
    EXPECT_GT(seen.load(), 0u);
    g_status_window.store(nullptr);

    std::regex whole("thread \\d+ line \\d+");
    std::vector<std::string> lines = history_lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(CONSOLE_HISTORY_LINES));
    for (const std::string &line : lines)
        EXPECT_TRUE(std::regex_match(line, whole)) << line;
    // One show message per line, 1800 in all, although only the newest 100 lines remain.
    EXPECT_EQ(px_list_message_count(list, PX_MSG_SHOW_NODE), kThreads * kLinesEach);

    std::istringstream log(read_whole_file(scripted_host().base_dir + "/threads.log"));
    // The third field is the tag in hexadecimal, so threads 10 and 11 appear as a and b there but
    // in decimal in the text.
    std::regex log_whole("T \\d{8} \\d{6} [0-9a-f]+ thread \\d+ line \\d+");
    int count = 0;
    for (std::string line; std::getline(log, line); count++)
        ASSERT_TRUE(std::regex_match(line, log_whole)) << line;
    // The log has no window: all 1800 lines must be in the file, each whole.
    EXPECT_EQ(count, kThreads * kLinesEach);

    wr_destroy_window(window);
    console_reset();
}

} // namespace
