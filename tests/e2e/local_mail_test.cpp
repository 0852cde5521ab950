/*
 * local_mail_test.cpp - mail for this machine, end to end: cron's own
 * sendmail line to root lands in root's mailbox of the installation's spool
 * and reads back with mail -f (bsd-mailx); an alias added to the aliases file
 * sends the next one to a remote server as well, and the mail log's line of
 * each copy an alias sent on names the address it came to (orig_to=); mailx
 * and sendmail -t with a
 * bare Cc; an address that is no address fails alone; :include:, a loop of
 * aliases, a refused pipe, an unknown user and a message past the hop limit
 * each come back to the sender as a report in the mailbox; postmaster is
 * taken at the listener. A mail loop through the listener stops: hidden behind a
 * forwarder, at the hop limit; seen directly, at once as "loops back to
 * myself"; both with a report to the sender.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

#include <string>

#include "tests/e2e/e2e_harness.h"
#include "tests/support/process_helpers.h"

using namespace e2e;

namespace {

const bool g_registered = (use_peers("local", 29725, 29753, false), true);

const int LISTEN_PORT = 29726;
const int LOOP_LISTEN_PORT = 29727;
const char *const LOOP_ADDRESS = "127.0.0.9"; /* the exchanger of loop.test */
const char *const DOMAIN = "pyplain.test";    /* aiosmtpd */
const char *const PEER = "pyplain";

RunResult run_shell(const std::string &line, const std::string &input = "")
{
    return run_program({"/bin/sh", "-c", line}, input, 120);
}

std::vector<Arrival> arrived(const std::string &rcpt, size_t count = 1)
{
    std::vector<Arrival> got;
    wait_until(
        [&] {
            got = peers().arrivals_for(PEER, {rcpt});
            return got.size() >= count;
        },
        30 * slow_factor());
    return got;
}

/* mailbox_holds - the mailbox file, once it holds text (waited for). */
std::string mailbox_holds(const std::string &file, const std::string &text)
{
    std::string box;
    wait_until(
        [&] {
            box = read_text(file);
            return box.find(text) != std::string::npos;
        },
        30 * slow_factor());
    return box;
}

/* count_of - how often needle stands in text. */
size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

} // namespace

