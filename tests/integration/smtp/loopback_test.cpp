// The SMTP client over real TCP against a scripted loopback server: refusals
// and temporary failures at each step, a connection that breaks in the middle
// of the message, and a server that never answers (the read time-out).
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/statistics.h"
#include "diag/console_history.h"
#include "smtp/smtp_session.h"
#include "smtp/transaction.h"
#include "tests/integration/smtp/client_side.h"
#include "tests/integration/smtp/smtp_peers.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each test starts a loopback server with a script of replies, runs the client against it and
// checks the result, the job's recorded outcome and the elapsed time. deliver covers a whole
// delivery, while the tests of greeting and EHLO call open_session directly. The time limits are
// multiples of kClientTimeout, so they move with it.
double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Has a Date header, and ends in the "body\r\n" that tests search for in the server's record to
// learn whether the message was sent.
const std::string kMessage = "Date: today\r\nSubject: s\r\n\r\nbody\r\n";
const std::string kServerText = kLoopbackAddress;

class LoopbackTest : public ClientSide {
protected:
    // start - a fresh scripted host and the server on the script that edit
    // makes of the default one.
    bool start(LoopbackServer &server, const std::function<void(LoopbackScript &)> &edit)
    {
        scripted_host_reset();
        LoopbackScript script;
        edit(script);
        return server.start(kLoopbackAddress, script);
    }

    // deliver - open, run the transaction for the job, say QUIT.
    int deliver(LoopbackServer &server, uint32_t *mask_out = nullptr)
    {
        uint32_t mask = 0;
        // -9 is none of the results that the tests expect from run_transaction (1, 0, -1), so a
        // failed opening cannot pass for one of them.
        if (open_session(session_, kLoopbackAddress, server.port(), 1, &mask) != 1)
            return -9;
        if (mask_out)
            *mask_out = mask;
        int result = run_transaction(session_, &node_, kLoopbackAddress, mask, nullptr);
        // Closed whatever the result was, so that the next case of a table can open the same
        // session again.
        close_session(session_);
        return result;
    }
};

