/*
 * dns_resolve_test.cpp - the DNS library against real name servers on loopback:
 * dnsmasq with the test zone and knotd behind it (tests/peers/dns). Checks what
 * is stored for the recipient and the sign and code of every kind of answer, the
 * order of exchangers, the cache and the time-out.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "tests/integration/dns/te_addr_harness.h"

namespace {

// Resolves fixed names through te_addr.so and compares the sign of the result, the code and the
// servers recorded for the job. The suite loads the library once, starts the servers and hands
// over their address; the cases then resolve under fresh job numbers and read the record back with
// stored_for. The recorder and the library's cache outlive a case, so SetUp resets just the store
// result and the progress lines. The cache case stops the servers half-way and needs them started
// again at its end.
DnsPeers g_peers(25353, 25354, 25399);

class DnsResolve : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // An ASSERT leaves this function at once, so set_nameservers is reached only after the
        // library was initialised and the start script returned 0.
        ASSERT_TRUE(init_te_addr(1, 1)) << "te_addr.so not loadable";
        ASSERT_TRUE(g_peers.start()) << "could not start the test DNS servers";
        te_addr().set_nameservers(g_peers.servers().c_str());
    }
    static void TearDownTestSuite()
    {
        // Stop comes first: it passes the directory to the script, and remove clears dir, after
        // which stop returns without doing anything.
        g_peers.stop();
        g_peers.remove();
    }
    void SetUp() override
    {
        // The library's callbacks write the same record under this mutex. store_result must go
        // back to 1 because FailedStoreIsTemporary leaves it at 0, which would make later stores
        // fail too.
        std::lock_guard<std::mutex> hold(recorded().mutex);
        recorded().store_result = 1;
        recorded().progress.clear();
    }

    // The counter is static because gtest builds a new fixture object for each test. Numbers go on
    // from 1001 and are not reused, as the servers stored per job are never cleared and an old
    // entry could pass for a new answer.
    JobHandle next_job() { return ++job_; }
    // Presets code to -12345, so a call that leaves it unset does not show the code of the call
    // before.
    int resolve(JobHandle job, const char *domain, int32_t *code, void *node = nullptr)
    {
        *code = -12345;
        return te_addr().resolve(node, job, domain, code);
    }
    static JobHandle job_;
};
JobHandle DnsResolve::job_ = 1000;

// One row of the table. For a positive sign the length of servers is also the exact result
// expected.
struct Case {
    const char *domain;
    int sign; /* 1, 0 or -1 */
    int32_t code;
    std::vector<std::string> servers; /* exact, in order (empty: nothing stored) */
};

TEST_F(DnsResolve, AnswersOfEveryKind)
{
    const Case cases[] = {
        {"example.test", 1, DNS_CODE_NONE, {"127.0.0.2", "127.0.0.3"}},
        {"EXAMPLE.Test.", 1, DNS_CODE_NONE, {"127.0.0.2", "127.0.0.3"}},
        {"aonly.test", 1, DNS_CODE_NONE, {"127.0.0.4"}},   /* implicit MX */
        {"partial.test", 1, DNS_CODE_NONE, {"127.0.0.7"}}, /* first MX has no address */
        {"remote.test", 1, DNS_CODE_NONE, {"127.0.0.10", "127.0.0.11"}}, /* addresses asked for */
        {"[127.0.0.12]", 1, DNS_CODE_NONE, {"127.0.0.12"}},
        {"nullmx.test", -1, DNS_CODE_NULL_MX, {}},
        {"nosuch.test", -1, DNS_CODE_NXDOMAIN, {}},
        {"dangling.test", -1, DNS_CODE_NO_ADDRESS, {}},
        {"noaddr.test", -1, DNS_CODE_NO_ADDRESS, {}}, /* no MX, IPv6 only */
        {"badname.test", -1, DNS_CODE_NO_ADDRESS, {}},
        {"badmx.test", -1, DNS_CODE_MALFORMED, {}}, /* asked again over TCP first */
        {"servfail.test", 0, DNS_CODE_SERVFAIL, {}},
        {"outside.example", 0, DNS_CODE_REFUSED, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.domain);
        JobHandle job = next_job();
        int32_t code;
        int result = resolve(job, c.domain, &code);
        // A positive result is a count, so it is folded to its sign: 2 becomes 1, while 0 stays 0.
        EXPECT_EQ(c.sign, result > 0 ? 1 : (result < 0 ? -1 : 0));
        EXPECT_EQ(c.code, code);
        EXPECT_EQ(c.servers, stored_for(job));
        if (result > 0) {
            EXPECT_EQ((int)c.servers.size(), result);
        }
    }
    // Taken only after the loop: stored_for and the library's callbacks lock this same
    // non-recursive mutex, and holding it across them would block for good.
    std::lock_guard<std::mutex> hold(recorded().mutex);
    const std::vector<std::string> &log = recorded().host_log;
    EXPECT_NE(log.end(), std::find(log.begin(), log.end(),
                                   "DNS: the MX answer for badmx.test (42 bytes) cannot be read"));
}

