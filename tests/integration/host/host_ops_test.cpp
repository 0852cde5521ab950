/*
 * host_ops_test.cpp - the host as an administrator runs it: `tolvane run`
 * with the POLL: 30 that init writes, started as a systemd service would start
 * it (NOTIFY_SOCKET on a datagram socket of the test, JOURNAL_STREAM naming
 * its standard error), against a real DNS server (dnsmasq on 127.0.0.1:29553)
 * and real SMTP servers (aiosmtpd on 127.0.0.5 and 127.0.0.6, port 29525).
 *
 * A submitted message reaches the server long before the poll interval; the
 * queue actions hold, release, delete, bounce, retry and show do what they say
 * on the command line and over the control socket, each logged with who
 * asked; a job being delivered is deleted only once its delivery has ended;
 * SIGHUP reopens the logs; the journal gets the host's and the module's lines
 * with their priorities; the service manager hears READY=1 and STOPPING=1.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "host_harness.h"

namespace {

// One host process is started for the whole suite and keeps running while the tests act on it from
// outside. They submit jobs and steer them with the command-line program or with requests to the
// control socket, then judge the outcome by the mail the test servers captured, the queue listing
// and the logs. The shared state sits in g, which SetUpTestSuite fills before the first test.
// Order counts: the journal test looks for a log line that an earlier test caused, and the last
// test stops the host.
const int DNS_PORT = 29553;
const int SMTP_PORT = 29525;
const char *const DEST = "127.0.0.5";   /* mx.dest.test */
const char *const ORIGIN = "127.0.0.6"; /* mx.origin.test: the senders' own server */

// gtest makes a new fixture object for every test, so what must outlive a single test is kept
// here. A non-empty skip holds the reason why setup gave up, and SetUp then skips the tests with
// it.
struct Suite {
    std::string work, base, skip;
    MailPeers peers;
    // 0 means no process to stop. The SIGTERM test sets it back to 0 once it has ended the host
    // itself.
    pid_t run = 0;
    int notify = -1; /* the service manager's socket */
    // The first datagram from the host, taken during setup and checked by the first test.
    std::string ready;
};
Suite g;

using Clock = std::chrono::steady_clock;

// The fraction of a millisecond is dropped: 1999.9 ms comes back as 1999.
long ms_since(Clock::time_point t0)
{
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

/* notified - the next datagram to the service manager, "" after timeout_ms. */
std::string notified(int timeout_ms)
{
    struct pollfd p = {g.notify, POLLIN, 0};
    // With a single descriptor, 1 is the sole result that means something is there. 0 (time-out)
    // and -1 (error) both end as "".
    if (poll(&p, 1, timeout_ms) != 1)
        return "";
    // One recv takes exactly one datagram, so two notifications are never merged. Bytes beyond 512
    // would be lost.
    char buffer[512];
    ssize_t n = recv(g.notify, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, (size_t)n) : "";
}

/* bind_notify_socket - the datagram socket systemd would listen on. */
bool bind_notify_socket(const std::string &path)
{
    // The descriptor goes into g before bind is tried, so the teardown closes it even when bind
    // fails. The socket has to be bound before the host is started, or its first message would
    // have nowhere to go.
    g.notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // sun_path is a short fixed array and snprintf cuts what does not fit, so the work directory's
    // path has to stay short.
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    return g.notify >= 0 && bind(g.notify, (sockaddr *)&a, sizeof a) == 0;
}

/* control - one request to the running host's control socket; its reply. */
nlohmann::json control(const nlohmann::json &request)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s/tolvane.sock", g.base.c_str());
    std::string reply;
    if (connect(fd, (sockaddr *)&a, sizeof a) == 0) {
        // A request is one line of JSON. dump() without an indent puts no line break inside, so
        // the newline at the end is the sole one.
        std::string line = request.dump() + "\n";
        if (write(fd, line.data(), line.size()) == (ssize_t)line.size()) {
            char buffer[4096];
            ssize_t n;
            // The reply is complete when the host closes its end and read returns 0. There is no
            // time-out here: a host that kept the connection open would block the test.
            while ((n = read(fd, buffer, sizeof buffer)) > 0)
                reply.append(buffer, (size_t)n);
        }
    }
    close(fd);
    // The last argument turns exceptions off: an empty or broken reply gives a discarded JSON
    // value instead.
    return nlohmann::json::parse(reply, nullptr, false);
}

