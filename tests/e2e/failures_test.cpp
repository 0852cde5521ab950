/*
 * failures_test.cpp - what goes wrong, end to end: a primary exchanger that
 * refuses connections and a backup that accepts; every exchanger down; the
 * servers' scripted replies (RCPT 450, 550 and 421, DATA 554, 452 after the
 * data) with each recipient's status, the one non-delivery report and the
 * retries that a later poll delivers; and a transcript request, whose message
 * reaches the requester with the dialogue of each delivering connection.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/statistics.h"
#include "tests/e2e/e2e_harness.h"

using namespace e2e;

namespace {

const bool g_registered = (use_peers("failures", 29225, 29253, false), true);

class Failures : public testing::TestWithParam<Kind> {};

std::string server_name(const testing::TestParamInfo<Kind> &info)
{
    return server(info.param).tag;
}

/* the reports (null sender) that reached address at peer */
std::vector<Arrival> reports_to(const std::string &peer, const std::string &address)
{
    std::vector<Arrival> out;
    for (Arrival &a : peers().arrivals_for(peer, {address}))
        if (a.mail_from.empty())
            out.push_back(std::move(a));
    return out;
}

/* The better exchanger refuses connections: one connection error is counted
 * and the message goes through the backup in one transaction. */
TEST_P(Failures, PrimaryRefusesAlternateAccepts)
{
    E2E_REQUIRE_PEERS();
    const Server &srv = server(GetParam());
    Tolvane tv(std::string("failover-") + srv.tag);
    ASSERT_EQ(tv.start(), "");
    std::string rcpt = std::string("fo@failover-") + srv.tag + ".test";
    std::string from = "fo-sender@" + srv.domain();
    std::string msg = message(from, rcpt, "failover", "Through the backup.\n");
    ASSERT_EQ(tv.submit(from, {rcpt}, msg), "");
    EXPECT_TRUE(wait_until([&] { return !peers().arrivals_for(srv.tls_peer, {rcpt}).empty(); },
                           30 * slow_factor()))
        << srv.name << ": nothing arrived through the backup; queue:\n"
        << tv.queue().dump(1) << "\n"
        << tv.run_tail();
    std::vector<Arrival> got = peers().arrivals_for(srv.tls_peer, {rcpt});
    ASSERT_EQ(got.size(), 1u) << srv.name;
    EXPECT_EQ(check_transfer(msg, got[0].data), "") << srv.name;
    EXPECT_TRUE(wait_until([&] { return tv.queue_empty(); }, 20 * slow_factor())) << srv.name;
    std::map<int, long long> st = tv.stats();
    EXPECT_EQ(st[STAT_PRIMARY_CONNECT_ERRORS], 1)
        << srv.name << ": errors connecting to the primary";
    EXPECT_EQ(st[STAT_SECONDARY_CONNECT_ERRORS], 0)
        << srv.name << ": errors connecting to an alternate";
    EXPECT_NE(tv.general_log().find(std::string("Error connecting to primary server '") +
                                    DOWN1_ADDR + "'."),
              std::string::npos)
        << srv.name;
    E2E_FINISH(tv);
}

/* Scripted replies. The first run gives: RCPT 250 delivered, 450 retry with
 * the server's text as note, 550 failed; a 421 after an accepted recipient
 * ends the transaction before DATA, so every recipient is retried; DATA 554
 * fails every recipient; 452 after the data retries them. The refused
 * recipients of a job come back in one report; once the server stops refusing,
 * a later poll delivers every retried recipient. */
