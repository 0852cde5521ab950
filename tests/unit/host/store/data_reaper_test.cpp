/*
 * data_reaper_test.cpp - the deletion of removed jobs' message files: a file
 * goes only after a sync that succeeded (a failed one keeps it), many files
 * share one sync, flush and stop wait for what was handed over, and without
 * its thread the caller deletes at once.
 */
#include "system/host/store/data_reaper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/unit/host/support/host_test_base.h"

using tolvane::host::DataReaper;

namespace {

class Reaper : public HostBase {
protected:
    std::vector<std::string> make_files(int n)
    {
        std::vector<std::string> paths;
        for (int i = 0; i < n; i++) {
            paths.push_back(base + "/f" + std::to_string(i));
            std::ofstream(paths.back()) << "data\n";
        }
        return paths;
    }
    static int left(const std::vector<std::string> &paths)
    {
        int n = 0;
        for (const auto &p : paths)
            n += access(p.c_str(), F_OK) == 0;
        return n;
    }
};

TEST_F(Reaper, AFileGoesOnlyAfterASyncThatSucceeded)
{
    for (int result : {1, 0}) {
        SCOPED_TRACE(result ? "the sync succeeds" : "the sync fails");
        std::atomic<int> syncs{0};
        DataReaper reaper;
        reaper.start([&]() {
            syncs++;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return result;
        });
        std::vector<std::string> paths = make_files(200);
        for (const auto &p : paths)
            EXPECT_EQ(reaper.remove(p), 1);
        reaper.flush();
        EXPECT_EQ(left(paths), result ? 0 : 200);
        EXPECT_GE(syncs.load(), 1);
        EXPECT_LT(syncs.load(), 200) << "files waiting share a sync";
        for (const auto &p : paths)
            unlink(p.c_str());
    }
}

TEST_F(Reaper, StopDeletesWhatWaitsAndWithoutItsThreadTheCallerDoes)
{
    std::atomic<int> syncs{0};
    DataReaper reaper;
    reaper.start([&]() {
        syncs++;
        return 1;
    });
    std::vector<std::string> paths = make_files(20);
    for (const auto &p : paths)
        reaper.remove(p);
    reaper.stop();
    EXPECT_EQ(left(paths), 0);

    int before = syncs.load();
    std::vector<std::string> more = make_files(3);
    EXPECT_EQ(reaper.remove(more[0]), 1);
    EXPECT_EQ(left(more), 2) << "deleted at once, after a sync of its own";
    EXPECT_EQ(syncs.load(), before + 1);
    reaper.flush(); /* returns at once without a thread */
    for (const auto &p : more)
        unlink(p.c_str());
}

} // namespace
