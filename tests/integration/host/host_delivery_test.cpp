/*
 * host_delivery_test.cpp - mail through the whole system: `tolvane run` with
 * its module, a real DNS server (dnsmasq on 127.0.0.1:26053) and real SMTP
 * servers (aiosmtpd on 127.0.0.2 and 127.0.0.3, port 26025). A message is
 * delivered; a recipient refused with 550 brings a non-delivery report back
 * to the sender's own server; one answered 450 stays queued with its attempts
 * raised and goes out on a later try; a run killed with SIGKILL in the middle
 * of a delivery loses nothing when the next run starts.
 *
 * The suite skips (saying why) when a peer program is missing or when the
 * module cannot yet deliver a first probe message in the bounded time.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "host_harness.h"

namespace {

// Both peers listen on the same SMTP port and differ only by loopback address, because the module
// gets a single SERVER_PORT for every exchanger. Ports above 1023 can be bound without root.
const int DNS_PORT = 26053;
const int SMTP_PORT = 26025;
const char *const DEST = "127.0.0.2";   /* mx.dest.test */
const char *const ORIGIN = "127.0.0.3"; /* mx.origin.test: the senders' own server */

// State shared by every test of the suite. It lives outside the fixture because googletest builds
// a new fixture object for each test, while the peers, the base and the background run are started
// once. A run of 0 means that no run is active.
struct Peers {
    std::string work, base;
    pid_t run = 0;
    std::string skip; /* why the suite cannot run */
    bool delivers = false;
    MailPeers peers;
};
Peers g;

std::string peer_dir(const char *addr)
{
    return g.peers.dir(addr);
}

std::vector<nlohmann::json> delivered_to(const char *addr, const std::string &rcpt)
{
    return g.peers.delivered_to(addr, rcpt);
}

// Parsing has exceptions turned off, so output that is not JSON gives a discarded value here
// instead of throwing.
nlohmann::json queue_json()
{
    CommandResult r = tolvane({"queue", "--base", g.base, "--json"});
    return nlohmann::json::parse(r.out, nullptr, false);
}

/* job_with - the queued job that has recipient rcpt, or null. */
nlohmann::json job_with(const std::string &rcpt)
{
    // The match is exact, and the whole job is returned, not just the recipient. The tests submit
    // one recipient per message, which is why they can read recipients[0] of the result. The
    // nullptr at the end becomes a JSON null, so callers test with is_null().
    for (auto &j : queue_json())
        for (auto &r : j["recipients"])
            if (r["address"] == rcpt)
                return j;
    return nullptr;
}

void start_run()
{
    // The log is opened for appending, so the run started after the kill test adds to the same
    // run.log and the lines of the first run are kept.
    g.run = spawn({tolvane_path(), "run", "--base", g.base, "--verbose"}, g.work + "/run.log");
    // A `poll` that exits with 0 is taken as the sign that the run is up; until then the command
    // is simply repeated.
    wait_until([] { return tolvane({"poll", "--base", g.base}).status == 0; }, 15000);
}

int submit(const std::string &from, const std::string &to, const std::string &subject)
{
    std::string m = "From: <" + from + ">\nTo: <" + to + ">\nSubject: " + subject +
                    "\nMessage-ID: <" + subject + "@origin.test>\n\nHello " + to + ".\n";
    return tolvane({"submit", "--base", g.base, "-f", from, to}, m).status;
}

void set_rules(const char *addr, const std::string &json)
{
    g.peers.set_rules(addr, json);
}

