// The mail transaction against a scripted server: every step, every reply
// class, and the message as it reaches the server.
#include <string>
#include <vector>

#include "config/settings.h"
#include "core/statistics.h"
#include "smtp/smtp_session.h"
#include "smtp/transaction.h"
#include "tests/unit/smtp/smtp_fixture.h"

namespace {

// Runs the client's mail transaction against a scripted server and compares the commands, message
// bytes, recipient states, notes, counters and progress lines with exact expectations. A test adds
// a job, adjusts the server's replies or the job's fields, then calls run, which opens a session,
// hands it to run_transaction and disposes of it. Table tests reset host and network for each row
// and add the job anew, but slot_ lives on through the whole test, so its progress lines pile up
// from row to row. The constants here hold the text expected under the names SetUp configures;
// tests that set a HELO name patch them.
const std::string kReceived =
    "Received: from Spooler by client.test (Tolvane/32 v4.91.226) ID J1;\r\n"
    "    Tue, 22 Dec 2026 16:00:00 +0000\r\n";
const std::string kInsertedDate = "Comment: Missing date header inserted by host client.test.\r\n"
                                  "Date: Tue, 22 Dec 2026 16:00:00 +0000\r\n";
const std::string kFromComment = "Comment: 'From' field corrected by mail host local.test.\r\n";
const std::string kPlainMessage = "Subject: s\r\nDate: today\r\n\r\nbody\r\n";

class TransactionTest : public SmtpTest {
protected:
    ScriptedServer &server() { return scripted_server(kServer); }

    // Returns run_transaction's result: in these tests 1 when it ran to its end, 0 when it broke
    // off with the recipients not failed, and -1 when they were failed for good. The accepted
    // counter may be null. The session is disposed of on return, so tests examine the server's
    // record rather than the session.
    int run(uint32_t mask = 1, int *accepted = nullptr)
    {
        TcpSession *session = open();
        int result = run_transaction(session, &node_, kServer, mask, accepted);
        g_net.tcp_dispose(session);
        return result;
    }

    // message - what reached the server between DATA and the end marker.
    std::string message() { return server().messages.empty() ? "<none>" : server().messages[0]; }

