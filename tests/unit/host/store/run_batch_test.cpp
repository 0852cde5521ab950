/*
 * run_batch_test.cpp - group commit of closed runs: every thread gets its own
 * run's result back, runs that arrive while a batch is applied are taken
 * together (never more than the batch limit), and an apply that throws fails
 * only the runs it held.
 */
#include "system/host/store/run_batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace tolvane::host;

namespace {

TEST(RunBatch, EachThreadGetsItsOwnResultAndWaitingRunsShareABatch)
{
    RunBatch batcher;
    const int threads = 32, per_thread = 40;
    std::mutex seen_mutex;
    std::set<int64_t> seen; /* every id applied exactly once */
    std::atomic<int> batches{0}, applying{0}, overlapped{0};
    std::atomic<size_t> largest{0};
    auto apply_all = [&](std::span<QueuedRun *const> runs) {
        if (applying.fetch_add(1) != 0)
            overlapped++;
        batches++;
        if (runs.size() > largest.load())
            largest = runs.size();
        std::this_thread::sleep_for(std::chrono::microseconds(300)); /* a commit's time */
        for (QueuedRun *r : runs) {
            {
                std::lock_guard<std::mutex> guard(seen_mutex);
                EXPECT_TRUE(seen.insert(r->id).second) << "run " << r->id << " applied twice";
            }
            r->result = r->id % 3 == 0 ? 0 : 1; /* every third run fails */
            r->removed = r->id % 2 == 0;
        }
        applying--;
    };
    std::atomic<int> wrong{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&, t] {
            for (int i = 0; i < per_thread; i++) {
                QueuedRun q;
                q.id = t * 1000 + i;
                batcher.apply(&q, apply_all);
                if (q.result != (q.id % 3 == 0 ? 0 : 1) || q.removed != (q.id % 2 == 0))
                    wrong++;
            }
        });
    }
    for (auto &t : pool)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(seen.size(), (size_t)(threads * per_thread));
    EXPECT_EQ(overlapped.load(), 0) << "one batch at a time";
    EXPECT_LT(batches.load(), threads * per_thread / 4) << "waiting runs are taken together";
    EXPECT_LE(largest.load(), RunBatch::BATCH_MAX);
    EXPECT_GT(largest.load(), 1u);
}

TEST(RunBatch, AnApplyThatThrowsFailsOnlyItsOwnRuns)
{
    RunBatch batcher;
    QueuedRun first;
    first.id = 1;
    first.result = 1; /* left over: must not count */
    batcher.apply(&first, [](std::span<QueuedRun *const>) { throw std::runtime_error("disk"); });
    EXPECT_EQ(first.result, 0);
    EXPECT_EQ(first.removed, 0);

    QueuedRun second;
    second.id = 2;
    batcher.apply(&second, [](std::span<QueuedRun *const> runs) {
        for (QueuedRun *r : runs)
            r->result = 1;
    });
    EXPECT_EQ(second.result, 1) << "the next batch is applied";
}

} // namespace
