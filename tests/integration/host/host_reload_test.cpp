/*
 * host_reload_test.cpp - `tolvane reload` and SIGHUP in a running host: a
 * [Host] key that may change live (DEST_CONCURRENCY) is in force at once, seen
 * in `queue shape`, and a module key through its variable (POLL, seen in
 * `config get`); keys read only at the start ([Host] LISTEN_MAX_CONNECTIONS,
 * the module's DNS_TIMEOUT) are reported as waiting for a restart; a file the
 * host refuses changes nothing and exits 78; SIGHUP reloads as the command
 * does, the changed access list too. No peers: the module is paused and the one message stays queued.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "host_harness.h"

namespace {

/* shape_limit - the limit `queue shape` shows for a domain; -1 without a row. */
int shape_limit(const std::string &base, const std::string &domain)
{
    std::string out = tolvane({"queue", "--base", base, "shape"}).out;
    std::smatch m;
    std::regex row("(^|\n)" + domain + " .* ([0-9]+)(\n|$)");
    return std::regex_search(out, m, row) ? std::stoi(m[2]) : -1;
}

std::string poll_value(const std::string &base)
{
    return tolvane({"config", "--base", base, "get", "poll"}).out;
}

TEST(HostReload, LiveSettingsChangeInTheRunningHostAndTheRestAreNamed)
{
    std::string work = make_work_dir("reload");
    std::string base = work + "/base";
    ASSERT_EQ(tolvane({"init", "--base", base, "--myname", "mail.tolvane.test"}).status, 0);
    std::string ini = base + "/TOLVANE.INI";
    set_ini_value(ini, "Host", "SHUTDOWN_WAIT", "2s");
    pid_t run = spawn({tolvane_path(), "run", "--base", base}, work + "/run.log");
    ASSERT_TRUE(wait_until([&] { return tolvane({"poll", "--base", base}).status == 0; }, 15000));
    ASSERT_EQ(tolvane({"pause", "--base", base}).status, 0);
    std::string m = "From: <a@origin.test>\nTo: <r@slow.test>\nSubject: hold\n\nHi.\n";
    ASSERT_EQ(tolvane({"submit", "--base", base, "-f", "a@origin.test", "r@slow.test"}, m).status,
              0);
    EXPECT_EQ(shape_limit(base, "slow.test"), 20);
    EXPECT_EQ(poll_value(base), "30\n");

    set_ini_value(ini, "Host", "DEST_CONCURRENCY", "3");
    set_ini_value(ini, "Host", "LISTEN_MAX_CONNECTIONS", "7");
    set_ini_value(ini, "TolvaneE", "POLL", "45");
    set_ini_value(ini, "TolvaneE", "DNS_TIMEOUT", "9");
    CommandResult r = tolvane({"reload", "--base", base});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char *line :
         {"in force: [Host] DEST_CONCURRENCY: 3\n", "in force: [TolvaneE] POLL: 45\n",
          "waits for a restart: [Host] LISTEN_MAX_CONNECTIONS: 7: needs a restart\n",
          "waits for a restart: [TolvaneE] DNS_TIMEOUT: 9: needs a restart\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "in:\n" << r.out;
    EXPECT_EQ(shape_limit(base, "slow.test"), 3);
    EXPECT_EQ(poll_value(base), "45\n");

    set_ini_value(ini, "Host", "HOP_LIMIT", "0");
    set_ini_value(ini, "TolvaneE", "POLL", "40");
    r = tolvane({"reload", "--base", base});
    EXPECT_EQ(r.status, 78);
    EXPECT_NE(r.err.find("HOP_LIMIT"), std::string::npos) << r.err;

    set_ini_value(ini, "Host", "HOP_LIMIT", "50");
    set_ini_value(ini, "TolvaneE", "POLL", "50");
    write_text(base + "/TOLVANEE.ACL", "*.blocked.test,1,never\n127.0.0.*,0\n");
    kill(run, SIGHUP);
    EXPECT_TRUE(wait_until([&] { return poll_value(base) == "50\n"; }, 10000));
    EXPECT_EQ(tolvane({"reload", "--base", base}).out, "nothing changed\n");

    EXPECT_EQ(stop(run, SIGTERM), 0);
    std::string log = read_text(base + "/logs/tolvane.log");
    EXPECT_NE(log.find("HOP_LIMIT is a number from 1 to 1000; nothing changed"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("POLL: 40"), std::string::npos) << log; /* the refused file's */
    EXPECT_NE(log.find("reload: [TolvaneE] POLL: 50: in force"), std::string::npos) << log;
    EXPECT_NE(log.find("reload: TOLVANEE.ACL loaded again: in force"), std::string::npos) << log;
    if (!::testing::Test::HasFailure())
        remove_tree(work);
}

} // namespace