    // Compares the whole command, line end included, so a DATA with anything added to it would not
    // be found.
    bool data_sent()
    {
        for (const std::string &c : server().commands)
            if (c == "DATA\r\n")
                return true;
        return false;
    }
};

TEST_F(TransactionTest, CarriesTheMessageAsTheServerShouldSeeIt)
{
    set_helo("helo.test");
    ScriptedJob &job = add_job("joe", {"r@x.test"},
                               "From: bob,\r\n"
                               " carl\r\n"
                               "X-Transcript-To: t@x.test,\r\n"
                               "\tu@x.test\r\n"
                               "Subject: hello\r\n"
                               "\r\n"
                               ".\r\n"
                               "..two\r\n"
                               "X-Transcript-To: kept in the body\r\n"
                               "From: body line\r\n"
                               "last");
    int32_t size = 0;
    for (const std::string &l : job.lines)
        size += static_cast<int32_t>(l.size());
    int accepted = 5;

    EXPECT_EQ(run(CAP_EHLO | CAP_SIZE, &accepted), 1);

    std::string received = kReceived;
    received.replace(received.find("client.test"), 11, "helo.test");
    std::string date = kInsertedDate;
    date.replace(date.find("client.test"), 11, "helo.test");
    /* the size as transmitted: the message, the Received header in front and
     * the Comment and Date lines put in for the missing Date */
    const std::string mail = "MAIL FROM:<joe@client.test>";
    EXPECT_EQ(server().commands,
              (std::vector<std::string>{
                  mail + " SIZE=" + std::to_string(size + received.size() + date.size()) + "\r\n",
                  "RCPT TO:<r@x.test>\r\n", "DATA\r\n"}));
    EXPECT_EQ(message(), received + kFromComment + "From: bob@local.test, carl@local.test\r\n" +
                             "Subject: hello\r\n" + date + "\r\n" + "..\r\n" + "...two\r\n" +
                             "X-Transcript-To: kept in the body\r\n" + "From: body line\r\n" +
                             "last\r\n");
    EXPECT_EQ(job.recipients[0].statuses, std::vector<int>{RCPT_STATUS_ACCEPTED});
    EXPECT_EQ(accepted, 6);
    EXPECT_EQ(progress(), (std::vector<std::string>{
                              mail, "RCPT TO:<r@x.test>", "DATA",
                              "[" + std::to_string(size) +
                                  " bytes] Message accepted for delivery by 127.0.0.2."}));
    EXPECT_EQ(scripted_stat(STAT_RCPT_SENT), 1);
    EXPECT_GE(job.rewinds_data, 2);
    EXPECT_TRUE(job.diagnostics.empty());
}

TEST_F(TransactionTest, MailCommandCompletesTheSenderAndOffersTheSize)
{
    std::string received = kReceived;
    received.replace(received.find("client.test"), 11, "helo.test");
    // 1200 bytes of message and the 104-byte header with helo.test give 1304.
    const std::string kSizeWithReceived = std::to_string(1200 + received.size());
    // The rows cover completing a bare name, with or without brackets, and leaving the null sender
    // "<>" as it is. SIZE needs both low mask bits and a size above zero: mask 3 offers it, mask 2
    // does not, nor does mask 3 with size 0. A 300-character name is cut to 255 characters, and a
    // sender containing a line break is cut at the break, so the rest of it does not reach the
    // command.
    struct {
        std::string sender;
        uint32_t mask;
        int32_t size;
        std::string command;
    } cases[] = {
        /* SIZE is the size as transmitted: the message with the Received header
         * in front */
        {"joe", 1, 1200, "MAIL FROM:<joe@client.test>\r\n"},
        {"Joe Bloggs <joe>", 1, 1200, "MAIL FROM:<joe@client.test>\r\n"},
        {"<>", 1, 1200, "MAIL FROM:<>\r\n"},
        {"Joe <joe@x.test>", 1, 1200, "MAIL FROM:Joe <joe@x.test>\r\n"},
        {"joe@x.test", 3, 1200, "MAIL FROM:<joe@x.test> SIZE=" + kSizeWithReceived + "\r\n"},
        {"joe@x.test", 31, 1200, "MAIL FROM:<joe@x.test> SIZE=" + kSizeWithReceived + "\r\n"},
        {"joe@x.test", 2, 1200, "MAIL FROM:<joe@x.test>\r\n"},
        {"joe@x.test", 3, 0, "MAIL FROM:<joe@x.test>\r\n"},
        {std::string(300, 's') + "@x.test", 1, 0, "MAIL FROM:<" + std::string(255, 's') + ">\r\n"},
        /* a sender ends at its first line break: what follows could only be
         * another command smuggled into the dialogue */
        {"a@x.test>\r\nRCPT TO:<victim@y.test", 1, 0, "MAIL FROM:<a@x.test>>\r\n"},
    };
    set_helo("helo.test"); // the sender is completed with MYNAME, not HELO
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        scripted_host_reset();
        scripted_net_install();
        ScriptedJob &job = add_job(c.sender, {"r@x.test"}, "");
        // Overrides the size of the empty message, so a row can ask for 1200 bytes without
        // supplying any. The refusal of the recipient set below keeps the transaction from
        // reaching the data, where size and content would have to agree.
        job.size = c.size;
        server().rcpt_default = "550 no\r\n"; // stop after RCPT
        // The resets above do not touch slot_, so without this at(0) would still read the first
        // row's MAIL line.
        clear_progress();
        run(c.mask);
        ASSERT_FALSE(server().commands.empty());
        EXPECT_EQ(server().commands[0], c.command);
        std::string shown = c.command.substr(0, c.command.find(" SIZE="));
        if (shown.size() >= 2 && shown.substr(shown.size() - 2) == "\r\n")
            shown.resize(shown.size() - 2);
        // The row with the 255-character name makes a command of 267 characters, so the
        // expectation is cut to the length a progress line can hold.
        EXPECT_EQ(progress().at(0), shown.substr(0, PROGRESS_LINE_MAX));
    }
}