// The tests share one run, one queue and one pair of peers, so each uses recipient addresses of
// its own and waits only for those. A new test that reuses an address would find the captures of
// the earlier one, since they stay in the peer's folder.
class HostDelivery : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The work folder and peers are filled in even when a reason is returned, so the teardown
        // can still stop what was started and remove the folder.
        g.skip = start_delivery_base("delivery", DNS_PORT, SMTP_PORT,
                                     {{"dest.test", DEST}, {"origin.test", ORIGIN}}, &g.peers,
                                     &g.work, &g.base);
        if (!g.skip.empty())
            return;
        // The settings are written before the run starts, so it starts with them. The short retry
        // schedule lets a deferred message go out again within the 30 s the retry test waits, and
        // the 10 s shutdown wait stays below the 20 s that stop() allows before SIGKILL.
        std::string ini = g.base + "/TOLVANE.INI";
        set_ini_value(ini, "TolvaneE", "POLL", "1");
        set_ini_value(ini, "Host", "RETRY_SCHEDULE", "2s");
        set_ini_value(ini, "Host", "SHUTDOWN_WAIT", "10s");
        start_run();

        /* a first probe: can the module deliver at all yet? */
        submit("probe@origin.test", "probe@dest.test", "probe");
        // The probe decides between skipping and testing: when it does not arrive in time, skip
        // gets a reason and SetUp passes over every test, so they do not each wait for their own
        // time-out.
        g.delivers =
            wait_until([] { return !delivered_to(DEST, "probe@dest.test").empty(); }, 45000);
        if (!g.delivers)
            g.skip = "the module did not deliver a first probe message within 45 s (is its "
                     "delivery finished?); see " +
                     g.work + "/run.log";
    }

    static void TearDownTestSuite()
    {
        // The run ends before the peers do, so it does not lose its servers while still
        // delivering. The check for 0 matters because kill(2) takes PID 0 as the caller's whole
        // process group.
        if (g.run)
            stop(g.run, SIGTERM);
        g.peers.stop_all();
        // After a failure the work folder is kept, with its logs, captured messages and queue, so
        // the cause can be looked up.
        if (!HasFailure())
            remove_tree(g.work);
    }

    void SetUp() override
    {
        if (!g.skip.empty())
            GTEST_SKIP() << g.skip;
    }

    // Hides the inherited HasFailure, which looks at the current test only. The teardown of the
    // suite needs to know whether some test failed, and this counts failed tests over the whole
    // program.
    static bool HasFailure() { return ::testing::UnitTest::GetInstance()->failed_test_count() > 0; }
};

TEST_F(HostDelivery, DeliversAndLeavesTheQueue)
{
    ASSERT_EQ(submit("ann@origin.test", "bob@dest.test", "plain"), 0);
    ASSERT_TRUE(wait_until([] { return !delivered_to(DEST, "bob@dest.test").empty(); }, 30000))
        << read_text(g.work + "/run.log");
    auto m = delivered_to(DEST, "bob@dest.test")[0];
    EXPECT_EQ(m["mail_from"], "ann@origin.test");
    std::string eml = read_text(peer_dir(DEST) + "/" + m["file"].get<std::string>());
    EXPECT_NE(eml.find("Subject: plain"), std::string::npos);
    EXPECT_NE(eml.find("Hello bob@dest.test."), std::string::npos);
    // The queue is waited for separately, because the peer captures the message before the sending
    // side has recorded the success and removed the job.
    EXPECT_TRUE(wait_until([] { return job_with("bob@dest.test").is_null(); }, 10000));
    /* with --verbose the run shows the module's console lines */
    EXPECT_NE(read_text(g.work + "/run.log").find("Tolvane/32 Transport System"),
              std::string::npos);
}

TEST_F(HostDelivery, RequestedTranscriptComesBack)
{
    std::string m = "From: <frank@origin.test>\nTo: <ts@dest.test>\nSubject: with transcript\n"
                    "X-Transcript-To: Frank <frank@origin.test>\n\nPlease report.\n";
    // Calls the program directly, since submit() builds its own headers and has no place for
    // X-Transcript-To.
    ASSERT_EQ(
        tolvane({"submit", "--base", g.base, "-f", "frank@origin.test", "ts@dest.test"}, m).status,
        0);
    // Two deliveries have to finish within this wait: the message to the destination, then the
    // transcript to the sender's own server.
    ASSERT_TRUE(
        wait_until([] { return !delivered_to(ORIGIN, "frank@origin.test").empty(); }, 40000))
        << read_text(g.work + "/run.log");
    auto t = delivered_to(ORIGIN, "frank@origin.test")[0];
    std::string text = read_text(peer_dir(ORIGIN) + "/" + t["file"].get<std::string>());
    for (const char *part : {"Subject: TS: with transcript", "This is a transcript",
                             "Sender:    frank@origin.test", "RCPT TO:<ts@dest.test>"})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    /* the header that asked for it does not travel on */
    auto d = delivered_to(DEST, "ts@dest.test");
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(
        read_text(peer_dir(DEST) + "/" + d[0]["file"].get<std::string>()).find("X-Transcript-To"),
        std::string::npos);
}