TEST_P(Failures, RepliesAndRetries)
{
    E2E_REQUIRE_PEERS();
    const Server &srv = server(GetParam());
    const std::string d = "@" + srv.domain();
    const bool data_refusal = srv.kind != Kind::node;
    if (!data_refusal)
        fprintf(stderr,
                "e2e: %s: the DATA 554 case is left out: smtp-server answers DATA with "
                "354 itself and has no hook to refuse the command\n",
                srv.name);
    ASSERT_TRUE(peers().set_rules(
        srv.tls_peer,
        {{"rcpt",
          {{"t450" + d, "450 4.2.0 Mailbox busy (scripted)"},
           {"r550a" + d, "550 5.1.1 No such user (scripted)"},
           {"r550b" + d, "550 5.1.1 No such user (scripted)"},
           {"d421" + d, "421 4.7.0 Closing connection (scripted)"}}},
         {"data", {{"data554" + d, "554 5.7.1 Transaction refused (scripted)"}}},
         {"eod", {{"eod452" + d, "452 4.3.1 Insufficient system storage (scripted)"}}}}));
    Tolvane tv(std::string("replies-") + srv.tag);
    int retry = std::max(4, (int)(4 * slow_factor()));
    tv.set("Host", "RETRY_SCHEDULE", std::to_string(retry) + "s");
    ASSERT_EQ(tv.start(), "");

    struct Job {
        std::string sender;
        std::vector<std::string> rcpts;
        std::string msg;
    };
    std::vector<Job> jobs = {
        {"rcpt-s" + d, {"ok1" + d, "t450" + d, "r550a" + d, "ok2" + d, "r550b" + d}, ""},
        {"s421" + d, {"a421" + d, "d421" + d, "b421" + d}, ""},
        {"eod452" + d, {"e1" + d, "e2" + d}, ""},
    };
    if (data_refusal)
        jobs.push_back({"data554" + d, {"x1" + d, "x2" + d}, ""});
    for (Job &j : jobs) {
        j.msg = message(j.sender, j.rcpts[0], "replies-" + j.rcpts[0].substr(0, 3),
                        "Scripted replies.\n");
        ASSERT_EQ(tv.submit(j.sender, j.rcpts, j.msg), "");
    }

    /* the first run of every job; then no more runs until the checks are done */
    auto first_runs = [&] {
        nlohmann::json q = tv.queue();
        for (const auto &job : q)
            if (job.value("delivering_pid", 0) != 0)
                return false;
        for (const Job &j : jobs)
            for (const auto &job : q)
                for (const auto &r : job["recipients"])
                    if (std::find(j.rcpts.begin(), j.rcpts.end(), r.value("address", "")) !=
                            j.rcpts.end() &&
                        r.value("attempts", 0) == 0 && r.value("state", "") == "pending")
                        return false;
        return true;
    };
    ASSERT_TRUE(wait_until(first_runs, 30 * slow_factor())) << srv.name << "\n"
                                                            << tv.queue().dump(1) << "\n"
                                                            << tv.run_tail();
    ASSERT_EQ(tv.command({"pause"}).status, 0);
    std::map<int, long long> st = tv.stats();
    std::map<std::string, std::string> want = {
        {"ok1", "delivered"}, {"ok2", "delivered"}, {"t450", "pending"}, {"r550a", "failed"},
        {"r550b", "failed"},  {"a421", "pending"},  {"d421", "pending"}, {"b421", "pending"},
        {"e1", "pending"},    {"e2", "pending"}};
    for (const auto &[name, state] : want) {
        nlohmann::json r = tv.recipient(name + d);
        /* a job whose recipients are all final has left the queue */
        std::string seen = r.is_object() && r.contains("state") ? r.value("state", "") : "gone";
        EXPECT_EQ(seen, state) << srv.name << ": " << name << " after the first run";
    }
    if (data_refusal) {
        EXPECT_TRUE(tv.recipient("x1" + d).empty()) << srv.name << ": DATA 554 left x1 pending";
    }
    EXPECT_NE(tv.recipient("t450" + d).value("last_diagnostic", "").find("450 4.2.0"),
              std::string::npos)
        << srv.name << ": the 450 recipient's note";
    /* what arrived in the first run: the RCPT job's accepted recipients only */
    std::vector<Arrival> got = peers().arrivals_for(srv.tls_peer, {"ok1" + d});
    ASSERT_EQ(got.size(), 1u) << srv.name;
    EXPECT_EQ(sorted(got[0].rcpts), sorted({"ok1" + d, "ok2" + d})) << srv.name;
    EXPECT_EQ(check_transfer(jobs[0].msg, got[0].data), "") << srv.name;
    for (const char *none : {"a421", "e1", "x1"})
        EXPECT_TRUE(peers().arrivals_for(srv.tls_peer, {none + d}).empty())
            << srv.name << ": " << none << " arrived in the first run";
    EXPECT_EQ(st[STAT_RCPT_5XX], 2) << srv.name << ": RCPT replies of the 5 class";
    EXPECT_EQ(st[STAT_RCPT_42X], 1) << srv.name << ": RCPT replies beginning 42";
    EXPECT_EQ(st[STAT_RCPT_4XX], 1) << srv.name << ": other RCPT replies of the 4 class";
    /* the 421 to RCPT; the 452 after the data is the server putting the message off */
    EXPECT_EQ(st[STAT_TCP_ERRORS], 1)
        << srv.name << ": transactions ending on the network-error path";
    EXPECT_EQ(st[STAT_DATA_ERRORS], data_refusal ? 1 : 0) << srv.name << ": refused DATA";

    /* the server takes everything now; the retries go out on a later poll */
    ASSERT_TRUE(peers().set_rules(srv.tls_peer, nlohmann::json::object()));
    ASSERT_EQ(tv.command({"resume"}).status, 0);
    auto all_in = [&] {
        for (const char *r : {"t450", "a421", "d421", "b421", "e1", "e2"})
            if (peers().arrivals_for(srv.tls_peer, {r + d}).empty())
                return false;
        return !reports_to(srv.tls_peer, jobs[0].sender).empty() &&
               (!data_refusal || !reports_to(srv.tls_peer, "data554" + d).empty());
    };
    EXPECT_TRUE(wait_until(all_in, (3 * retry + 30) * slow_factor()))
        << srv.name << ": the retried recipients or the reports did not arrive\n"
        << tv.queue().dump(1) << "\n"
        << tv.run_tail();
    EXPECT_TRUE(wait_until([&] { return tv.queue_empty(); }, 30 * slow_factor()))
        << srv.name << "\n"
        << tv.queue().dump(1) << "\n"
        << tv.run_tail();

    std::vector<std::pair<std::vector<std::string>, std::string>> later = {
        {{"t450" + d}, "the 450 recipient"},
        {{"a421" + d, "d421" + d, "b421" + d}, "the 421 job"},
        {{"e1" + d, "e2" + d}, "the 452 job"}};
    for (const auto &[rcpts, what] : later) {
        std::vector<Arrival> a = peers().arrivals_for(srv.tls_peer, rcpts);
        ASSERT_EQ(a.size(), 1u) << srv.name << ": " << what << ": transactions";
        EXPECT_EQ(sorted(a[0].rcpts), sorted(rcpts)) << srv.name << ": " << what;
    }
    /* one report per job, naming exactly the refused recipients */
    struct Report {
        std::string to;
        std::vector<std::string> failed, not_named;
    };
    std::vector<Report> reports = {
        {jobs[0].sender, {"r550a" + d, "r550b" + d}, {"ok1" + d, "t450" + d}}};
    if (data_refusal)
        reports.push_back({"data554" + d, {"x1" + d, "x2" + d}, {}});
    for (const Report &rep : reports) {
        std::vector<Arrival> r = reports_to(srv.tls_peer, rep.to);
        ASSERT_EQ(r.size(), 1u) << srv.name << ": reports to " << rep.to;
        for (const std::string &f : rep.failed)
            EXPECT_NE(r[0].data.find("Final-Recipient: rfc822; " + f), std::string::npos)
                << srv.name << ": the report to " << rep.to << " does not name " << f;
        for (const std::string &f : rep.not_named)
            EXPECT_EQ(r[0].data.find("Final-Recipient: rfc822; " + f), std::string::npos)
                << srv.name << ": the report to " << rep.to << " names " << f;
        EXPECT_NE(r[0].data.find("Action: failed"), std::string::npos) << srv.name;
    }
    E2E_FINISH(tv);
}