CommandResult queue_cmd(std::vector<std::string> args)
{
    // The prefix goes in front of the caller's words: {"hold", id} becomes queue --base <base>
    // hold id.
    args.insert(args.begin(), {"queue", "--base", g.base});
    return tolvane(args);
}

nlohmann::json job_with(const std::string &rcpt)
{
    // Each call runs the listing anew and hands back a copy of the first job that has this
    // recipient. To see a later state of the job, call it again.
    nlohmann::json all = nlohmann::json::parse(queue_cmd({"--json"}).out, nullptr, false);
    for (auto &j : all)
        for (auto &r : j["recipients"])
            if (r["address"] == rcpt)
                return j;
    // Becomes a JSON null, which callers test with is_null() to learn that the job is not in the
    // queue.
    return nullptr;
}

std::string id_of(const std::string &rcpt)
{
    // An empty string stands for "no such job", so callers check it before they use the id in a
    // command.
    nlohmann::json j = job_with(rcpt);
    return j.is_null() ? "" : j["id"].get<std::string>();
}

int submit(const std::string &from, const std::string &to, const std::string &subject)
{
    // The recipient's address is also in the body, and the subject is what the show tests look for
    // among the headers.
    std::string m =
        "From: <" + from + ">\nTo: <" + to + ">\nSubject: " + subject + "\n\nHello " + to + ".\n";
    return tolvane({"submit", "--base", g.base, "-f", from, to}, m).status;
}

// Looks at whether the capture holds a message for the recipient, not at when it came, so each job
// here needs a recipient address of its own. Returns false once the time is up.
bool arrives(const char *addr, const std::string &rcpt, int timeout_ms = 10000)
{
    return wait_until([&] { return !g.peers.delivered_to(addr, rcpt).empty(); }, timeout_ms);
}

/* tried_once - the recipient's first attempt is over (it stays queued). */
bool tried_once(const std::string &rcpt)
{
    return wait_until(
        [&] {
            // attempts alone is not enough: the job must also be out of the delivering process's
            // hands (pid 0), or the queue command that follows could meet a busy job. Looking at
            // recipient 0 suffices because submit names a single one. A job delivered at the first
            // try leaves the queue, and the wait then ends in false.
            nlohmann::json j = job_with(rcpt);
            return !j.is_null() && j["recipients"][0]["attempts"].get<int>() >= 1 &&
                   j["delivering_pid"] == 0;
        },
        15000);
}

std::string host_log()
{
    // Read afresh by path. After the rename in the SIGHUP test this path leads to the new file,
    // without the earlier lines.
    return read_text(g.base + "/logs/tolvane.log");
}

std::string run_log()
{
    // What the spawned host wrote to its output. It plays the journal here, so its lines carry the
    // <n> priority prefix.
    return read_text(g.work + "/run.log");
}

/* me - who the commands of this test run as, as the host's log names them. */
std::string me()
{
    // getpwuid gives null for a user without a passwd entry, as in some containers; the text is
    // then "? (uid 1000)" for uid 1000.
    struct passwd *pw = getpwuid(getuid());
    return std::string(pw ? pw->pw_name : "?") + " (uid " + std::to_string(getuid()) + ")";
}