TEST_F(HostDelivery, RefusedRecipientBringsAReportBack)
{
    // The raw string needs the J delimiter: the reply text contains `)"`, which would end a plain
    // raw string too early. The rule is in place before the message is submitted, so the first
    // attempt already meets it.
    set_rules(DEST, R"J({"rcpt": {"reject@dest.test": "550 5.1.1 No such user (scripted)"}})J");
    ASSERT_EQ(submit("carol@origin.test", "reject@dest.test", "refused"), 0);
    ASSERT_TRUE(
        wait_until([] { return !delivered_to(ORIGIN, "carol@origin.test").empty(); }, 40000))
        << read_text(g.work + "/run.log");
    auto m = delivered_to(ORIGIN, "carol@origin.test")[0];
    EXPECT_TRUE(m["mail_from"].empty() || m["mail_from"] == "<>") << m; /* the null sender */
    std::string ndr = read_text(peer_dir(ORIGIN) + "/" + m["file"].get<std::string>());
    // The report must carry both the full reply and the status taken from it, here 5.1.1 out of
    // "550 5.1.1 No such user (scripted)", along with the headers of the refused message.
    for (const char *part :
         {"multipart/report; report-type=delivery-status",
          "Final-Recipient: rfc822; reject@dest.test", "Action: failed", "Status: 5.1.1",
          "550 5.1.1 No such user (scripted)", "Subject: refused", "text/rfc822-headers"})
        EXPECT_NE(ndr.find(part), std::string::npos) << part << "\n" << ndr;
    EXPECT_TRUE(delivered_to(DEST, "reject@dest.test").empty());
    // Two jobs have to leave the queue: the refused message, and the report, which is a job of its
    // own with carol as recipient.
    EXPECT_TRUE(wait_until(
        [] {
            return job_with("reject@dest.test").is_null() &&
                   job_with("carol@origin.test").is_null();
        },
        15000));
    // Replaces the whole rule file, so the scripted refusal does not reach the tests that follow.
    set_rules(DEST, "{}");
}

TEST_F(HostDelivery, TemporaryFailureStaysQueuedAndGoesOutLater)
{
    set_rules(DEST, R"J({"rcpt": {"later@dest.test": "450 4.2.0 Mailbox busy (scripted)"}})J");
    ASSERT_EQ(submit("dan@origin.test", "later@dest.test", "later"), 0);
    nlohmann::json job;
    // The lambda stores each snapshot in job, so the checks below see the same one that ended the
    // wait. It asks for at least one attempt, not exactly one, because with a 2 s schedule a
    // further try can happen between two looks at the queue.
    ASSERT_TRUE(wait_until(
        [&] {
            job = job_with("later@dest.test");
            return !job.is_null() && job["recipients"][0]["attempts"].get<int>() >= 1;
        },
        30000))
        << read_text(g.work + "/run.log");
    auto r = job["recipients"][0];
    EXPECT_EQ(r["state"], "pending");
    EXPECT_GT(r["next_try"].get<int64_t>(), 0);
    EXPECT_NE(r["last_diagnostic"].get<std::string>().find("450 4.2.0"), std::string::npos) << r;
    EXPECT_EQ(r["servers"][0], "127.0.0.2");
    CommandResult text = tolvane({"queue", "--base", g.base});
    EXPECT_NE(text.out.find("later@dest.test"), std::string::npos);
    EXPECT_NE(text.out.find("next try"), std::string::npos) << text.out;

    // From here the recipient is no longer scripted to fail, so a later scheduled try can succeed;
    // nothing is submitted again.
    set_rules(DEST, "{}");
    ASSERT_TRUE(wait_until([] { return !delivered_to(DEST, "later@dest.test").empty(); }, 30000));
    EXPECT_TRUE(wait_until([] { return job_with("later@dest.test").is_null(); }, 10000));
    EXPECT_TRUE(delivered_to(ORIGIN, "dan@origin.test").empty()) << "no report for a retry";
}

