// Critical sections: mutual exclusion, recursion, ownership, and the long-wait
// report that never breaks exclusion.
#include "platform/baselib.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Drives the critical section wrapper from several threads and checks its return codes, where 1 is
// done and 0 is refused. One test looks for lost updates under contention, one for the ownership
// rules of leaving and deleting, and one for the log lines written while a thread waits too long.
// The site number passed on entry has no effect on locking; it turns up in the long-wait report to
// name the waiter and the holder.
TEST(Locks, ExcludeAcrossThreadsAndRecurse)
{
    CsxLock lock;
    ASSERT_EQ(csx_InitializeCriticalSection(&lock, 300000, "deadlock.test.log", 0), 1);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; i++) {
                ASSERT_EQ(csx_EnterCriticalSection(&lock, 3584), 1);
                // The same thread enters twice without blocking itself. Each entry needs its own
                // leave, so the lock becomes free at the second one.
                ASSERT_EQ(csx_EnterCriticalSection(&lock, 3585), 1); // recursive
                // Reading and writing the counter in separate steps widens the gap in which
                // another thread could slip in. Without exclusion, updates would be lost and the
                // sum would miss 4 * 2000 = 8000.
                long seen = counter;
                counter = seen + 1;
                ASSERT_EQ(csx_LeaveCriticalSection(&lock), 1);
                ASSERT_EQ(csx_LeaveCriticalSection(&lock), 1);
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(counter, 8000);
    EXPECT_EQ(csx_DeleteCriticalSection(&lock), 1);
    EXPECT_EQ(lock.impl, nullptr);
}

TEST(Locks, OnlyTheHolderLeavesAndAHeldLockIsNotDeleted)
{
    CsxLock lock;
    ASSERT_EQ(csx_InitializeCriticalSection(&lock, 0, "", 0), 1);
    EXPECT_EQ(csx_LeaveCriticalSection(&lock), 0); // not held
    ASSERT_EQ(csx_EnterCriticalSection(&lock, 1), 1);
    // Starts at -1 so that the 0 expected below can only come from the call in the other thread.
    int other_leave = -1;
    std::thread([&] { other_leave = csx_LeaveCriticalSection(&lock); }).join();
    EXPECT_EQ(other_leave, 0);
    // Deleting a held lock is refused and leaves it working: the holder can still leave, and the
    // next delete succeeds.
    EXPECT_EQ(csx_DeleteCriticalSection(&lock), 0);
    EXPECT_EQ(csx_LeaveCriticalSection(&lock), 1);
    EXPECT_EQ(csx_DeleteCriticalSection(&lock), 1);
    CsxLock none = {nullptr};
    EXPECT_EQ(csx_EnterCriticalSection(&none, 1), 0);
    EXPECT_EQ(csx_DeleteCriticalSection(&none), 0);
}

TEST(Locks, LongWaitIsReportedAndExclusionHolds)
{
    char dir[] = "/tmp/tv_lock_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The lock's log name is relative and resolves against the base directory, so this must come
    // before the wait that writes the log.
    ASSERT_EQ(pth_set_base_directory(dir), 1);

    CsxLock lock;
    ASSERT_EQ(csx_InitializeCriticalSection(&lock, 60, "deadlock.te9.log", 0), 1);
    ASSERT_EQ(csx_EnterCriticalSection(&lock, 3589), 1);
    std::atomic<bool> holder_done{false};
    std::atomic<bool> entered_early{false};
    std::thread waiter([&] {
        // Blocks until the main thread leaves, and logs a line at each 60 ms time-out meanwhile. A
        // time-out reports but does not let the waiter in.
        csx_EnterCriticalSection(&lock, 3593);
        if (!holder_done.load())
            entered_early = true;
        csx_LeaveCriticalSection(&lock);
    });
    auto held_since = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // several time-outs
    // Set before the lock is released, so a waiter that gets in and still reads false must have
    // entered while the lock was held.
    holder_done = true;
    // The real time held is measured because a sleep may overrun. At exactly 300 ms the limit
    // below is 300 / 60 + 1 = 6 lines.
    long long held_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - held_since)
                            .count();
    csx_LeaveCriticalSection(&lock);
    waiter.join();
    EXPECT_FALSE(entered_early.load());
    csx_DeleteCriticalSection(&lock);

    std::string path = std::string(dir) + "/deadlock.te9.log";
    std::ifstream log(path);
    ASSERT_TRUE(log.good());
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);)
        lines.push_back(line);
    ASSERT_GE(lines.size(), 2u);                       // reported again at each further time-out
    EXPECT_LE(lines.size(), size_t(held_ms / 60 + 1)); // one per time-out, no more
    for (const std::string &line : lines) {
        EXPECT_NE(line.find("site 3593"), std::string::npos) << line;
        EXPECT_NE(line.find("held by site 3589"), std::string::npos) << line;
        EXPECT_NE(line.find("thread "), std::string::npos) << line;
        EXPECT_NE(line.find(" ms"), std::string::npos) << line;
    }
    // The base directory is shared by the whole process, so it is reset for later tests. The log
    // has to go before rmdir, which removes only empty directories.
    pth_set_base_directory(nullptr);
    std::remove(path.c_str());
    rmdir(dir);
}

} // namespace
