/*
 * host_destinations_test.cpp - a destination that answers slowly cannot hold
 * every delivery thread: `tolvane run` with MAXTHREADS 10, a real DNS server
 * (dnsmasq on 127.0.0.1:26153) and two aiosmtpd servers on port 26125, one
 * that waits 20 s before it answers the message data (slow.test on 127.0.0.2)
 * and one that answers at once (fast.test on 127.0.0.3). The slow domain's
 * mail is queued first; the fast domain's must still all arrive while the slow
 * domain's deliveries are under way, and `queue shape` shows the slow
 * domain's deliveries and limit.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "host_harness.h"

namespace {

const int DNS_PORT = 26153;
const int SMTP_PORT = 26125;
const char *const SLOW = "127.0.0.2";
const char *const FAST = "127.0.0.3";

TEST(HostDestinations, FastMailFlowsBesideASlowDestination)
{
    MailPeers peers;
    std::string work, base;
    std::string why =
        start_delivery_base("destinations", DNS_PORT, SMTP_PORT,
                            {{"slow.test", SLOW}, {"fast.test", FAST}}, &peers, &work, &base);
    if (!why.empty()) {
        peers.stop_all();
        GTEST_SKIP() << why;
    }
    std::string ini = base + "/TOLVANE.INI";
    set_ini_value(ini, "TolvaneE", "MAXTHREADS", "10");
    set_ini_value(ini, "TolvaneE", "POLL", "1");
    set_ini_value(ini, "Host", "SHUTDOWN_WAIT", "2s");
    peers.set_rules(SLOW, "{\"eod_delay\": 20}");
    pid_t run = spawn({tolvane_path(), "run", "--base", base}, work + "/run.log");
    ASSERT_TRUE(wait_until([&] { return tolvane({"poll", "--base", base}).status == 0; }, 15000));

    ASSERT_EQ(tolvane({"pause", "--base", base}).status, 0);
    const int per_domain = 20;
    for (const char *domain : {"slow.test", "fast.test"})
        for (int i = 0; i < per_domain; i++) {
            std::string to = "r" + std::to_string(i) + "@" + domain;
            std::string m = "From: <a@origin.test>\nTo: <" + to + ">\nSubject: " + to + "\n\nHi.\n";
            ASSERT_EQ(tolvane({"submit", "--base", base, "-f", "a@origin.test", to}, m).status, 0);
        }
    ASSERT_EQ(tolvane({"resume", "--base", base}).status, 0);
    ASSERT_EQ(tolvane({"poll", "--base", base}).status, 0);

    bool fast_all =
        wait_until([&] { return (int)peers.messages(FAST).size() == per_domain; }, 90000);
    size_t slow_done = peers.messages(SLOW).size();
    /* `queue shape` shows the slow destination's runs and its limit (a run counts
     * from the job's opening to its close, so it may be one above MAXTHREADS) */
    CommandResult shape = tolvane({"queue", "--base", base, "shape"});
    EXPECT_TRUE(
        std::regex_search(shape.out, std::regex(R"(\nslow\.test +20 .* [1-9][0-9]* +20\n)")))
        << shape.out;
    stop(run, SIGTERM);
    peers.stop_all();
    ASSERT_TRUE(fast_all) << read_text(work + "/run.log");
    EXPECT_EQ(slow_done, 0u) << "the fast domain's mail waited for the slow domain's";
    if (!::testing::Test::HasFailure())
        remove_tree(work);
}

} // namespace