// Which address is left out and the order of the rest are free, so the case checks the count, that
// none repeats and that each belongs to the zone's five.
TEST_F(DnsResolve, AtMostFourOfFiveAddresses)
{
    JobHandle job = next_job();
    int32_t code;
    EXPECT_EQ(4, resolve(job, "multi.test", &code));
    std::vector<std::string> got = stored_for(job);
    ASSERT_EQ(4u, got.size());
    std::set<std::string> distinct(got.begin(), got.end());
    EXPECT_EQ(4u, distinct.size());
    const std::set<std::string> all = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5",
                                       "127.0.0.6"};
    for (const std::string &s : got)
        EXPECT_TRUE(all.count(s)) << s;
}

TEST_F(DnsResolve, LargeAnswerGivesItsBestExchangers)
{
    /* 300 exchangers with glue, 601 records over TCP; the three of preference 10
     * stand last in the answer. */
    const std::set<std::string> best = {"127.1.1.42", "127.1.1.43", "127.1.1.44"};
    std::set<std::string> fourth;
    // 297 exchangers are left for the fourth place once the best three are seated, so eight rounds
    // with the same one there would be next to impossible if the choice is spread.
    for (int i = 0; i < 8; i++) {
        JobHandle job = next_job();
        int32_t code;
        ASSERT_EQ(4, resolve(job, "large.test", &code));
        EXPECT_EQ(DNS_CODE_NONE, code);
        std::vector<std::string> got = stored_for(job);
        ASSERT_EQ(4u, got.size());
        // Compared as a set because the three share a preference and may come in any order. The
        // range is valid only because the ASSERT above fixed the size at 4.
        EXPECT_EQ(best, std::set<std::string>(got.begin(), got.begin() + 3));
        // rfind with position 0 tests the start of the string only, so 0 means that the address
        // begins with this prefix.
        EXPECT_EQ(0u, got[3].rfind("127.1.", 0)) << got[3];
        EXPECT_FALSE(best.count(got[3])) << got[3];
        fourth.insert(got[3]);
    }
    EXPECT_GT(fourth.size(), 1u) << "the backups of equal preference are not shared out";
}

TEST_F(DnsResolve, EqualPreferencesInBothOrders)
{
    std::set<std::vector<std::string>> orders;
    // Ends as soon as two different orders were seen. If both were equally likely, 64 rounds would
    // all agree with a chance of 1 in 2^63.
    for (int i = 0; i < 64 && orders.size() < 2; i++) {
        JobHandle job = next_job();
        int32_t code;
        ASSERT_EQ(2, resolve(job, "equal.test", &code));
        orders.insert(stored_for(job));
    }
    const std::set<std::vector<std::string>> both = {{"127.0.0.5", "127.0.0.6"},
                                                     {"127.0.0.6", "127.0.0.5"}};
    EXPECT_EQ(both, orders);
}