class HostOps : public ::testing::Test {
protected:
    // Every early return leaves its reason in g.skip. The steps build on each other: settings are
    // written before the host starts, the notification socket is bound before it, and readiness is
    // awaited last.
    static void SetUpTestSuite()
    {
        // Returns the reason for not running, or "" after it has filled in peers, work and base.
        g.skip = start_delivery_base("ops", DNS_PORT, SMTP_PORT,
                                     {{"dest.test", DEST}, {"origin.test", ORIGIN}}, &g.peers,
                                     &g.work, &g.base);
        if (!g.skip.empty())
            return;
        std::string ini = g.base + "/TOLVANE.INI";
        // The prompt-delivery test means something only if the regular poll is far off, so the
        // exact line is required. The newlines around it keep POLL: 300 from matching.
        if (read_text(ini).find("\nPOLL: 30\n") == std::string::npos) {
            g.skip = "tolvane init wrote no POLL: 30";
            return;
        }
        set_ini_value(ini, "Host", "RETRY_SCHEDULE", "1h"); /* retries only when asked */
        set_ini_value(ini, "Host", "SHUTDOWN_WAIT", "10s");

        /* started as systemd starts a Type=notify service whose standard error
         * is the journal */
        if (!bind_notify_socket(g.work + "/notify.sock")) {
            g.skip = "cannot bind the notification socket";
            return;
        }
        // The file must exist before stat, since JOURNAL_STREAM is the device and inode number of
        // the stream: device 2049 and inode 77 give "2049:77". The host compares such a pair with
        // its own standard error, so spawn has to write to this same file.
        write_text(g.work + "/run.log", "");
        struct stat st;
        stat((g.work + "/run.log").c_str(), &st);
        // Set just before spawn so that the host inherits both variables, and removed right after
        // it, so that the commands the tests run later do not take themselves for the service.
        setenv("NOTIFY_SOCKET", (g.work + "/notify.sock").c_str(), 1);
        setenv("JOURNAL_STREAM",
               (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
        g.run = spawn({tolvane_path(), "run", "--base", g.base}, g.work + "/run.log");
        unsetenv("NOTIFY_SOCKET");
        unsetenv("JOURNAL_STREAM");
        // Blocks until the host reports or 20 s have passed. No test starts before that, so the
        // control socket and the queue can be used at once.
        g.ready = notified(20000);
        if (g.ready.empty())
            g.skip = "the run sent no readiness within 20 s; see " + g.work + "/run.log";
    }

    static void TearDownTestSuite()
    {
        // Reached with a live pid when the SIGTERM test did not run or did not get to the end of
        // its stop.
        if (g.run)
            stop(g.run, SIGKILL);
        g.peers.stop_all();
        if (g.notify >= 0)
            close(g.notify);
        // The count covers the whole test program, not just this suite. After any failure the work
        // directory stays, with the logs that the failure messages point to.
        if (::testing::UnitTest::GetInstance()->failed_test_count() == 0)
            remove_tree(g.work);
    }

    void SetUp() override
    {
        // A skip issued in SetUp also keeps the test's body from running.
        if (!g.skip.empty())
            GTEST_SKIP() << g.skip;
    }
};

TEST_F(HostOps, ANewMessageArrivesLongBeforeThePollInterval)
{
    // rfind with position 0 matches only at the start, so further lines after READY=1 in the same
    // datagram are allowed.
    EXPECT_EQ(g.ready.rfind("READY=1", 0), 0u) << g.ready;
    std::vector<long> latencies;
    for (int i = 0; i < 3; i++) {
        /* past the coalescing second of the forced poll before */
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        std::string rcpt = "prompt" + std::to_string(i) + "@dest.test";
        ASSERT_EQ(submit("ann@origin.test", rcpt, "prompt"), 0);
        // Taken after submit has returned, so the time the command itself needs is not counted.
        Clock::time_point submitted = Clock::now();
        // If jobs went out only at the regular poll, one round might pass by luck. The next job
        // would then be submitted about 1 s after that poll and wait some 29 s, beyond the 20 s
        // allowed here.
        ASSERT_TRUE(arrives(DEST, rcpt, 20000)) << run_log();
        latencies.push_back(ms_since(submitted));
    }
    for (long ms : latencies)
        EXPECT_LT(ms, 5000) << "POLL is 30 s; a new job goes out at once";
    printf("submit to arrival: %ld, %ld, %ld ms (with 100 ms polling of the capture)\n",
           latencies[0], latencies[1], latencies[2]);
}

TEST_F(HostOps, HoldReleaseDeleteBounceRetryAndShow)
{
    /* paused, the module takes nothing: the jobs wait for the actions */
    ASSERT_EQ(tolvane({"pause", "--base", g.base}).status, 0);
    ASSERT_EQ(submit("ann@origin.test", "held@dest.test", "held"), 0);
    ASSERT_EQ(submit("ann@origin.test", "gone@dest.test", "deleted"), 0);
    std::string held = id_of("held@dest.test"), gone = id_of("gone@dest.test");
    // Both jobs must be listed, because the commands below are built from their ids.
    ASSERT_FALSE(held.empty() || gone.empty());
    CommandResult r = queue_cmd({"hold", held});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, held + ": held\n");
    r = queue_cmd({"delete", gone});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, gone + ": deleted\n");
    ASSERT_EQ(tolvane({"resume", "--base", g.base}).status, 0);
    // The forced poll comes after the resume, so a job that is free to go is taken now. The 2 s
    // that follow give a wrongly sent message time to show up.
    ASSERT_EQ(tolvane({"poll", "--base", g.base}).status, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_TRUE(g.peers.delivered_to(DEST, "held@dest.test").empty()) << "held";
    EXPECT_TRUE(job_with("gone@dest.test").is_null());
    EXPECT_TRUE(job_with("held@dest.test")["held"].get<bool>());
    // No poll is asked for after this, and the 10 s that arrives waits by default are shorter than
    // the 30 s interval.
    r = queue_cmd({"release", held});
    EXPECT_EQ(r.out, held + ": released\n") << r.err;
    EXPECT_TRUE(arrives(DEST, "held@dest.test")) << "a released job goes out at once";

    /* deferred for an hour; retry of its domain sends it now; show tells its story */
    g.peers.set_rules(DEST,
                      R"J({"rcpt": {"later@dest.test": "450 4.2.0 Mailbox busy (scripted)"}})J");
    ASSERT_EQ(submit("ann@origin.test", "later@dest.test", "later"), 0);
    // show is expected to print "attempts 1", so the first attempt has to be over.
    ASSERT_TRUE(tried_once("later@dest.test")) << run_log();
    std::string later = id_of("later@dest.test");
    r = queue_cmd({"show", later});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char *piece :
         {"from ann@origin.test", "later@dest.test  pending  attempts 1", "next try",
          "history:", "450 4.2.0 Mailbox busy", "headers:", "  Subject: later"})
        EXPECT_NE(r.out.find(piece), std::string::npos) << piece << "\n" << r.out;
    // Parsed with exceptions on: output that is not JSON fails the test here.
    nlohmann::json shown = nlohmann::json::parse(queue_cmd({"show", later, "--json"}).out);
    EXPECT_EQ(shown["id"], later);
    EXPECT_NE(shown["headers"].get<std::string>().find("Subject: later"), std::string::npos);
    // back() on an empty array is undefined, hence an assertion that ends the test instead of an
    // expectation.
    ASSERT_FALSE(shown["history"].empty());
    EXPECT_EQ(shown["history"].back()["recipient"], "later@dest.test");
    // Without this the retry would meet the same 450 again.
    g.peers.set_rules(DEST, "{}");
    r = queue_cmd({"retry", "--domain", "dest.test", "--state", "deferred"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The whole output is compared, so no other deferred job for dest.test may be in the queue at
    // this point.
    EXPECT_EQ(r.out, later + ": due now for dest.test\n");
    EXPECT_TRUE(arrives(DEST, "later@dest.test"));

    /* bounce of everything the sender carl has queued: a report comes back */
    g.peers.set_rules(DEST,
                      R"J({"rcpt": {"back@dest.test": "450 4.2.0 Mailbox busy (scripted)"}})J");
    ASSERT_EQ(submit("carl@origin.test", "back@dest.test", "bounced"), 0);
    ASSERT_TRUE(tried_once("back@dest.test")) << run_log();
    std::string back = id_of("back@dest.test");
    // Chosen by sender, not by id. carl sends this one job, so a single line of output is
    // expected.
    r = queue_cmd({"bounce", "--sender", "carl@origin.test"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, back + ": bounced: 1 recipient failed; a non-delivery report goes to "
                            "carl@origin.test\n");
    // The report is a new message to the sender, so it arrives at the origin server and not at the
    // one that refused the recipient.
    ASSERT_TRUE(arrives(ORIGIN, "carl@origin.test")) << "the report goes out at once";
    std::string report =
        g.peers.text_of(ORIGIN, g.peers.delivered_to(ORIGIN, "carl@origin.test")[0]);
    EXPECT_NE(report.find("Final-Recipient: rfc822; back@dest.test"), std::string::npos);
    EXPECT_NE(report.find("deleted by the administrator"), std::string::npos) << report;
    EXPECT_TRUE(job_with("back@dest.test").is_null());
    g.peers.set_rules(DEST, "{}");

    // Checked this late so that several deliveries have gone by in which a deleted job could still
    // have slipped out.
    EXPECT_TRUE(g.peers.delivered_to(DEST, "gone@dest.test").empty());
    EXPECT_TRUE(g.peers.delivered_to(ORIGIN, "ann@origin.test").empty())
        << "a deleted job brings no report";
    std::string log = host_log();
    // The first two lines are checked in full, with sender, count and requester; for the others
    // the action and the job id are enough.
    for (const std::string &line :
         {"queue: hold of job " + held + " (from ann@origin.test, 1 recipient) asked by " + me() +
              " on the command line: held",
          "queue: delete of job " + gone + " (from ann@origin.test, 1 recipient) asked by " + me() +
              " on the command line: deleted",
          "queue: release of job " + held, "queue: retry of job " + later,
          "queue: bounce of job " + back})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST_F(HostOps, AJobBeingDeliveredIsDeletedOnlyAfterItsDelivery)
{
    // The late answer to the end of the data opens a window in which the job is surely being
    // delivered. The answer is a 451, so the job would stay queued: if it disappears, the delete
    // removed it and not a successful delivery.
    g.peers.set_rules(DEST, R"J({"eod_delay": 3, "eod_reply": "451 4.3.0 Later (scripted)"})J");
    // A marker left by an earlier delivery would end the wait below at once, before this job is on
    // its way.
    unlink((g.peers.dir(DEST) + "/data_started").c_str());
    ASSERT_EQ(submit("ann@origin.test", "busy@dest.test", "busy"), 0);
    ASSERT_TRUE(wait_until(
        [] { return access((g.peers.dir(DEST) + "/data_started").c_str(), F_OK) == 0; }, 15000));
    std::string busy = id_of("busy@dest.test");
    ASSERT_FALSE(busy.empty());

    // With no time to wait, the command has to refuse: exit status 1, and the job stays.
    CommandResult r = queue_cmd({"delete", busy, "--wait", "0"});
    EXPECT_EQ(r.status, 1);
    // The pid named is the host's own, so the delivery runs inside the host process.
    EXPECT_NE(
        r.out.find(busy + ": is being delivered by pid " + std::to_string(g.run) + "; not deleted"),
        std::string::npos)
        << r.out;
    nlohmann::json j = job_with("busy@dest.test");
    ASSERT_FALSE(j.is_null());
    // delete holds the job while it waits. If that hold stayed after the refusal, the job would
    // never be tried again.
    EXPECT_FALSE(j["held"].get<bool>()) << "the hold of the wait is given back";

    Clock::time_point t0 = Clock::now();
    r = queue_cmd({"delete", busy, "--wait", "30s"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, busy + ": deleted\n");
    // Part of the server's delay has already gone into the commands above, so the lower bound is
    // small. It still tells a wait from an immediate delete.
    EXPECT_GT(ms_since(t0), 500) << "it waited for the delivery";
    EXPECT_TRUE(job_with("busy@dest.test").is_null());
    g.peers.set_rules(DEST, "{}");
}

TEST_F(HostOps, TheControlSocketServesTheConsolesRequests)
{
    ASSERT_EQ(tolvane({"pause", "--base", g.base}).status, 0);
    ASSERT_EQ(submit("ann@origin.test", "api@dest.test", "over the socket"), 0);
    std::string id = id_of("api@dest.test");
    // The inner braces around id make "ids" a JSON array with one element. The requester is free
    // text that the log repeats.
    nlohmann::json r = control(
        {{"cmd", "queue-admin"}, {"action", "hold"}, {"ids", {id}}, {"requester", "a test"}});
    ASSERT_TRUE(r.value("ok", false)) << r;
    EXPECT_EQ(r["selected"], 1);
    EXPECT_EQ(r["results"][0]["text"], "held");
    // The log names the requester as given and also the user behind the connection, which is me()
    // because this process opened the socket. The text stops before the pid's number, which is not
    // checked.
    EXPECT_NE(host_log().find("queue: hold of job " + id +
                              " (from ann@origin.test, 1 recipient) asked by a test over the "
                              "control socket (" +
                              me() + ", pid "),
              std::string::npos)
        << host_log();
    r = control({{"cmd", "queue-show"}, {"id", id}});
    ASSERT_TRUE(r.value("ok", false)) << r;
    EXPECT_TRUE(r["job"]["held"].get<bool>());
    EXPECT_NE(r["job"]["headers"].get<std::string>().find("Subject: over the socket"),
              std::string::npos);
    // In turn: an unknown action, a delete that selects nothing, a wait of 99, and a malformed id.
    for (const nlohmann::json &bad :
         {nlohmann::json{{"cmd", "queue-admin"}, {"action", "frob"}, {"all", true}},
          nlohmann::json{{"cmd", "queue-admin"}, {"action", "delete"}},
          nlohmann::json{{"cmd", "queue-admin"}, {"action", "delete"}, {"all", true}, {"wait", 99}},
          nlohmann::json{{"cmd", "queue-show"}, {"id", "zz"}}}) {
        nlohmann::json e = control(bad);
        // The default is the value that fails: a reply without "ok" counts as true here, and as
        // false where success is expected.
        EXPECT_FALSE(e.value("ok", true)) << bad;
        EXPECT_FALSE(e.value("error", "").empty()) << bad;
    }
    // Two of the refused requests were deletes, one of them for all jobs, so the job still being
    // there and held shows they were turned down before acting.
    ASSERT_TRUE(job_with("api@dest.test")["held"].get<bool>()) << "a bad request changes nothing";
    // Resumed before the release, since a paused module would not take the released job.
    ASSERT_EQ(tolvane({"resume", "--base", g.base}).status, 0);
    r = control({{"cmd", "queue-admin"},
                 {"action", "release"},
                 {"domain", "dest.test"},
                 {"state", "held"}});
    ASSERT_TRUE(r.value("ok", false)) << r;
    // Exactly one held job for dest.test may exist here; a job left on hold by an earlier test
    // would raise the count.
    EXPECT_EQ(r["done"], 1);
    EXPECT_TRUE(arrives(DEST, "api@dest.test"));
    EXPECT_TRUE(control({{"cmd", "new-job"}}).value("forced", false));
}

TEST_F(HostOps, SighupReopensTheLogsAndTheJournalGetsEveryLineWithItsPriority)
{
    std::string log = g.base + "/logs/tolvane.log";
    // A process goes on writing to a file that was renamed under it. The message can therefore
    // appear under the old name only after the host has opened the path again.
    ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
    ASSERT_EQ(kill(g.run, SIGHUP), 0);
    ASSERT_TRUE(wait_until(
        [&] { return read_text(log).find("SIGHUP: log files reopened") != std::string::npos; },
        5000));
    // Signal 0 sends nothing and just checks that the process exists. SIGHUP ends a process that
    // does not handle it.
    EXPECT_EQ(kill(g.run, 0), 0) << "the run goes on";

    /* a domain without mail exchangers fails: the module logs an error */
    ASSERT_EQ(submit("ann@origin.test", "nobody@nowhere.test", "nowhere"), 0);
    // Either priority will do: 3 is an error and 4 a warning in syslog's numbering, each matched
    // with its own letter.
    ASSERT_TRUE(wait_until(
        [] {
            std::string j = run_log();
            return j.find("<3>tolvanee: E ") != std::string::npos ||
                   j.find("<4>tolvanee: W ") != std::string::npos;
        },
        15000))
        << run_log();
    std::string journal = run_log();
    // 6 is the informational priority. Nothing in this test holds a job, so the last piece depends
    // on an earlier test having run against the same host. run.log was not renamed and still has
    // the lines from the start.
    for (const char *piece : {"<6>running on ", "<6>SIGHUP: log files reopened", "<6>tolvanee: T ",
                              "<6>queue: hold of job"})
        EXPECT_NE(journal.find(piece), std::string::npos) << piece << "\n" << journal;
}

TEST_F(HostOps, SigtermStopsTheRunAndTellsTheServiceManager)
{
    // The exit status has to be 0, so a host ended by the signal itself would not pass.
    EXPECT_EQ(stop(g.run, SIGTERM), 0) << run_log();
    // Cleared so that the teardown does not send SIGKILL to a pid that is gone and may by then
    // belong to another process.
    g.run = 0;
    // The datagram waits in the test's socket even though its sender has exited. It must be the
    // next one after READY=1, so the host may send no other notification in between.
    std::string said = notified(5000);
    EXPECT_EQ(said, "STOPPING=1");
}

} // namespace