/* A sender asks for a transcript: the message goes to two servers over two
 * connections, and the transcript message reaches the requester holding both
 * dialogues, while the delivered copies lack the request header. */
TEST_P(Failures, TranscriptRequest)
{
    E2E_REQUIRE_PEERS();
    const Server &srv = server(GetParam());
    Tolvane tv(std::string("transcript-") + srv.tag);
    ASSERT_EQ(tv.start(), "");
    std::string requester = "ts-req@" + srv.domain();
    std::string a = "tsa@" + srv.domain(), b = "tsb@" + srv.plain_domain();
    std::string msg = "X-Transcript-To: Requester <" + requester + ">\n" +
                      message(requester, a + ", " + b, "transcript-wanted", "Record this.\n");
    ASSERT_EQ(tv.submit(requester, {a, b}, msg), "");
    auto arrived = [&] {
        return !peers().arrivals_for(srv.tls_peer, {requester}).empty() &&
               !peers().arrivals_for(srv.tls_peer, {a}).empty() &&
               !peers().arrivals_for(srv.plain_peer, {b}).empty();
    };
    EXPECT_TRUE(wait_until(arrived, 40 * slow_factor())) << srv.name << "\n"
                                                         << tv.queue().dump(1) << "\n"
                                                         << tv.run_tail();
    for (const auto &[peer, rcpt] :
         {std::pair<std::string, std::string>{srv.tls_peer, a}, {srv.plain_peer, b}}) {
        std::vector<Arrival> got = peers().arrivals_for(peer, {rcpt});
        ASSERT_EQ(got.size(), 1u) << srv.name << ", " << rcpt;
        EXPECT_EQ(check_transfer(msg, got[0].data), "") << srv.name << ", " << rcpt;
    }
    std::vector<Arrival> ts = peers().arrivals_for(srv.tls_peer, {requester});
    ASSERT_EQ(ts.size(), 1u) << srv.name << ": transcript messages";
    const std::string &t = ts[0].data;
    EXPECT_NE(t.find("Subject: TS: transcript-wanted"), std::string::npos) << srv.name;
    for (const std::string &want :
         {std::string(">> RCPT TO:<") + a + ">", std::string(">> RCPT TO:<") + b + ">",
          std::string(">> MAIL FROM:<") + requester + ">", std::string(">> DATA"),
          std::string("Established connection to ") + srv.tls_addr,
          std::string("Established connection to ") + srv.plain_addr})
        EXPECT_NE(t.find(want), std::string::npos)
            << srv.name << ": the transcript lacks '" << want << "'";
    EXPECT_TRUE(wait_until([&] { return tv.queue_empty(); }, 20 * slow_factor())) << srv.name;
    E2E_FINISH(tv);
}

