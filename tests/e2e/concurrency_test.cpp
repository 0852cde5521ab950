/*
 * concurrency_test.cpp - many deliveries at once, end to end: jobs for the
 * three servers with STARTTLS, and for domains whose better exchanger breaks
 * STARTTLS, delivered by up to ten delivery threads while the access list and
 * a setting are replaced through the module's variables. Every message must
 * arrive exactly once and byte for byte, and the host (under ThreadSanitizer
 * in that build) must report nothing.
 */
#include <gtest/gtest.h>

#include "core/statistics.h"
#include "tests/e2e/e2e_harness.h"
#include "tests/support/process_helpers.h"

using namespace e2e;

namespace {

const bool g_registered = (use_peers("concurrency", 29325, 29353, true), true);

TEST(Concurrency, ManyJobsAtOnce)
{
    E2E_REQUIRE_PEERS();
    Tolvane tv("many-jobs");
    tv.set("TolvaneE", "MAXTHREADS", "10");
    tv.set("TolvaneE", "SSLMODE", "2");
    ASSERT_EQ(tv.start(), "");
    ASSERT_EQ(tv.command({"pause"}).status, 0); /* queue everything, then let go at once */

    struct Sent {
        std::string peer, rcpt, msg;
    };
    std::vector<Sent> sent;
    const int per_server = 12, broken_per_server = 4;
    int broken_before = peers().connections("broken");
    for (const Server &srv : servers()) {
        for (int i = 0; i < per_server + broken_per_server; i++) {
            bool via_broken = i >= per_server;
            std::string rcpt =
                "c" + std::to_string(i) + "@" +
                (via_broken ? std::string("tlsbroken-") + srv.tag + ".test" : srv.domain());
            std::string from = "conc-" + std::to_string(i) + "@" + srv.domain();
            std::string body;
            for (int n = 0; n <= i * 40; n++)
                body += "line " + std::to_string(n) + (n % 7 == 0 ? "\n.dot\n" : "\n");
            std::string msg =
                message(from, rcpt, "conc-" + std::to_string(i) + "-" + srv.tag, body);
            ASSERT_EQ(tv.submit(from, {rcpt}, msg), "");
            sent.push_back({srv.tls_peer, rcpt, msg});
        }
    }
    ASSERT_EQ(tv.command({"resume"}).status, 0);
    tv.poll();
    /* the access list and the network time-out change under the running threads */
    std::string acl = tv.base() + "/acl-live.txt";
    for (int round = 0; round < 4; round++) {
        write_text(acl, std::string(round % 2 ? "*.test,8,permit\r\n" : "nothing.test,1\r\n") +
                            tvtest::kLoopbackExchangers);
        EXPECT_EQ(tv.command({"config", "set", "acl", acl}).status, 0);
        EXPECT_EQ(tv.command({"config", "set", "timeout", std::to_string(20 + round)}).status, 0);
    }
    auto all_in = [&] {
        for (const Sent &s : sent)
            if (peers().arrivals_for(s.peer, {s.rcpt}).empty())
                return false;
        return true;
    };
    EXPECT_TRUE(wait_until(
        [&] {
            tv.poll(); /* the retries of jobs that met the broken server first */
            return all_in();
        },
        120 * slow_factor()))
        << tv.queue().dump(1) << "\n"
        << tv.run_tail();
    for (const Sent &s : sent) {
        std::vector<Arrival> got = peers().arrivals_for(s.peer, {s.rcpt});
        ASSERT_EQ(got.size(), 1u) << s.peer << ", " << s.rcpt << ": copies received";
        EXPECT_TRUE(got[0].tls) << s.peer << ", " << s.rcpt;
        EXPECT_EQ(check_transfer(s.msg, got[0].data), "") << s.peer << ", " << s.rcpt;
    }
    EXPECT_TRUE(wait_until([&] { return tv.queue_empty(); }, 30 * slow_factor()));
    int broken = peers().connections("broken") - broken_before;
    EXPECT_GE(broken, 1);
    EXPECT_LE(broken, 3 * broken_per_server) << "the failed-server memory was not shared";
    std::map<int, long long> st = tv.stats();
    /* a thread that connected before another marked the server goes on without TLS */
    EXPECT_GE(st[STAT_SSL_NEGOTIATION_FAILURES], 1);
    EXPECT_LE(st[STAT_SSL_NEGOTIATION_FAILURES], broken)
        << "negotiation failures beyond the contacts";
    E2E_FINISH(tv);
}

} // namespace
