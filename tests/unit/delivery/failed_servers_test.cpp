// Failed-server memory: one entry per server, both kinds of check, the age
// limit of 600 seconds on an injected clock, and the allocation numbers.
#include "delivery/failed_servers.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/module_state.h"
#include "tests/unit/delivery/delivery_support.h"

namespace {

std::atomic<int64_t> g_now{1'000'000};

int64_t test_clock()
{
    return g_now.load();
}

class FailedServers : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensure_module_locks();
        failed_server_clear();
        failed_server_set_clock(test_clock);
        g_now = 1'000'000;
    }
    void TearDown() override
    {
        failed_server_clear();
        failed_server_set_clock(nullptr);
    }
};

TEST_F(FailedServers, MarkIsFoundByBothChecksWithoutRegardToCase)
{
    EXPECT_EQ(failed_server_check("192.0.2.1", 0), 0);
    EXPECT_EQ(failed_server_check("192.0.2.1", 1), 0);
    EXPECT_EQ(failed_server_mark("192.0.2.1"), 1);
    EXPECT_EQ(failed_server_check("192.0.2.1", 0), 1);
    EXPECT_EQ(failed_server_check("192.0.2.1", 1), 1);
    EXPECT_EQ(failed_server_mark("mx.EXAMPLE"), 1);
    EXPECT_EQ(failed_server_check("MX.example", 1), 1);
    // The whole text decides: neither a prefix nor a longer text matches.
    EXPECT_EQ(failed_server_check("192.0.2.10", 0), 0);
    EXPECT_EQ(failed_server_check("192.0.2.", 0), 0);
}

TEST_F(FailedServers, SecondMarkKeepsOneEntryWithTheNewTime)
{
    failed_server_mark("192.0.2.1");
    g_now += 500;
    failed_server_mark("192.0.2.1");
    EXPECT_EQ(failed_server_count(), 1);
    // 600 seconds after the second mark it survives; the first mark alone
    // would have let it go after 100.
    g_now += 600;
    failed_server_expire();
    EXPECT_EQ(failed_server_check("192.0.2.1", 0), 1);
    g_now += 1;
    failed_server_expire();
    EXPECT_EQ(failed_server_check("192.0.2.1", 0), 0);
}

TEST_F(FailedServers, ExpiryRemovesOnlyEntriesOlderThan600Seconds)
{
    struct Case {
        const char *server;
        int64_t age;
        bool survives;
    } cases[] = {
        {"192.0.2.1", 0, true},    {"192.0.2.2", 599, true},     {"192.0.2.3", 600, true},
        {"192.0.2.4", 601, false}, {"192.0.2.5", 100000, false}, {"192.0.2.6", -50, true},
    };
    const int64_t expiry_time = 2'000'000;
    for (const Case &c : cases) {
        g_now = expiry_time - c.age;
        failed_server_mark(c.server);
    }
    g_now = expiry_time;
    EXPECT_EQ(failed_server_expire(), 1);
    int survivors = 0;
    for (const Case &c : cases) {
        EXPECT_EQ(failed_server_check(c.server, 0), c.survives ? 1 : 0)
            << c.server << " age " << c.age;
        survivors += c.survives;
    }
    EXPECT_EQ(failed_server_count(), survivors);
}

TEST_F(FailedServers, EmptiedMemoryFillsAgainWithTheRightAllocationNumbers)
{
    EXPECT_EQ(failed_server_expire(), 1); // empty memory
    EXPECT_EQ(failed_server_count(), 0);

    failed_server_mark("192.0.2.1"); // first entry: appended
    failed_server_mark("192.0.2.2"); // later ones: inserted at the front
    failed_server_mark("192.0.2.3");
    EXPECT_EQ(list_allocation_count(ALLOC_FAILED_SERVER_APPEND), 1);
    EXPECT_EQ(list_allocation_count(ALLOC_FAILED_SERVER_INSERT), 2);

    g_now += 601;
    failed_server_expire(); // removes every entry
    EXPECT_EQ(failed_server_count(), 0);
    EXPECT_EQ(list_allocation_count(ALLOC_FAILED_SERVER_APPEND), 0);
    EXPECT_EQ(list_allocation_count(ALLOC_FAILED_SERVER_INSERT), 0);

    failed_server_mark("192.0.2.9");
    EXPECT_EQ(failed_server_check("192.0.2.9", 1), 1);
    EXPECT_EQ(failed_server_count(), 1);
    EXPECT_EQ(list_allocation_count(ALLOC_FAILED_SERVER_APPEND), 1);
}

TEST_F(FailedServers, OverlongTextKeepsOneEntry)
{
    const char *text = "203.000.113.254.extra"; // cut to 15 characters when stored
    failed_server_mark(text);
    failed_server_mark(text);
    EXPECT_EQ(failed_server_count(), 1);
    EXPECT_EQ(failed_server_check(text, 0), 1);
}

} // namespace
