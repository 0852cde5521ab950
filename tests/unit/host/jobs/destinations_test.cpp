/*
 * destinations_test.cpp - the per-destination limits of the hand-out: what
 * counts as throttling, the configured limit and its patterns, halving on
 * throttling and growing back by one per delivering run, and the share of the
 * delivery threads while other destinations wait, and the wait of the poller
 * for a run of a full destination to end when nothing else waits.
 */
#include <gtest/gtest.h>

#include <thread>

#include "system/host/jobs/destinations.h"
#include "system/host/settings/host_settings.h"
#include "tests/unit/host/support/host_test_base.h"

using namespace tolvane::host;

namespace {

class Destinations : public HostBase {
protected:
    void SetUp() override
    {
        HostBase::SetUp();
        destination_reset();
    }
    void TearDown() override
    {
        destination_reset();
        HostBase::TearDown();
    }

    /* start_runs - n more runs for domain, handles from next_; how many started. */
    int start_runs(const std::string &domain, int n)
    {
        int started = 0;
        for (int i = 0; i < n; i++)
            started += destination_start(next_++, {domain}) ? 1 : 0;
        return started;
    }
    /* limit_of - the current limit shown for domain (0 when it is not shown). */
    static int limit_of(const std::string &domain)
    {
        for (const DestinationRow &r : destination_rows())
            if (r.domain == domain)
                return r.limit;
        return 0;
    }
    JobHandle next_ = 1;
};

TEST_F(Destinations, ThrottlingTexts)
{
    struct Case {
        const char *text;
        bool throttling;
    } cases[] = {
        {"421 4.7.0 mx.example.org: too many connections", true},
        {"Temporary network failure during RCPT TO with 10.0.0.1: 421 try later", true},
        {"450 4.7.1 <a@b.test>: Recipient address rejected: greylisted", true},
        {"451 Rate limit exceeded for this sender", true},
        {"Error connecting to primary server '10.0.0.1'.", true},
        {"452 4.2.2 mailbox full", false},
        {"550 5.7.1 relaying denied", false},
        {"451 4.3.0 separate problem, moderated list", false},
        {"Message accepted by 10.4.21.7", false},
        {"4210 bytes", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(throttling_text(c.text), c.throttling) << c.text;
    EXPECT_EQ(domain_of("Bob@Example.ORG"), "example.org");
    EXPECT_EQ(domain_of("nobody"), "");
}

TEST_F(Destinations, ConfiguredLimitAndPatterns)
{
    g_host_settings.dest_concurrency = 3;
    ASSERT_EQ(
        parse_destination_limits("*.big.test 5, one.test 1", &g_host_settings.dest_concurrency_for),
        1);
    EXPECT_EQ(start_runs("a.test", 4), 3);
    EXPECT_FALSE(destination_may_start("a.test", true));
    EXPECT_EQ(start_runs("mx.big.test", 6), 5);
    EXPECT_EQ(start_runs("one.test", 2), 1);
    /* a job of two domains starts only when both have room, and counts in both */
    EXPECT_FALSE(destination_start(next_++, {"free.test", "a.test"}));
    destination_finish(1, {});
    EXPECT_TRUE(destination_may_start("a.test", true));
    EXPECT_TRUE(destination_start(100, {"free.test", "a.test"}));
    EXPECT_FALSE(destination_may_start("a.test", true));

    std::vector<DestinationLimit> limits;
    for (const char *bad : {"x.test", "x.test 0", "x.test 1001", "x.test five", "a b 3"})
        EXPECT_EQ(parse_destination_limits(bad, &limits), 0) << bad;
}

TEST_F(Destinations, ThrottlingHalvesAndDeliveriesGrowBack)
{
    g_host_settings.dest_concurrency = 8;
    ASSERT_EQ(start_runs("t.test", 6), 6);
    destination_finish(1, {{"t.test", false, true}}); /* 6 were running: limit 3 */
    EXPECT_EQ(limit_of("t.test"), 3);
    EXPECT_FALSE(destination_may_start("t.test", true)) << "5 still run, the queue waits";
    for (JobHandle j = 2; j <= 4; j++)
        destination_finish(j, {{"t.test", true, false}});
    EXPECT_EQ(limit_of("t.test"), 6) << "one more per delivering run";
    destination_finish(5, {{"t.test", false, true}});
    destination_finish(6, {{"t.test", false, true}});
    EXPECT_EQ(limit_of("t.test"), 1) << "halved down to one";
    JobHandle running = next_;
    EXPECT_EQ(start_runs("t.test", 2), 1);
    for (int i = 0; i < 10; i++) {
        destination_finish(running, {{"t.test", true, false}});
        running = next_;
        ASSERT_EQ(start_runs("t.test", 1), 1);
    }
    EXPECT_EQ(limit_of("t.test"), 8) << "back at the configured limit, no further";
}

TEST_F(Destinations, OneDestinationTakesHalfTheThreadsWhileOthersWait)
{
    destination_set_threads(10);
    int started = 0;
    while (started < 12 && destination_may_start("slow.test", true))
        started += start_runs("slow.test", 1);
    EXPECT_EQ(started, 5);
    EXPECT_TRUE(destination_may_start("fast.test", true));
    EXPECT_TRUE(destination_may_start("slow.test", false)) << "alone it may take more";
    auto rows = destination_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].running, 5);
    EXPECT_EQ(rows[0].refused, 1);
}

TEST_F(Destinations, AloneAndFullThePollerWaitsForARunToEnd)
{
    g_host_settings.dest_concurrency = 2;
    ASSERT_EQ(start_runs("q.test", 2), 2);
    std::thread ending([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        destination_finish(1, {{"q.test", true, false}});
    });
    EXPECT_TRUE(destination_may_start("q.test", false)) << "room once run 1 ended";
    ending.join();
    EXPECT_EQ(destination_rows()[0].refused, 0);
}

} // namespace
