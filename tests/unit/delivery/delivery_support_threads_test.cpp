// What the delivery threads share: the live access list while it is reloaded,
// a job's newest progress line read by the status window while the job writes
// and ends, and the failed-server memory. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/module_state.h"
#include "core/poller.h"
#include "delivery/access_list.h"
#include "delivery/failed_servers.h"
#include "delivery/job_slot.h"
#include "diag/console_history.h"
#include "tests/unit/delivery/delivery_support.h"

namespace {

// Lookups on several threads while another thread reloads the live list over
// and over from two files. Each file gives "target" its own flags, behind many
// entries; a lookup that saw a half-filled or freed list would give none.
TEST(SharedState, LookupsNeverSeeAHalfLoadedLiveList)
{
    std::string dir = temp_dir();
    std::string a = dir + "/a.acl", b = dir + "/b.acl";
    std::string file_a, file_b;
    for (int i = 0; i < 200; i++) {
        file_a += "filler" + std::to_string(i) + ".example,2,comment " + std::to_string(i) + "\r\n";
        file_b += "other" + std::to_string(i) + ".example,4\r\n";
    }
    file_a += "target.example,1\r\n";
    file_b += "*.example,8\r\n";
    write_file(a, file_a);
    write_file(b, file_b);
    ASSERT_EQ(live_acl_load(a.c_str()), 201);

    std::atomic<bool> reloading{true};
    std::atomic<int> bad{0}, lookups{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++)
        readers.emplace_back([&] {
            for (int i = 0; i < 20000 && reloading.load(); i++) {
                uint32_t flags = 0;
                int found = live_acl_lookup("target.example", &flags);
                if (found != 1 || (flags != 1 && flags != 8))
                    bad++;
                lookups++;
            }
        });
    std::thread reloader([&] {
        for (int i = 0; i < 150; i++) {
            int n = live_acl_load((i % 2 ? a : b).c_str());
            if (n != 201)
                bad++;
        }
        reloading = false;
    });
    reloader.join();
    for (auto &r : readers)
        r.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(lookups.load(), 0);
    live_acl_load((dir + "/none.acl").c_str());
    std::filesystem::remove_all(dir);
}

// The status window reads a job's newest line under the console lock while the
// job appends lines and finally ends, which frees them and the slot.
TEST(SharedState, NewestProgressLineIsReadSafelyUntilTheJobEnds)
{
    ensure_module_locks();
    console_reset();
    ListNode *node = make_job_node(7);
    std::atomic<bool> done{false};
    std::atomic<int> bad{0}, reads{0};

    std::thread window([&] {
        for (int i = 0; i < 50000 && !done.load(); i++) {
            csx_EnterCriticalSection(&g_console_lock, SITE_CONSOLE_HISTORY);
            for (ListNode *n = g_active_jobs.first; n; n = n->next) {
                char line[256];
                progress_newest_line(n, line, sizeof line);
                if (line[0] && std::string(line).rfind("step ", 0) != 0)
                    bad++;
                reads++;
            }
            csx_LeaveCriticalSection(&g_console_lock);
        }
    });
    std::thread job([&] {
        for (int i = 0; i < 2000; i++)
            progress_printf(node, "step %d\r\n", i);
        job_display_end(node);
        done = true;
    });
    job.join();
    window.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(g_active_jobs.count, 0);
    std::vector<std::string> history = history_lines();
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history.back(), "step 1999");
    console_reset();
}

// Delivery threads mark and check while the poller expires; a mark made by one
// thread is seen by that thread's next check.
TEST(SharedState, FailedServerMemoryIsSharedByAllThreads)
{
    ensure_module_locks();
    failed_server_clear();
    std::vector<std::thread> threads;
    std::atomic<int> missed{0};
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t, &missed] {
            for (int i = 0; i < 300; i++) {
                std::string server = "10.0." + std::to_string(t) + "." + std::to_string(i % 20);
                failed_server_mark(server.c_str());
                if (!failed_server_check(server.c_str(), 1))
                    missed++;
            }
        });
    threads.emplace_back([] {
        for (int i = 0; i < 300; i++)
            failed_server_expire();
    });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(missed.load(), 0);
    EXPECT_EQ(failed_server_count(), 80);
    failed_server_clear();
}

} // namespace