TEST_F(LoopbackTest, RefusalsAndTemporaryFailuresEndAsTheyShould)
{
    struct {
        const char *name;
        std::function<void(LoopbackScript &)> script;
        int result;
        std::vector<int> statuses;
        bool data_sent;
    } cases[] = {
        {"421 to the second RCPT",
         [](LoopbackScript &s) { s.rcpt["r2@x.test"] = "421 4.7.0 closing\r\n"; },
         0,
         {RCPT_STATUS_ACCEPTED, 0},
         false},
        {"450 to the first RCPT",
         [](LoopbackScript &s) { s.rcpt["r1@x.test"] = "450 4.2.0 busy\r\n"; },
         1,
         {RCPT_STATUS_RETRY, RCPT_STATUS_ACCEPTED},
         true},
        {"550 to the first RCPT",
         [](LoopbackScript &s) { s.rcpt["r1@x.test"] = "550 5.1.1 unknown\r\n"; },
         1,
         {RCPT_STATUS_FAILED, RCPT_STATUS_ACCEPTED},
         true},
        {"554 to DATA",
         [](LoopbackScript &s) { s.data = "554 5.7.1 no thanks\r\n"; },
         -1,
         {RCPT_STATUS_FAILED, RCPT_STATUS_FAILED},
         false},
        {"421 to MAIL",
         [](LoopbackScript &s) { s.mail = "421 4.3.2 shutting down\r\n"; },
         0,
         {SCRIPTED_NO_STATUS, SCRIPTED_NO_STATUS},
         false},
        {"550 after the data",
         [](LoopbackScript &s) { s.end = "550 5.7.1 content refused\r\n"; },
         -1,
         {RCPT_STATUS_FAILED, RCPT_STATUS_FAILED},
         true},
        {"451 after the data",
         [](LoopbackScript &s) { s.end = "451 4.3.0 try again\r\n"; },
         0,
         {RCPT_STATUS_ACCEPTED, RCPT_STATUS_ACCEPTED},
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        ASSERT_TRUE(start(server, c.script));
        ScriptedJob &job =
            add_job(kServerText, "a@client.test", {"r1@x.test", "r2@x.test"}, kMessage);
        EXPECT_EQ(deliver(server), c.result);
        EXPECT_EQ(job.recipients[0].status, c.statuses[0]);
        EXPECT_EQ(job.recipients[1].status, c.statuses[1]);
        server.stop();
        EXPECT_EQ(server.data().find("body\r\n") != std::string::npos, c.data_sent);
    }
}

TEST_F(LoopbackTest, AReplyLineLongerThanTheBufferIsStillOneLine)
{
    /* servers ought to keep reply lines within 512 characters; one that does
     * not must not put the later replies out of step with their commands:
     * the 550 belongs to the first recipient, the 250 to the second, SIZE and
     * 8BITMIME behind the long EHLO line still count */
    const std::string wide(1100, 'A'), wider(9000, 'B');
    LoopbackScript script;
    script.greeting = "220-" + wide + "\r\n220-" + wider + "\r\n220 loopback.test\r\n";
    script.ehlo = "250-probe\r\n250-" + wide + "\r\n250-SIZE 100000\r\n250 8BITMIME\r\n";
    script.rcpt["r1@x.test"] = "550 5.1.1 " + wide + "\r\n";
    script.rcpt["r2@x.test"] = "250-" + wider + "\r\n250 2.1.5 ok\r\n";
    script.data = "354 " + wide + "\r\n";
    script.end = "250-" + wide + "\r\n250 2.0.0 queued\r\n";
    LoopbackServer server;
    ASSERT_TRUE(server.start(kLoopbackAddress, script));
    ScriptedJob &job = add_job(kServerText, "a@client.test", {"r1@x.test", "r2@x.test"}, kMessage);
    uint32_t mask = 0;
    EXPECT_EQ(deliver(server, &mask), 1);
    EXPECT_EQ(mask, CAP_EHLO | CAP_SIZE | CAP_8BITMIME);
    EXPECT_EQ(job.recipients[0].status, RCPT_STATUS_FAILED);
    EXPECT_EQ(job.recipients[1].status, RCPT_STATUS_ACCEPTED);
    ASSERT_EQ(job.diagnostics.size(), 1u);
    /* the note keeps the start of the long line, as much as the buffer held */
    EXPECT_EQ(job.diagnostics[0].second.rfind("550 5.1.1 AAAA", 0), 0u);
    server.stop();
    std::vector<std::string> verbs;
    for (const auto &line : server.commands())
        verbs.push_back(line.substr(0, 4));
    EXPECT_EQ(verbs, (std::vector<std::string>{"EHLO", "MAIL", "RCPT", "RCPT", "DATA", "QUIT"}));
    EXPECT_NE(server.data().find("body\r\n"), std::string::npos);
}

TEST_F(LoopbackTest, ConnectionBreaksInTheMiddleOfTheData)
{
    LoopbackScript script;
    script.close_after_data_bytes = 4000;
    LoopbackServer server;
    ASSERT_TRUE(server.start(kLoopbackAddress, script));
    std::string body;
    for (int i = 0; i < 20000; i++)
        body += "line " + std::to_string(i) + " of a long message that will not get through\r\n";
    ScriptedJob &job =
        add_job(kServerText, "a@client.test", {"r1@x.test"}, "Date: d\r\n\r\n" + body);
    auto start = Clock::now();
    EXPECT_EQ(deliver(server), 0);
    EXPECT_LT(seconds_since(start), 3 * kClientTimeout);
    /* the server's close meets the client either while it still writes or,
     * when the sockets' buffers took the whole rest of the message, while it
     * waits for the reply to the end of the data: a network failure either
     * way, with the text of where the client noticed it */
    ASSERT_EQ(job.diagnostics.size(), 1u);
    EXPECT_EQ(job.diagnostics[0].first, 2);
    EXPECT_TRUE(job.diagnostics[0].second ==
                    "Network write failure during data transmission to 127.0.0.3\r\n" ||
                job.diagnostics[0].second ==
                    "Network or protocol failure after the message data with "
                    "127.0.0.3\r\n")
        << job.diagnostics[0].second;
    EXPECT_EQ(scripted_stat(STAT_TCP_ERRORS), 1);
    EXPECT_EQ(progress().back(), "TCP/IP error during processing.");
}

TEST_F(LoopbackTest, AReplyThatNeverEndsIsBoundedInTimeAndLines)
{
    /* each line comes well within the read time-out, but the reply must end
     * within TIMEOUT and 500 lines: trickled lines run into the first bound,
     * a fast endless stream into the second, long before */
    struct {
        const char *name;
        bool in_ehlo;
        // At 300 ms a line, 3 s hold about 10 lines, far from 500, so the time bound ends the
        // reply after 2.5 to 4.5 s. At 0 ms the line bound has to end it in under 2.5 s.
        int interval_ms;
        double at_least, at_most; /* seconds */
    } cases[] = {
        {"greeting, a line every 300 ms", false, 300, kClientTimeout - 0.5, kClientTimeout + 1.5},
        {"EHLO reply, a line every 300 ms", true, 300, kClientTimeout - 0.5, kClientTimeout + 1.5},
        {"EHLO reply, an endless fast stream", true, 0, 0, kClientTimeout - 0.5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The history is compared as a whole below; without the reset the second case would find
        // two lines.
        console_reset();
        LoopbackScript script;
        script.drip_ms = c.interval_ms;
        script.drip_in_ehlo = c.in_ehlo;
        LoopbackServer server;
        ASSERT_TRUE(server.start(kLoopbackAddress, script));
        uint32_t mask = 0;
        auto start = Clock::now();
        EXPECT_EQ(open_session(session_, kLoopbackAddress, server.port(), 1, &mask), -1);
        double elapsed = seconds_since(start);
        EXPECT_GE(elapsed, c.at_least);
        EXPECT_LT(elapsed, c.at_most);
        EXPECT_EQ(history_lines(),
                  std::vector<std::string>{"Connection error during handshake with 127.0.0.3."});
        server.stop();
    }
}

TEST_F(LoopbackTest, AServerThatNeverAnswersTimesOut)
{
    LoopbackScript script;
    script.silent = true;
    LoopbackServer server;
    ASSERT_TRUE(server.start(kLoopbackAddress, script));
    add_job(kServerText, "a@client.test", {"r1@x.test"}, kMessage);
    uint32_t mask = 0;
    auto start = Clock::now();
    EXPECT_EQ(open_session(session_, kLoopbackAddress, server.port(), 1, &mask), -1);
    double elapsed = seconds_since(start);
    // The lower bound shows that the client really waited: a connection refused at once would also
    // give -1.
    EXPECT_GE(elapsed, kClientTimeout - 0.5);
    EXPECT_LT(elapsed, 3 * kClientTimeout);
    EXPECT_EQ(history_lines(),
              std::vector<std::string>{"Connection error during handshake with 127.0.0.3."});
}

TEST_F(LoopbackTest, TheEndOfTheDataUnansweredOrPutOff)
{
    /* the message went out to its end marker: a reply that never comes (the
     * server goes silent or closes) is a network failure of its own, which
     * says that the data got through; a 4 reply there is the server putting
     * the message off, shown as such and counted as no TCP/IP error */
    const std::string lost = "Network or protocol failure after the message data with 127.0.0.3";
    struct {
        const char *name;
        std::function<void(LoopbackScript &)> script;
        std::vector<std::pair<int, std::string>> notes;
        long tcp_errors;
        std::string progress;
    } cases[] = {
        {"silent after the data",
         [](LoopbackScript &s) { s.silent_after_data = true; },
         {{2, lost + "\r\n"}},
         1,
         "TCP/IP error during processing."},
        {"closes after the data",
         [](LoopbackScript &s) { s.close_after_data = true; },
         {{2, lost + "\r\n"}},
         1,
         "TCP/IP error during processing."},
        {"451 after the data",
         [](LoopbackScript &s) { s.end = "451 4.3.0 try again\r\n"; },
         {},
         0,
         "451 4.3.0 try again"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        ASSERT_TRUE(start(server, c.script));
        ScriptedJob &job = add_job(kServerText, "a@client.test", {"r1@x.test"}, kMessage);
        auto start = Clock::now();
        EXPECT_EQ(deliver(server), 0);
        EXPECT_LT(seconds_since(start), 4 * kClientTimeout);
        EXPECT_EQ(job.diagnostics, c.notes);
        EXPECT_EQ(scripted_stat(STAT_TCP_ERRORS), c.tcp_errors);
        EXPECT_EQ(progress().back(), c.progress);
        server.stop();
        EXPECT_NE(server.data().find("body\r\n"), std::string::npos);
    }
}

} // namespace