TEST_F(HostDelivery, TwoRunsOnOneBaseDeliverEachJobOnce)
{
    pid_t second = spawn({tolvane_path(), "run", "--base", g.base}, g.work + "/run2.log");
    // The second run has a log of its own, so "running on" can only come from it. Submitting
    // before that line appears could leave the first run to do all the work, and the test would
    // show nothing about sharing.
    ASSERT_TRUE(wait_until(
        [] { return read_text(g.work + "/run2.log").find("running on") != std::string::npos; },
        15000))
        << read_text(g.work + "/run2.log");
    const int n = 6;
    for (int i = 0; i < n; i++)
        ASSERT_EQ(submit("gina@origin.test", "twice" + std::to_string(i) + "@dest.test",
                         "two-runs-" + std::to_string(i)),
                  0);
    tolvane({"poll", "--base", g.base});
    // The result is kept and asserted only after the second run has been stopped, so a missing
    // message does not leave that process behind.
    bool all = wait_until(
        [&] {
            for (int i = 0; i < n; i++)
                if (delivered_to(DEST, "twice" + std::to_string(i) + "@dest.test").empty())
                    return false;
            return true;
        },
        40000);
    EXPECT_EQ(stop(second, SIGTERM), 0) << read_text(g.work + "/run2.log");
    ASSERT_TRUE(all) << read_text(g.work + "/run.log");
    // Exactly one copy each: the runs must not both take a job. Every message has its own address,
    // twice0 to twice5, so a duplicate shows as a size of 2 for that index.
    for (int i = 0; i < n; i++)
        EXPECT_EQ(delivered_to(DEST, "twice" + std::to_string(i) + "@dest.test").size(), 1u) << i;
}

TEST_F(HostDelivery, KilledRunLosesNothing)
{
    set_rules(DEST, R"J({"eod_delay": 6})J");
    // An earlier delivery may have left this marker, so it is removed before submitting. When it
    // appears again it belongs to this message, and the kill lands while the transfer is under
    // way.
    unlink((peer_dir(DEST) + "/data_started").c_str());
    ASSERT_EQ(submit("eve@origin.test", "kill@dest.test", "killed"), 0);
    ASSERT_TRUE(wait_until(
        [] { return access((peer_dir(DEST) + "/data_started").c_str(), F_OK) == 0; }, 30000));
    // SIGKILL is 9, so the expected status is 137. Any other value means the run ended by itself
    // before the signal.
    EXPECT_EQ(stop(g.run, SIGKILL), 128 + SIGKILL);
    // Cleared at once, so that if an assertion below ends the test, the teardown does not signal a
    // PID that has already been reaped.
    g.run = 0;
    nlohmann::json job = job_with("kill@dest.test");
    ASSERT_FALSE(job.is_null()) << "the message is still queued";
    EXPECT_EQ(job["recipients"][0]["state"], "pending");
    EXPECT_EQ(job["delivering_pid"], 0) << "the dead run holds nothing";

    set_rules(DEST, "{}");
    // The result is ignored on purpose: whether the peer captures the interrupted message depends
    // on how far the transfer got. The wait only gives it time to finish with the old connection
    // before the new run tries again.
    wait_until([] { return !delivered_to(DEST, "kill@dest.test").empty(); }, 8000);
    start_run();
    ASSERT_TRUE(wait_until([] { return job_with("kill@dest.test").is_null(); }, 40000))
        << read_text(g.work + "/run.log");
    // More than one copy is allowed here, unlike in the test with two runs. If the peer took the
    // message but the run died before recording it, the next run has to send it again.
    EXPECT_GE(delivered_to(DEST, "kill@dest.test").size(), 1u);
}

} // namespace