TEST_F(DnsResolve, RemarksGoToTheCallersJob)
{
    // Only the address of node matters: it goes in as the caller's token and must come back with
    // each remark.
    int node;
    int32_t code;
    ASSERT_EQ(2, resolve(next_job(), "example.test", &code, &node));
    ASSERT_EQ(-1, resolve(next_job(), "nosuch.test", &code, &node));
    ASSERT_EQ(1, resolve(next_job(), "aonly.test", &code, &node));
    std::lock_guard<std::mutex> hold(recorded().mutex);
    std::vector<std::string> lines;
    for (auto &entry : recorded().progress) {
        EXPECT_EQ((void *)&node, entry.first);
        lines.push_back(entry.second);
    }
    // Matches by the start of a line, so whatever the library adds after the expected text does
    // not matter.
    auto has = [&](const char *prefix) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string &l) { return l.rfind(prefix, 0) == 0; });
    };
    EXPECT_TRUE(has("MX for example.test: mx1.example.test (10)"));
    EXPECT_TRUE(has("MX for example.test: mx2.example.test (20)"));
    EXPECT_TRUE(has("Servers for example.test: 127.0.0.2 127.0.0.3"));
    EXPECT_TRUE(has("DNS for nosuch.test: domain does not exist"));
    EXPECT_TRUE(has("No MX for aonly.test, using its address"));
}

TEST_F(DnsResolve, FailedStoreIsTemporary)
{
    {
        // The block ends the lock before resolve is called, since record_store takes the same
        // mutex on this thread and would otherwise never return.
        std::lock_guard<std::mutex> hold(recorded().mutex);
        recorded().store_result = 0;
    }
    int32_t code;
    EXPECT_EQ(0, resolve(next_job(), "example.test", &code));
    EXPECT_EQ(DNS_CODE_NOT_STORED, code);
}

TEST_F(DnsResolve, NoAnswerIsATimeout)
{
    const char *domains[] = {"timeout.test", /* the MX query goes unanswered */
                             "slowmx.test"}; /* the exchanger's address query does */
    for (const char *domain : domains) {
        SCOPED_TRACE(domain);
        JobHandle job = next_job();
        int32_t code;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(0, resolve(job, domain, &code));
        EXPECT_EQ(DNS_CODE_TIMEOUT, code);
        EXPECT_TRUE(stored_for(job).empty());
        // The suite asked for a time-out of 1 second and 1 retry, so 5 seconds leaves room for a
        // slow machine and still catches a call that hangs.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
}

/* Last: stops and restarts the servers. */
TEST_F(DnsResolve, CacheAnswersWithinTheirTtl)
{
    int32_t code;
    /* Learn the answers while the servers run. */
    ASSERT_EQ(2, resolve(next_job(), "example.test", &code));
    ASSERT_EQ(-1, resolve(next_job(), "nosuch.test", &code));
    ASSERT_EQ(1, resolve(next_job(), "nocache.test", &code)); /* TTL 0 */
    ASSERT_EQ(1, resolve(next_job(), "short.test", &code));   /* TTL 1 */
    ASSERT_EQ(0, resolve(next_job(), "servfail.test", &code));
    g_peers.stop();

    // From here on no server answers, so a right result can come only from what the library kept,
    // and a name it did not keep ends in a time-out.
    JobHandle job = next_job();
    EXPECT_EQ(2, resolve(job, "example.test", &code));
    EXPECT_EQ((std::vector<std::string>{"127.0.0.2", "127.0.0.3"}), stored_for(job));
    EXPECT_EQ(-1, resolve(next_job(), "nosuch.test", &code));
    EXPECT_EQ(DNS_CODE_NXDOMAIN, code);
    EXPECT_EQ(0, resolve(next_job(), "nocache.test", &code));
    EXPECT_EQ(DNS_CODE_TIMEOUT, code);
    EXPECT_EQ(0, resolve(next_job(), "servfail.test", &code));
    EXPECT_EQ(DNS_CODE_TIMEOUT, code) << "a temporary failure was kept";
    // Longer than the TTL of 1 second, counted from before the servers stopped, so the answer has
    // expired by the next call.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(0, resolve(next_job(), "short.test", &code)) << "expired answer still used";

    /* Another name-server list: nothing learnt from the old one is used. */
    te_addr().set_nameservers("127.0.0.1:25398");
    // The list really has to change and change back. example.test was still answered from the
    // cache above, so 0 now shows that the change emptied it.
    te_addr().set_nameservers(g_peers.servers().c_str());
    EXPECT_EQ(0, resolve(next_job(), "example.test", &code));

    // Same ports as before, so the list in force is valid again. The success that follows also
    // shows that the time-out just seen was not kept.
    ASSERT_TRUE(g_peers.start());
    EXPECT_EQ(2, resolve(next_job(), "example.test", &code));
}

} // namespace
