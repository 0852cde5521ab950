/*
 * tls_test.cpp - STARTTLS end to end: SSLMODE 0, 1 and 2 with access-list
 * entries for the domain and for the server (permit, never, always, forbid)
 * against the three servers with and without STARTTLS, checking that TLS is
 * used exactly when the policy says, that a required TLS the server does not
 * offer ends in a retry with the note, and the statistics 4014 to 4018; and a
 * server that offers STARTTLS and breaks the handshake, which the failed-server
 * memory then passes over for the next job and on the retry.
 */
#include <gtest/gtest.h>

#include "core/statistics.h"
#include "tests/e2e/e2e_harness.h"
#include "tests/support/process_helpers.h"

using namespace e2e;

namespace {

const bool g_registered = (use_peers("tls", 29125, 29153, true), true);

enum : unsigned { FORBID = 1, NEVER = 2, ALWAYS = 4, PERMIT = 8 };
enum class Outcome { delivered, retry, failed };

/* One access-list situation: the entries and whether the server offers STARTTLS. */
struct Variant {
    const char *name;
    bool offered;          /* deliver to the instance with STARTTLS */
    unsigned domain_flags; /* entry for the recipient domain, 0 for none */
    unsigned server_flags; /* entry for the server's address, 0 for none */
};

const Variant VARIANTS[] = {
    {"no-entry", true, 0, 0},
    {"domain-permit", true, PERMIT, 0},
    {"domain-never", true, NEVER | PERMIT, 0},
    {"domain-always", true, ALWAYS | PERMIT, 0},
    {"domain-forbid", true, FORBID | PERMIT, 0},
    {"server-permit", true, 0, PERMIT},
    {"server-never", true, 0, NEVER | PERMIT},
    {"server-always", true, 0, ALWAYS | PERMIT},
    {"server-forbid", true, 0, FORBID | PERMIT},
    {"domain-always-server-never", true, ALWAYS | PERMIT, NEVER | PERMIT},
    {"not-offered-no-entry", false, 0, 0},
    {"not-offered-domain-always", false, ALWAYS | PERMIT, 0},
};

/* What the policy makes of a variant. */
struct Expected {
    Outcome outcome = Outcome::delivered;
    bool tls = false;
    std::map<int, long long> counted; /* 4014 to 4018 */
};

Expected expected(int mode, const Variant &v)
{
    Expected e;
    for (int id = 4014; id <= 4018; id++)
        e.counted[id] = 0;
    unsigned d = v.domain_flags, s = v.server_flags, both = d | s;
    if (d & FORBID) {
        e.outcome = Outcome::failed;
        e.counted[4014] = 1;
        return e;
    }
    if (s & FORBID) {
        e.outcome = Outcome::retry;
        e.counted[4014] = 1;
        return e;
    }
    bool ssl = (mode & 3) != 0;
    if (ssl && v.offered) {
        bool use = (mode & 1) ? !(both & NEVER) && (both & (ALWAYS | PERMIT)) : !(both & NEVER);
        e.tls = use;
        e.counted[use ? 4018 : 4016] = 1;
    }
    if (ssl && (both & ALWAYS) && !e.tls) {
        e.outcome = Outcome::retry;
        e.counted[4015] = 1;
    }
    return e;
}

const char *outcome_name(Outcome o)
{
    return o == Outcome::delivered ? "delivered" : o == Outcome::retry ? "retry" : "failed";
}

struct ModeParam {
    Kind kind;
    int mode;
};

class StartTls : public testing::TestWithParam<ModeParam> {};

std::string mode_name(const testing::TestParamInfo<ModeParam> &info)
{
    std::string n = server(info.param.kind).tag;
    return n + "_sslmode" + std::to_string(info.param.mode);
}

/* Every access-list variant in turn on one installation with the SSLMODE of
 * the parameter; the list is replaced through the module's Config.acl. */
TEST_P(StartTls, PolicyTable)
{
    E2E_REQUIRE_PEERS();
    const Server &srv = server(GetParam().kind);
    const int mode = GetParam().mode;
    Tolvane tv(std::string("tls-") + srv.tag + "-mode" + std::to_string(mode));
    tv.set("TolvaneE", "SSLMODE", std::to_string(mode));
    tv.set("TolvaneE", "MAXTHREADS", "1");
    tv.set("Host", "RETRY_SCHEDULE", "1h"); /* retries would count again */
    ASSERT_EQ(tv.start(), "");
    for (const Variant &v : VARIANTS) {
        std::string where =
            std::string(srv.name) + ", SSLMODE " + std::to_string(mode) + ", " + v.name;
        std::string domain = v.offered ? srv.domain() : srv.plain_domain();
        std::string addr = v.offered ? srv.tls_addr : srv.plain_addr;
        std::string peer = v.offered ? srv.tls_peer : srv.plain_peer;
        std::vector<std::string> acl;
        if (v.domain_flags)
            acl.push_back(domain + "," + std::to_string(v.domain_flags) + ",e2e domain entry");
        if (v.server_flags)
            acl.push_back(addr + "," + std::to_string(v.server_flags));
        std::string acl_file = tv.base() + "/acl-" + v.name + ".txt";
        std::string text;
        for (const std::string &e : acl)
            text += e + "\r\n";
        ASSERT_TRUE(write_text(acl_file, text + tvtest::kLoopbackExchangers));
        ASSERT_EQ(tv.command({"config", "set", "acl", acl_file}).status, 0) << where;

        Expected want = expected(mode, v);
        std::map<int, long long> before = tv.stats();
        int connections = peers().connections(peer);
        std::string rcpt =
            std::string("tls-m") + std::to_string(mode) + "-" + v.name + "@" + domain;
        ASSERT_EQ(tv.submit("", {rcpt}, message("<>", rcpt, v.name, "STARTTLS policy.\n")), "");
        tv.poll();
        auto settled = [&] {
            nlohmann::json q = tv.queue();
            for (const auto &job : q)
                if (job.value("delivering_pid", 0) != 0)
                    return false;
            for (const auto &job : q)
                for (const auto &r : job["recipients"])
                    if (r.value("address", "") == rcpt)
                        return r.value("attempts", 0) > 0;
            return true; /* the job left the queue */
        };
        ASSERT_TRUE(wait_until(settled, 30 * slow_factor())) << where << ": no outcome";
        std::vector<Arrival> got;
        if (want.outcome == Outcome::delivered)
            wait_until([&] { return !peers().arrivals_for(peer, {rcpt}).empty(); },
                       20 * slow_factor());
        got = peers().arrivals_for(peer, {rcpt});
        nlohmann::json r = tv.recipient(rcpt);
        Outcome seen = !got.empty()                                         ? Outcome::delivered
                       : r.is_object() && r.value("state", "") == "pending" ? Outcome::retry
                                                                            : Outcome::failed;
        EXPECT_STREQ(outcome_name(seen), outcome_name(want.outcome))
            << where << "\nrecipient: " << r.dump() << "\nthe host's last lines:\n"
            << tv.run_tail();
        if (!got.empty()) {
            EXPECT_EQ(got.size(), 1u) << where;
            EXPECT_EQ(got[0].tls, want.tls)
                << where << ": TLS " << (got[0].tls ? "used" : "not used");
        }
        if (want.counted[4015] == 1) {
            EXPECT_EQ(r.value("last_diagnostic", ""),
                      "System policy requires a secure connection, but none is available.")
                << where;
        }
        if (((v.domain_flags | v.server_flags) & FORBID) != 0) {
            EXPECT_EQ(peers().connections(peer), connections)
                << where << ": a forbidden site was contacted";
        }
        std::map<int, long long> after = tv.stats();
        for (int id = 4014; id <= 4018; id++)
            EXPECT_EQ(after[id] - before[id], want.counted[id]) << where << ": statistic " << id;
    }
    EXPECT_NE(tv.general_log().find("Processing of job"), std::string::npos)
        << srv.name << ": no 'incomplete or failed' line for the refused groups";
    E2E_FINISH(tv);
}

std::vector<ModeParam> mode_params()
{
    std::vector<ModeParam> out;
    for (const Server &s : servers())
        for (int mode = 0; mode <= 2; mode++)
            out.push_back({s.kind, mode});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Servers, StartTls, testing::ValuesIn(mode_params()), mode_name);

class BrokenTls : public testing::TestWithParam<Kind> {};

std::string server_name(const testing::TestParamInfo<Kind> &info)
{
    return server(info.param).tag;
}

/* The better exchanger offers STARTTLS and breaks the handshake: the first job
 * finds that out, marks it and delivers through the backup with TLS in the
 * same attempt; the next job passes over the marked server at once. The broken
 * server is contacted exactly once. */
TEST_P(BrokenTls, FailedServerMemory)
{
    E2E_REQUIRE_PEERS();
    const Server &srv = server(GetParam());
    Tolvane tv(std::string("broken-tls-") + srv.tag);
    tv.set("TolvaneE", "SSLMODE", "2");
    tv.set("TolvaneE", "MAXTHREADS", "1");
    tv.set("TolvaneE", "POLL", "30"); /* the test forces the polls */
    ASSERT_EQ(tv.start(), "");
    int broken_before = peers().connections("broken");
    std::string domain = std::string("tlsbroken-") + srv.tag + ".test";
    std::string first = "first@" + domain, second = "second@" + domain;
    std::string sender = "tls-sender@" + srv.domain();
    ASSERT_EQ(tv.submit(sender, {first}, message(sender, first, "broken-1", "One.\n")), "");
    tv.poll();
    EXPECT_TRUE(wait_until([&] { return !peers().arrivals_for(srv.tls_peer, {first}).empty(); },
                           30 * slow_factor()))
        << srv.name << ": the first job did not fail over to the backup";
    EXPECT_EQ(peers().connections("broken") - broken_before, 1) << srv.name;
    EXPECT_EQ(tv.stats()[4017], 1) << srv.name << ": SSL negotiation failures";

    ASSERT_EQ(tv.submit(sender, {second}, message(sender, second, "broken-2", "Two.\n")), "");
    tv.poll();
    EXPECT_TRUE(wait_until([&] { return !peers().arrivals_for(srv.tls_peer, {second}).empty(); },
                           30 * slow_factor()))
        << srv.name << ": the next job was not delivered through the backup";
    for (const std::string &r : {first, second}) {
        std::vector<Arrival> got = peers().arrivals_for(srv.tls_peer, {r});
        ASSERT_EQ(got.size(), 1u) << srv.name << ", " << r;
        EXPECT_TRUE(got[0].tls) << srv.name << ", " << r << ": the backup offers STARTTLS";
    }
    EXPECT_EQ(peers().connections("broken") - broken_before, 1)
        << srv.name << ": the marked server was contacted again";
    std::map<int, long long> st = tv.stats();
    EXPECT_EQ(st[STAT_SSL_NEGOTIATION_FAILURES], 1) << srv.name;
    EXPECT_EQ(st[STAT_SSL_SUCCESSFUL], 2) << srv.name;
    std::string log = tv.general_log();
    EXPECT_NE(
        log.find(std::string("Auto-failing primary server '") + BROKEN_ADDR + "' - marked as bad."),
        std::string::npos)
        << srv.name << ": no auto-failing line in the general log";
    EXPECT_TRUE(wait_until([&] { return tv.queue_empty(); }, 20 * slow_factor()));
    E2E_FINISH(tv);
}

INSTANTIATE_TEST_SUITE_P(Servers, BrokenTls,
                         testing::Values(Kind::postfix, Kind::aiosmtpd, Kind::node), server_name);

} // namespace