TEST(LocalMail, CronMailsAliasesReportsAndPostmasterReachTheirMailboxes)
{
    E2E_REQUIRE_PEERS();
    if (geteuid() != 0)
        GTEST_SKIP() << "mailboxes are given to their users: root only";
    Tolvane tv("local mail");
    const std::string base = tv.base();
    const std::string origin = CLIENT_NAME;
    tv.set("Host", "MYORIGIN", origin);
    tv.set("Host", "LISTEN", "127.0.0.1:" + std::to_string(LISTEN_PORT));
    tv.set("TolvaneE", "POLL", "30"); /* only the prompt poll delivers soon */
    const std::string spool = base + "/mail", aliases = base + "/aliases";
    const std::string root_box = spool + "/root";
    ASSERT_EQ(tv.start(), "");
    ASSERT_TRUE(tvtest::wait_for_port("127.0.0.1", LISTEN_PORT, 10 * slow_factor()));
    const std::string bin = base + "/bin";
    mkdir(bin.c_str(), 0755);
    for (const char *name : {"sendmail", "newaliases"})
        ASSERT_EQ(symlink((tvtest::bin_dir() + "/tolvane").c_str(), (bin + "/" + name).c_str()), 0);
    const std::string sendmail = "TOLVANE_BASE=" + base + " " + bin + "/sendmail ";
    const std::string d = DOMAIN;

    /* cron's report to root: into root's mailbox, readable by mail -f */
    const std::string cron = sendmail + "-FCronDaemon -i -B8BITMIME -oem root";
    RunResult r = run_shell(cron, "Subject: Cron <root@vm> run-parts\n\ncron output one\n");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string box = mailbox_holds(root_box, "cron output one");
    ASSERT_NE(box.find("cron output one"), std::string::npos) << tv.run_tail();
    EXPECT_EQ(box.find("From root@" + origin + " "), 0u) << box;
    EXPECT_NE(box.find("\nFrom: CronDaemon <root@" + origin + ">\n"), std::string::npos) << box;
    RunResult read = run_program({"/bin/sh", "-c", "HOME=" + base + " mail -N -f " + root_box},
                                 "from *\np 1\nx\n", 30);
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_NE(read.out.find("1 message"), std::string::npos) << read.out;
    EXPECT_NE(read.out.find("cron output one"), std::string::npos) << read.out;

    /* an alias written now counts at once: the next report goes elsewhere too */
    ASSERT_TRUE(write_text(aliases, "# the aliases of the test\n"
                                    "root: admin@" +
                                        d +
                                        ", \\root\n"
                                        "team: :include:" +
                                        base +
                                        "/team\n"
                                        "loop1: loop2\nloop2: loop1\n"
                                        "piped: \"|/bin/cat >>" +
                                        base + "/piped\"\n"));
    ASSERT_TRUE(write_text(base + "/team", "# the team\n\\root\nmate@" + d + "\n"));
    r = run_shell(cron, "Subject: Cron two\n\ncron output two\n");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Arrival> admin = arrived("admin@" + d);
    ASSERT_EQ(admin.size(), 1u) << tv.run_tail();
    EXPECT_NE(admin[0].data.find("cron output two"), std::string::npos);
    EXPECT_EQ(admin[0].mail_from, "root@" + origin);
    EXPECT_NE(mailbox_holds(root_box, "cron output two").find("cron output two"),
              std::string::npos);
    RunResult check = run_shell("TOLVANE_BASE=" + base + " " + bin + "/newaliases");
    EXPECT_EQ(check.status, 65) << check.out << check.err; /* the loop and the pipe */
    EXPECT_NE(check.err.find("loop1 -> loop2 -> loop1"), std::string::npos) << check.err;
    EXPECT_NE(check.err.find("'\"|/bin/cat"), std::string::npos) << check.err;
    EXPECT_NE(check.out.find("5 aliases, 3 problems"), std::string::npos) << check.out;

    /* mailx and sendmail -t with a bare Cc; a bad address fails alone */
    ASSERT_TRUE(write_text(base + "/.mailrc", "set sendmail=" + bin + "/sendmail\n"));
    r = run_shell("HOME=" + base + " TOLVANE_BASE=" + base + " mail -s 'from mailx' -c root s1@" +
                      d,
                  "hi from mailx\n");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Arrival> s1 = arrived("s1@" + d);
    ASSERT_EQ(s1.size(), 1u) << tv.run_tail();
    EXPECT_NE(s1[0].data.find("\r\nCc: root@" + origin + "\r\n"), std::string::npos) << s1[0].data;
    EXPECT_NE(mailbox_holds(root_box, "hi from mailx").find("hi from mailx"), std::string::npos);
    r = run_shell(sendmail + "-t -i",
                  "To: s2@" + d + ", bob@\nCc: team\nSubject: from -t\n\nhi from -t\n");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Arrival> s2 = arrived("s2@" + d);
    ASSERT_EQ(s2.size(), 1u) << tv.run_tail();
    EXPECT_NE(s2[0].data.find("\r\nCc: team@" + origin + "\r\n"), std::string::npos) << s2[0].data;
    EXPECT_EQ(arrived("mate@" + d).size(), 1u);
    box = mailbox_holds(root_box, "hi from -t");
    EXPECT_NE(box.find("hi from -t"), std::string::npos) << tv.run_tail();
    /* the copies that aliases sent on (root's, and team's through :include:)
     * are logged with the address they came to */
    for (const std::string &copy : {"to=<admin@" + d + ">, orig_to=<root@" + origin + ">, ",
                                    "to=<mate@" + d + ">, orig_to=<team@" + origin + ">, "}) {
        auto logged = [&] {
            std::string log = tv.host_log();
            size_t at = log.find(copy);
            return at != std::string::npos &&
                   log.substr(at, log.find('\n', at) - at).find(", status=sent (") !=
                       std::string::npos;
        };
        EXPECT_TRUE(e2e::wait_until(logged, 10 * slow_factor())) << copy << "\n" << tv.host_log();
    }

    /* failures come back to the sender (root, so root's mailbox): the bad
     * address, an unknown user, a loop, a refused pipe, too many hops */
    std::string hops;
    for (int i = 0; i < 51; i++)
        hops += "Received: from hop" + std::to_string(i) + ".test by x.test; Sun, 3 Jan 2027\n";
    ASSERT_EQ(run_shell(sendmail + "nosuchuser-tv", "Subject: unknown\n\nx\n").status, 0);
    ASSERT_EQ(run_shell(sendmail + "loop1", "Subject: loop\n\nx\n").status, 0);
    ASSERT_EQ(run_shell(sendmail + "piped", "Subject: piped\n\nx\n").status, 0);
    ASSERT_EQ(run_shell(sendmail + "-i s3@" + d, hops + "Subject: hops\n\nx\n").status, 0);
    for (const char *status : {"5.1.3", "5.1.1", "5.4.6 alias loop", "5.7.1", "5.4.6 too many"})
        EXPECT_NE(mailbox_holds(root_box, status).find(status), std::string::npos) << status << "\n"
                                                                                   << tv.run_tail();
    box = read_text(root_box);
    EXPECT_EQ(count_of(box, "\nFrom MAILER-DAEMON "), 5u) << box;
    EXPECT_EQ(access((base + "/piped").c_str(), F_OK), -1); /* nothing was run */
    EXPECT_TRUE(peers().arrivals_for(PEER, {"s3@" + d}).empty());
    EXPECT_NE(tv.host_log().find("alias entry '\"|/bin/cat >>"), std::string::npos)
        << tv.host_log();

    /* postmaster at the listener, in any case, is root */
    r = run_program({"/usr/bin/swaks", "--server", "127.0.0.1:" + std::to_string(LISTEN_PORT),
                     "--from", "someone@elsewhere.test", "--to", "PostMaster", "--header",
                     "Subject: to the postmaster"},
                    "", 60);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(mailbox_holds(root_box, "to the postmaster").find("to the postmaster"),
              std::string::npos);
    E2E_FINISH(tv);
}