TEST_F(TransactionTest, MessageLargerThanTheServersLimitIsNotOffered)
{
    /* the limit is compared with the size as transmitted (message and
     * Received header); at the limit the message goes */
    const int32_t size = static_cast<int32_t>(kPlainMessage.size());
    // No HELO name is set here, so the header carries client.test and has 106 bytes. With the 33
    // bytes of kPlainMessage that makes 139: a limit of 139 lets the message go, 138 stops it, and
    // 0 means the server named no limit.
    const uint32_t transmitted = size + static_cast<uint32_t>(kReceived.size());
    struct {
        const char *name;
        uint32_t limit;
        bool sent;
    } cases[] = {
        {"no limit", 0, true},
        {"at the limit", transmitted, true},
        {"one byte over", transmitted - 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scripted_host_reset();
        scripted_net_install();
        ScriptedJob &job = add_job("a@x.test", {"r1@x.test", "r2@x.test"}, kPlainMessage);
        TcpSession *session = open();
        // Called directly because run has no parameter for the server's limit.
        int result = run_transaction(session, &node_, kServer, CAP_EHLO | CAP_SIZE, nullptr,
                                     nullptr, c.limit);
        g_net.tcp_dispose(session);
        if (c.sent) {
            EXPECT_EQ(result, 1);
            ASSERT_FALSE(server().commands.empty());
            EXPECT_EQ(server().commands[0],
                      "MAIL FROM:<a@x.test> SIZE=" + std::to_string(transmitted) + "\r\n");
            continue;
        }
        EXPECT_EQ(result, -1);
        EXPECT_TRUE(server().commands.empty()) << "not even MAIL";
        EXPECT_EQ(scripted_stat(STAT_MAIL_ERRORS), 1);
        const std::string note = "Message of " + std::to_string(transmitted) +
                                 " bytes not sent: server 127.0.0.2 takes at most " +
                                 std::to_string(transmitted - 1) + " bytes (SIZE).\r\n";
        // The refusal is decided before anything is sent, yet each recipient still gets its own
        // failure and its own note, here with 139 as the size and 138 as the limit.
        for (const ScriptedRecipient &r : job.recipients) {
            EXPECT_EQ(r.statuses, std::vector<int>{RCPT_STATUS_FAILED});
            EXPECT_EQ(r.notes, std::vector<std::string>{note});
        }
    }
}

// The body type is declared only if the job is flagged and the server offers the extension. Flags
// of -1 have every bit set, the 8-bit one included, and must still declare nothing, so a bare bit
// test in the client would fail the last row.
TEST_F(TransactionTest, EightBitMessageDeclaresItsBodyWhereTheServerOffersIt)
{
    struct {
        int32_t flags;
        uint32_t mask;
        const char *command;
    } cases[] = {
        {JOB_FLAG_8BIT, CAP_EHLO | CAP_8BITMIME, "MAIL FROM:<a@x.test> BODY=8BITMIME\r\n"},
        {JOB_FLAG_8BIT, CAP_EHLO, "MAIL FROM:<a@x.test>\r\n"},
        {0, CAP_EHLO | CAP_8BITMIME, "MAIL FROM:<a@x.test>\r\n"},
        {-1, CAP_EHLO | CAP_8BITMIME, "MAIL FROM:<a@x.test>\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        scripted_host_reset();
        scripted_net_install();
        ScriptedJob &job = add_job("a@x.test", {"r1@x.test"}, kPlainMessage);
        job.flags = c.flags;
        clear_progress();
        EXPECT_EQ(run(c.mask), 1);
        ASSERT_FALSE(server().commands.empty());
        EXPECT_EQ(server().commands[0], c.command);
        // The BODY parameter is left out of the progress line, just as SIZE is.
        EXPECT_EQ(progress().at(0), "MAIL FROM:<a@x.test>");
    }
}

TEST_F(TransactionTest, MailRepliesOutsideTheTwoClassEndTheTransaction)
{
    struct {
        const char *reply;
        int result;
        int note_kind; // 0: none
        int status;    // of both recipients
    } cases[] = {
        {"451 try later\r\n", 0, NOTE_TRANSACTION, SCRIPTED_NO_STATUS},
        {"550 sender refused\r\n", -1, NOTE_RECIPIENT, RCPT_STATUS_FAILED},
        {"hello\r\n", 0, 0, SCRIPTED_NO_STATUS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply);
        scripted_host_reset();
        scripted_net_install();
        ScriptedJob &job = add_job("a@x.test", {"r1@x.test", "r2@x.test"}, kPlainMessage);
        job.recipients[0].status = RCPT_STATUS_RETRY; // not pending, still failed by a 5 reply
        server().mail_reply = c.reply;
        EXPECT_EQ(run(), c.result);
        EXPECT_EQ(server().commands.size(), 1u); // no RCPT
        EXPECT_EQ(scripted_stat(STAT_MAIL_ERRORS), 1);
        std::string reply = c.reply;
        if (c.note_kind == NOTE_TRANSACTION) {
            EXPECT_EQ(job.diagnostics,
                      (std::vector<std::pair<int, std::string>>{{NOTE_TRANSACTION, reply}}));
        } else if (c.note_kind == NOTE_RECIPIENT) {
            EXPECT_EQ(job.diagnostics, (std::vector<std::pair<int, std::string>>{
                                           {NOTE_RECIPIENT, reply}, {NOTE_RECIPIENT, reply}}));
        } else {
            EXPECT_TRUE(job.diagnostics.empty());
        }
        EXPECT_EQ(job.recipients[1].status, c.status);
        EXPECT_EQ(progress().back(), reply.substr(0, reply.size() - 2));
    }
}

TEST_F(TransactionTest, EveryRcptReplyClassEndsAsItShould)
{
    struct {
        const char *name;
        const char *first_reply;
        const char *second_reply;
        std::vector<int> statuses; // of the two recipients afterwards
        int result;
        bool data;
        long rcpt_5xx, rcpt_42x, rcpt_4xx, tcp_errors;
        std::vector<std::pair<int, std::string>> notes;
    } cases[] = {
        {"both accepted",
         "250 ok\r\n",
         "251 forwarded\r\n",
         {RCPT_STATUS_ACCEPTED, RCPT_STATUS_ACCEPTED},
         1,
         true,
         0,
         0,
         0,
         0,
         {}},
        {"refused for good; next still tried",
         "550 no such user\r\n",
         "250 ok\r\n",
         {RCPT_STATUS_FAILED, RCPT_STATUS_ACCEPTED},
         1,
         true,
         1,
         0,
         0,
         0,
         {{NOTE_RECIPIENT, "550 no such user\r\n"}}},
        {"later; next still tried",
         "450 busy\r\n",
         "250 ok\r\n",
         {RCPT_STATUS_RETRY, RCPT_STATUS_ACCEPTED},
         1,
         true,
         0,
         0,
         1,
         0,
         {{NOTE_RECIPIENT, "450 busy\r\n"}}},
        {"42x stops the transaction",
         "250 ok\r\n",
         "421 closing\r\n",
         {RCPT_STATUS_ACCEPTED, SCRIPTED_NO_STATUS},
         0,
         false,
         0,
         1,
         0,
         1,
         /* the server's own words follow the failure text, so that a report
          * says why the server put the recipient off */
         {{NOTE_TRANSACTION, "Temporary network failure during RCPT TO with 127.0.0.2\r\n"},
          {NOTE_TRANSACTION, "421 closing\r\n"}}},
        {"no known class keeps the state",
         "354 what\r\n",
         "250 ok\r\n",
         {SCRIPTED_NO_STATUS, RCPT_STATUS_ACCEPTED},
         1,
         true,
         0,
         0,
         0,
         0,
         {}},
        {"nobody accepted: no DATA",
         "354 what\r\n",
         "550 no\r\n",
         {SCRIPTED_NO_STATUS, RCPT_STATUS_FAILED},
         1,
         false,
         1,
         0,
         0,
         0,
         {{NOTE_RECIPIENT, "550 no\r\n"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scripted_host_reset();
        scripted_net_install();
        ScriptedJob &job = add_job("a@x.test", {"r1@x.test", "r2@x.test"}, kPlainMessage);
        server().rcpt_replies["r1@x.test"] = c.first_reply;
        server().rcpt_replies["r2@x.test"] = c.second_reply;
        EXPECT_EQ(run(), c.result);
        EXPECT_EQ(job.recipients[0].status, c.statuses[0]);
        EXPECT_EQ(job.recipients[1].status, c.statuses[1]);
        EXPECT_EQ(data_sent(), c.data);
        EXPECT_EQ(scripted_stat(STAT_RCPT_SENT), 2);
        EXPECT_EQ(scripted_stat(STAT_RCPT_5XX), c.rcpt_5xx);
        EXPECT_EQ(scripted_stat(STAT_RCPT_42X), c.rcpt_42x);
        EXPECT_EQ(scripted_stat(STAT_RCPT_4XX), c.rcpt_4xx);
        EXPECT_EQ(scripted_stat(STAT_TCP_ERRORS), c.tcp_errors);
        EXPECT_EQ(job.diagnostics, c.notes);
    }
}

TEST_F(TransactionTest, OnlyRecipientsListingTheGroupServerAreSent)
{
    ScriptedJob &job =
        add_job("a@x.test", {"r1@x.test", "r2@x.test", "r3@x.test", "r4@x.test"}, kPlainMessage);
    job.recipients[1].servers[0] = kOtherServer;
    job.recipients[2].servers[0] = kOtherServer;
    job.recipients[2].servers[2] = kServer;       // listed as an alternate
    job.recipients[3].status = RCPT_STATUS_RETRY; // no longer pending
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(server().commands,
              (std::vector<std::string>{"MAIL FROM:<a@x.test>\r\n", "RCPT TO:<r1@x.test>\r\n",
                                        "RCPT TO:<r3@x.test>\r\n", "DATA\r\n"}));
    EXPECT_EQ(job.recipients[1].status, SCRIPTED_NO_STATUS);

    // no recipient of the server at all: neither RCPT nor DATA, and still 1
    scripted_host_reset();
    scripted_net_install();
    ScriptedJob &other = add_job("a@x.test", {"r1@x.test"}, kPlainMessage);
    other.recipients[0].servers[0] = kOtherServer;
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(server().commands, std::vector<std::string>{"MAIL FROM:<a@x.test>\r\n"});
}

// The recipient was already accepted at RCPT when DATA is refused. A 554 turns that into a
// failure, while a 451 leaves the acceptance standing and reports the break only through the
// result 0.
TEST_F(TransactionTest, DataRepliesOutsideTwoAndThreeEndTheTransaction)
{
    struct {
        const char *reply;
        int result;
        std::string text;
        int status;
    } cases[] = {
        {"554 no thanks\r\n", -1, "5: Unexpected DATA reply '554 no thanks' from mail host.\r\n",
         RCPT_STATUS_FAILED},
        {"451 later\r\n", 0, "4: Unexpected DATA reply '451 later' from mail host.\r\n",
         RCPT_STATUS_ACCEPTED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply);
        scripted_host_reset();
        scripted_net_install();
        ScriptedJob &job = add_job("a@x.test", {"r1@x.test"}, kPlainMessage);
        server().data_reply = c.reply;
        EXPECT_EQ(run(), c.result);
        EXPECT_EQ(job.recipients[0].status, c.status);
        EXPECT_TRUE(server().data.empty());
        EXPECT_EQ(scripted_stat(STAT_DATA_ERRORS), 1);
        ASSERT_FALSE(job.diagnostics.empty());
        EXPECT_EQ(job.diagnostics[0], std::make_pair(2, c.text));
        // The note on the transaction comes first in both rows; the 5 reply adds a second one for
        // the single recipient.
        EXPECT_EQ(job.diagnostics.size(), c.result == -1 ? 2u : 1u);
        EXPECT_EQ(progress().back(), c.text.substr(0, c.text.size() - 2));
    }
}

TEST_F(TransactionTest, DataAnsweredInTheTwoClassStillSendsTheMessage)
{
    add_job("a@x.test", {"r1@x.test"}, kPlainMessage);
    server().data_reply = "250 go on\r\n";
    run();
    // rfind with position 0 can only match at the very start, so this asks whether the data begins
    // with the Received header. What run returned is not examined.
    EXPECT_EQ(server().data.rfind(kReceived, 0), 0u);
    EXPECT_EQ(scripted_stat(STAT_DATA_ERRORS), 0);
}

TEST_F(TransactionTest, TheReplyAfterTheDataDecides)
{
    struct {
        const char *reply;
        int result;
        long tcp_errors, data_errors;
        int status;
        int accepted;
    } cases[] = {
        {"250 queued\r\n", 1, 0, 0, RCPT_STATUS_ACCEPTED, 1},
        {"354 odd but taken\r\n", 1, 0, 0, RCPT_STATUS_ACCEPTED, 1},
        /* the server puts the message off: no TCP/IP error */
        {"452 no room\r\n", 0, 0, 0, RCPT_STATUS_ACCEPTED, 0},
        {"552 too big\r\n", -1, 0, 1, RCPT_STATUS_FAILED, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply);
        scripted_host_reset();
        scripted_net_install();
        ScriptedJob &job = add_job("a@x.test", {"r1@x.test"}, kPlainMessage);
        server().end_reply = c.reply;
        int accepted = 0;
        EXPECT_EQ(run(1, &accepted), c.result);
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(scripted_stat(STAT_TCP_ERRORS), c.tcp_errors);
        EXPECT_EQ(scripted_stat(STAT_DATA_ERRORS), c.data_errors);
        EXPECT_EQ(job.recipients[0].status, c.status);
        // a 4 reply after the data leaves no note; a 5 reply one per recipient
        EXPECT_EQ(job.diagnostics.size(), c.result == -1 ? 1u : 0u);
    }
}

TEST_F(TransactionTest, BodyLinesAreStuffedAndSentWhole)
{
    // The two long rows sit exactly on the limit of 2048 characters: one plain line of 2048, and
    // one of 2047 that begins with a dot and reaches 2048 once the stuffing dot is added.
    struct {
        std::string line;
        std::string sent;
    } cases[] = {
        {".", ".."},
        {"..x", "...x"},
        {"a.b", "a.b"},
        {std::string(2048, 'l'), std::string(2048, 'l')},
        {"." + std::string(2046, 'd'), ".." + std::string(2046, 'd')},
        {"", ""},
        {"bare line feed", "bare line feed"},
    };
    std::string body, expected;
    for (const auto &c : cases) {
        // Only this row ends its line with a bare line feed; the expected text gives it a full CR
        // LF like the others.
        body += c.line + (c.line == "bare line feed" ? "\n" : "\r\n");
        expected += c.sent + "\r\n";
    }
    // The Date header is there so that no date is inserted and the data differs from the input
    // only in the body.
    add_job("a@x.test", {"r1@x.test"}, "Date: d\r\n\r\n" + body);
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(message(), kReceived + "Date: d\r\n\r\n" + expected);
}

TEST_F(TransactionTest, LineLongerThanALineMayBeFailsTheRecipientsWithoutCuttingIt)
{
    /* more than 2048 characters on the wire, the stuffing dot included: the
     * message is never cut, it is not sent at all */
    struct {
        // The dot row has 2048 characters as stored, but stuffing makes it 2049, one too many. The
        // 10000-character row makes sure that an overlong line is not taken for several shorter
        // ones.
        const char *name;
        std::string line;
    } cases[] = {
        {"2049 characters", std::string(2049, 'l')},
        {"2048 characters beginning with a dot", "." + std::string(2047, 'd')},
        {"longer than the line buffer", std::string(10000, 'x')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scripted_host_reset();
        scripted_net_install();
        ScriptedJob &job = add_job("a@x.test", {"r1@x.test", "r2@x.test"},
                                   "Date: d\r\n\r\nfirst\r\n" + c.line + "\r\nlast\r\n");
        int accepted = 0;
        EXPECT_EQ(run(1, &accepted), -1);
        EXPECT_EQ(accepted, 0);
        // By now DATA has been answered and "first" may be out, so the message can only be
        // withdrawn by closing the connection without the end marker. The server then has no
        // complete message to keep.
        EXPECT_TRUE(server().messages.empty()) << "no end marker went out";
        EXPECT_EQ(server().data.find("last"), std::string::npos);
        EXPECT_GE(server().closes, 1);
        const std::string note = "Message not sent: its line 4 is longer than the 2048 "
                                 "characters a line may have here.\r\n";
        for (const ScriptedRecipient &r : job.recipients) {
            // The history shows both steps: accepted at RCPT, then failed once the long line
            // turned up.
            EXPECT_EQ(r.statuses, (std::vector<int>{RCPT_STATUS_ACCEPTED, RCPT_STATUS_FAILED}));
            EXPECT_EQ(r.notes, std::vector<std::string>{note});
        }
    }
}

TEST_F(TransactionTest, HeaderSectionShapes)
{
    // A Date header is recognised in any case, but one in the body does not count, so a date is
    // still inserted at the empty line. If the data ends before that line, nothing is inserted. A
    // corrected header replaces its folds, and an uncorrected one keeps them. If the data runs out
    // within the folds, the original lines go out unchanged. The last row checks that the line
    // which ends a dropped header's folds is itself still treated as a header: that From must be
    // corrected.
    struct {
        const char *name;
        std::string message;
        std::string sent; // behind the Received header
    } cases[] = {
        {"date in lower case", "date: today\r\nSubject: s\r\n\r\nb\r\n",
         "date: today\r\nSubject: s\r\n\r\nb\r\n"},
        {"date inserted before the empty line", "Subject: s\r\n\r\nDate: in body\r\n",
         "Subject: s\r\n" + kInsertedDate + "\r\nDate: in body\r\n"},
        {"data ends before an empty line", "Subject: s\r\nX: y\r\n", "Subject: s\r\nX: y\r\n"},
        {"corrected reply-to replaces its folds", "Date: d\r\nReply-To: bob,\r\n  carl\r\n\r\n",
         "Date: d\r\nComment: 'Reply-to' header corrected by mail host local.test.\r\n"
         "Reply-to: bob@local.test, carl@local.test\r\n\r\n"},
        {"uncorrected from keeps its folds", "Date: d\r\nFrom: a@x.test,\r\n b@x.test\r\n\r\n",
         "Date: d\r\nFrom: a@x.test,\r\n b@x.test\r\n\r\n"},
        {"data ends in the folds of a replaced header", "Date: d\r\nFrom: bob\r\n carl\r\n",
         "Date: d\r\nFrom: bob\r\n carl\r\n"},
        /* the folded lines belong to the dropped header: kept, they would
         * join the header before it (here none, so the Received header) */
        {"transcript header with folds, then a replaced from",
         "x-transcript-to: a@x.test,\r\n b@x.test\r\nFrom: bob\r\nDate: d\r\n\r\n",
         kFromComment + "From: bob@local.test\r\nDate: d\r\n\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scripted_host_reset();
        scripted_net_install();
        add_job("a@x.test", {"r1@x.test"}, c.message);
        EXPECT_EQ(run(), 1);
        EXPECT_EQ(message(), kReceived + c.sent);
    }
}

// The data is 9 bytes of Date line, 2 of empty line and 89 of body, 100 in all. At that size a
// read that comes up 10 bytes short is still accepted, and 11 short is an error.
TEST_F(TransactionTest, MessageDataShortOfItsSizeIsNotEnded)
{
    struct {
        int32_t shortfall;
        int result;
    } cases[] = {{0, 1}, {10, 1}, {11, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shortfall);
        scripted_host_reset();
        scripted_net_install();
        ScriptedJob &job =
            add_job("a@x.test", {"r1@x.test"}, "Date: d\r\n\r\n" + std::string(87, 'b') + "\r\n");
        ASSERT_EQ(job.lines.size(), 3u); // 100 bytes of data
        job.size = 100;
        job.bytes_read_shortfall = c.shortfall;
        EXPECT_EQ(run(), c.result);
        EXPECT_EQ(scripted_stat(STAT_INTERNAL_ERRORS), c.result ? 0 : 1);
        if (c.result == 0) {
            // the server never saw the end marker, so it keeps nothing
            EXPECT_TRUE(server().messages.empty());
            // Closing takes the place of the end marker, because sending the marker would make the
            // server keep a truncated message.
            EXPECT_EQ(server().closes, 1);
            EXPECT_EQ(progress().back(), "File error processing job.");
            EXPECT_NE(log_text().find("E "), std::string::npos);
            EXPECT_NE(log_text().find("421 Internal Tolvane Processing error."), std::string::npos);
        } else {
            EXPECT_EQ(server().messages.size(), 1u);
        }
    }
}

TEST_F(TransactionTest, NetworkFailuresTakeTheNetworkErrorPath)
{
    struct {
        const char *name;
        void (*setup)(ScriptedServer &);
        std::string note;
        bool ended = false; // the end marker went out before the failure
    } cases[] = {
        {"MAIL cannot be sent", [](ScriptedServer &s) { s.fail_write_after = 0; },
         "Network write failure during MAIL FROM with 127.0.0.2\r\n"},
        {"no reply to MAIL", [](ScriptedServer &s) { s.mail_reply = ""; },
         "Network or protocol failure after MAIL FROM with 127.0.0.2\r\n"},
        {"RCPT cannot be sent", [](ScriptedServer &s) { s.fail_write_after = 1; },
         "Network write failure during RCPT TO with 127.0.0.2\r\n"},
        {"no reply to RCPT", [](ScriptedServer &s) { s.rcpt_default = ""; },
         "Network or protocol failure after RCPT TO with 127.0.0.2\r\n"},
        {"no reply to DATA", [](ScriptedServer &s) { s.data_reply = ""; },
         "Network or protocol failure during DATA with 127.0.0.2\r\n"},
        {"connection lost in the data", [](ScriptedServer &s) { s.fail_write_after = 4; },
         "Network write failure during data transmission to 127.0.0.2\r\n"},
        /* the data went out whole; only its reply never came */
        {"no reply after the data", [](ScriptedServer &s) { s.silent_after_data = true; },
         "Network or protocol failure after the message data with 127.0.0.2\r\n", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scripted_host_reset();
        scripted_net_install();
        ScriptedJob &job = add_job("a@x.test", {"r1@x.test"}, kPlainMessage);
        c.setup(server());
        int accepted = 0;
        EXPECT_EQ(run(1, &accepted), 0);
        EXPECT_EQ(accepted, 0);
        EXPECT_EQ(scripted_stat(STAT_TCP_ERRORS), 1);
        EXPECT_EQ(job.diagnostics,
                  (std::vector<std::pair<int, std::string>>{{NOTE_TRANSACTION, c.note}}));
        EXPECT_EQ(progress().back(), "TCP/IP error during processing.");
        EXPECT_NE(log_text().find("TCP/IP error."), std::string::npos);
        EXPECT_EQ(server().messages.size(), c.ended ? 1u : 0u);
    }
}

TEST_F(TransactionTest, DialogueGoesToTheTranscriptAndVerboseLog)
{
    record_transcript();
    add_job("a@x.test", {"r1@x.test"}, kPlainMessage);
    ASSERT_EQ(run(), 1);
    // Sent lines are marked ">>" and received ones "<<". The message itself is summed up in one
    // line whose 33 bytes are kPlainMessage alone, without the 106-byte Received header.
    EXPECT_EQ(transcript(),
              (std::vector<std::string>{">> MAIL FROM:<a@x.test>", "<< 250 sender ok",
                                        ">> RCPT TO:<r1@x.test>", "<< 250 recipient ok", ">> DATA",
                                        "<< 354 go ahead", ">> [Sent 33 bytes of message data]",
                                        "<< 250 queued as 1"}));
    EXPECT_EQ(log_text().find("MAIL FROM"), std::string::npos); // LOG_VERBOSE is 0

    // Stays set after this test; the next SetUp stores 0 again.
    g_settings.log_verbose.store(1);
    scripted_host_reset();
    scripted_net_install();
    // The path is derived again from the reset host's base_dir, in the same way as SetUp does it,
    // so that the setting and log_text refer to the same file.
    log_path_ = scripted_host().base_dir + "/general.log";
    g_settings.logfile.value.store(log_path_.c_str());
    add_job("a@x.test", {"r1@x.test"}, kPlainMessage);
    ASSERT_EQ(run(), 1);
    const std::string log = log_text();
    // The 2a is the slot's serial, which SetUp sets to 0x2a, written in hexadecimal in front of
    // each dialogue line.
    for (const char *text : {" 2a MAIL FROM:<a@x.test>\n", " 2a 250 sender ok\n",
                             " 2a RCPT TO:<r1@x.test>\n", " 2a 250 recipient ok\n"})
        EXPECT_NE(log.find(text), std::string::npos) << text;
    EXPECT_EQ(log[0], 'T');
}

} // namespace