INSTANTIATE_TEST_SUITE_P(Servers, Failures,
                         testing::Values(Kind::postfix, Kind::aiosmtpd, Kind::node), server_name);

/* Every exchanger refuses connections: the recipient is retried, one error per
 * server is counted, the job's "incomplete or failed" line is written, and the
 * later polls try again. */
TEST(NoServer, EveryServerDown)
{
    E2E_REQUIRE_PEERS();
    Tolvane tv("all-down");
    ASSERT_EQ(tv.start(), "");
    std::string rcpt = "nobody@alldown.test";
    ASSERT_EQ(tv.submit("down-sender@py.test", {rcpt},
                        message("down-sender@py.test", rcpt, "all-down", "Nowhere to go.\n")),
              "");
    EXPECT_TRUE(wait_until([&] { return tv.recipient(rcpt).value("attempts", 0) >= 1; },
                           30 * slow_factor()));
    nlohmann::json r = tv.recipient(rcpt);
    EXPECT_EQ(r.value("state", ""), "pending");
    EXPECT_NE(r.value("last_diagnostic", "").find("Error connecting to"), std::string::npos)
        << r.dump();
    /* the next polls try again (the retry wait is 2 s) */
    EXPECT_TRUE(wait_until([&] { return tv.recipient(rcpt).value("attempts", 0) >= 2; },
                           30 * slow_factor()));
    E2E_FINISH(tv);
    /* stopped: each run counted one error for the primary and one for the alternate */
    r = tv.recipient(rcpt);
    EXPECT_EQ(r.value("state", ""), "pending");
    std::map<int, long long> st = tv.stats();
    EXPECT_GE(st[STAT_PRIMARY_CONNECT_ERRORS], 2);
    EXPECT_EQ(st[STAT_PRIMARY_CONNECT_ERRORS], r.value("attempts", 0))
        << "errors connecting to the primary";
    EXPECT_EQ(st[STAT_SECONDARY_CONNECT_ERRORS], r.value("attempts", 0))
        << "errors connecting to the alternate";
    std::string log = tv.general_log();
    size_t lines = 0;
    for (size_t at = log.find(" incomplete or failed."); at != std::string::npos;
         at = log.find(" incomplete or failed.", at + 1))
        lines++;
    EXPECT_EQ((long long)lines, st[STAT_PRIMARY_CONNECT_ERRORS])
        << "'incomplete or failed' lines, one per run";
}

} // namespace