TEST(LocalMail, AMailLoopThroughTheListenerStops)
{
    E2E_REQUIRE_PEERS();
    const int port = peers().smtp_port(); /* SERVER_PORT of every installation */
    const std::string d = DOMAIN;
    {
        /* behind a forwarder the listener looks like another host: the message
         * goes round, one Received field more each time, until HOP_LIMIT */
        Tolvane tv("hop limit");
        tv.set("Host", "LISTEN", "127.0.0.1:" + std::to_string(LOOP_LISTEN_PORT));
        tv.set("Host", "HOP_LIMIT", "4");
        ASSERT_EQ(tv.start(), "");
        tvtest::StartOptions quiet;
        quiet.die_with_parent = true;
        pid_t forwarder = tvtest::start_process(
            {"/usr/bin/python3", tvtest::source_dir() + "/tests/peers/e2e/tcp_forward.py",
             LOOP_ADDRESS, std::to_string(port), "127.0.0.1", std::to_string(LOOP_LISTEN_PORT),
             tv.base() + "/forward.pid"},
            quiet);
        ASSERT_GT(forwarder, 0);
        ASSERT_TRUE(tvtest::wait_for_port(LOOP_ADDRESS, port, 10 * slow_factor()));
        ASSERT_EQ(tv.submit("owner@" + d, {"round@loop.test"},
                            message("owner@" + d, "round@loop.test", "round and round", "x\n")),
                  "");
        std::vector<Arrival> report = arrived("owner@" + d);
        tvtest::stop_process(forwarder, SIGTERM, 5000);
        ASSERT_EQ(report.size(), 1u) << tv.run_tail();
        EXPECT_NE(report[0].data.find("5.4.6"), std::string::npos) << report[0].data;
        EXPECT_NE(report[0].data.find("too many hops"), std::string::npos) << report[0].data;
        EXPECT_NE(tv.host_log().find("more than HOP_LIMIT 4"), std::string::npos);
        E2E_FINISH(tv);
    }
    {
        /* the listener itself at the exchanger's address: no round at all */
        Tolvane tv("loops back");
        tv.set("Host", "LISTEN", std::string(LOOP_ADDRESS) + ":" + std::to_string(port));
        ASSERT_EQ(tv.start(), "");
        ASSERT_EQ(tv.submit("owner2@" + d, {"again@loop.test"},
                            message("owner2@" + d, "again@loop.test", "to myself", "x\n")),
                  "");
        std::vector<Arrival> report = arrived("owner2@" + d);
        ASSERT_EQ(report.size(), 1u) << tv.run_tail();
        EXPECT_NE(report[0].data.find("5.4.6 mail for loop.test loops back to myself"),
                  std::string::npos)
            << report[0].data;
        E2E_FINISH(tv);
    }
}

TEST(LocalMail, AdminAddressTakesAllLocalMailElsewhere)
{
    E2E_REQUIRE_PEERS();
    const std::string d = DOMAIN;
    Tolvane tv("admin address");
    tv.set("Host", "ADMIN_ADDRESS", "owner3@" + d);
    ASSERT_EQ(tv.start(), "");
    ASSERT_EQ(tv.submit("cron@" + d, {"root@localhost", "www-data@" + std::string(CLIENT_NAME)},
                        message("cron@" + d, "root@localhost", "for the admin", "x\n")),
              "");
    std::vector<Arrival> got = arrived("owner3@" + d);
    ASSERT_EQ(got.size(), 1u) << tv.run_tail(); /* one copy for both */
    EXPECT_NE(got[0].data.find("for the admin"), std::string::npos);
    EXPECT_EQ(read_text(tv.base() + "/mail/root"), ""); /* no mailbox written */
    EXPECT_TRUE(wait_until([&] { return tv.queue_empty(); }, 30 * slow_factor()));
    E2E_FINISH(tv);
}
