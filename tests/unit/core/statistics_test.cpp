// The statistics: the set and its nineteen counters registered in order with
// their labels and values, and each count adding exactly one.
#include <gtest/gtest.h>

#include <string>

#include "core/statistics.h"
#include "tests/support/scripted_host.h"

namespace {

// stats_register runs against a freshly reset scripted host, and the test then reads back,
// position by position, what the host recorded for each counter.
TEST(Statistics, RegistersTheNineteenCountersInOrder)
{
    scripted_host_reset();
    stats_register("TolvaneE SMTP Client");
    const ScriptedHost &host = scripted_host();
    EXPECT_EQ(host.stats_set_name, "TolvaneE SMTP Client");
    // ASSERT rather than EXPECT, because the loop below indexes positions 0 to 18 and would read
    // past the end of a shorter vector.
    ASSERT_EQ(host.counters.size(), 19u);
    const char *const labels[] = {
        "Total remote jobs processed",
        "Errors connecting to primary host",
        "Errors connecting to secondary host",
        "DNS permanent name resolution errors",
        "RCPT errors, 500-series",
        "MAIL errors",
        "DATA errors",
        "ESMTP connections",
        "Total RCPT (recipients) sent",
        "RCPT errors, 42x-series",
        "RCPT errors, 4xx-series",
        "TCP/IP communication errors",
        "DNS transient name resolution errors",
        "Internal consistency errors trapped",
        "Mail to forbidden sites suppressed",
        "SSL unavailable when required failures",
        "SSL suppressed because of ACL",
        "SSL negotiation failures",
        "SSL connections successful",
    };
    for (int i = 0; i < 19; i++) {
        SCOPED_TRACE(i);
        const ScriptedCounter &c = host.counters[static_cast<size_t>(i)];
        // Ids run without a gap from 4000 in the order of the labels, so position 7, "ESMTP
        // connections", must carry id 4007. Inserting a counter in the middle would shift each id
        // after it.
        EXPECT_EQ(c.id, 4000 + i);
        EXPECT_EQ(c.label, labels[i]);
        // stats_add_counter(handle, label, id, 0, 4, 1)
        EXPECT_EQ(c.first, 0);
        EXPECT_EQ(c.third, 4);
        EXPECT_EQ(c.second, 1);
    }
}

// One counter is counted twice, another once and a third not at all, so a count that adds more
// than one, or lands on the wrong counter, changes one of the three values.
TEST(Statistics, EachCountAddsOne)
{
    scripted_host_reset();
    stats_register("TolvaneE SMTP Client");
    count_statistic(STAT_ESMTP_CONNECTIONS);
    count_statistic(STAT_ESMTP_CONNECTIONS);
    count_statistic(STAT_JOBS_PROCESSED);
    EXPECT_EQ(scripted_stat(STAT_ESMTP_CONNECTIONS), 2);
    EXPECT_EQ(scripted_stat(STAT_JOBS_PROCESSED), 1);
    // A counter that is registered but not counted reads 0.
    EXPECT_EQ(scripted_stat(STAT_SSL_SUCCESSFUL), 0);
}

} // namespace
