// The mail transaction pipelined (RFC 2920) against a scripted server that
// answers a batch of commands at its flush: MAIL, the RCPTs and DATA go out in
// one write, and every case ends for every recipient exactly as the
// step-by-step dialogue ends it with the same replies.
#include <string>
#include <vector>

#include "config/settings.h"
#include "core/statistics.h"
#include "smtp/smtp_session.h"
#include "smtp/transaction.h"
#include "tests/unit/smtp/smtp_fixture.h"

namespace {

// Plays the same server replies twice, first step by step and then pipelined, and compares what
// each run left behind, so the dialogue itself supplies the expected values. A run starts from a
// freshly reset scripted host and network, takes its replies from one Replies entry and collects
// the outcome in an Ending. Pipelining needs both the global setting and the capability bit, and
// run switches the two together. The last test leaves run aside and checks how a long recipient
// list is split.
const std::string kMessage = "Subject: s\r\nDate: today\r\n\r\nbody\r\n";
const char *const kRecipients[] = {"r1@x.test", "r2@x.test", "r3@x.test"};

/* The replies of one case. */
struct Replies {
    const char *name;
    const char *mail;
    // May be empty, which leaves the scripted server's own default replies in force.
    std::vector<const char *> rcpt; /* for r1, r2, r3 */
    const char *data;
    const char *end;
};

/* What a transaction left behind. */
struct Ending {
    int result = 0;
    std::vector<int> statuses;
    std::vector<std::pair<int, std::string>> notes;
    std::vector<long> stats; /* the counters of replies and failures */
    long rcpts_sent = 0;     /* what went out: more pipelined, where the dialogue stops early */
    size_t messages = 0;
    // Leaves rcpts_sent out on purpose: after a refused MAIL the pipelined run has already sent
    // its three RCPTs, which the dialogue can still hold back.
    bool operator==(const Ending &o) const
    {
        return result == o.result && statuses == o.statuses && notes == o.notes &&
               stats == o.stats && messages == o.messages;
    }
};

class Pipelining : public SmtpTest {
protected:
    void TearDown() override
    {
        // The setting is global and would otherwise stay on for tests that run later in the same
        // process.
        g_settings.pipelining.store(0);
        SmtpTest::TearDown();
    }

    // run - the case once, pipelined or step by step.
    Ending run(const Replies &r, bool pipelined, std::vector<std::string> *batches = nullptr)
    {
        // The reset has to come before the job and the server are set up, or it would discard
        // them.
        scripted_host_reset();
        scripted_net_install();
        g_settings.pipelining.store(pipelined ? 1 : 0);
        ScriptedJob &job =
            add_job("a@x.test", {kRecipients[0], kRecipients[1], kRecipients[2]}, kMessage);
        ScriptedServer &server = scripted_server(kServer);
        // Makes the server answer at the flush, as a pipelining client expects; a dialogue needs
        // an answer after each command.
        server.batches_commands = pipelined;
        server.mail_reply = r.mail;
        for (size_t i = 0; i < r.rcpt.size(); i++)
            server.rcpt_replies[kRecipients[i]] = r.rcpt[i];
        server.data_reply = r.data;
        server.end_reply = r.end;
        TcpSession *session = open();
        // The mask is handed over directly, as no EHLO is exchanged here.
        uint32_t mask = pipelined ? CAP_EHLO | CAP_PIPELINING : CAP_EHLO;
        Ending e;
        e.result = run_transaction(session, &node_, kServer, mask, nullptr);
        g_net.tcp_dispose(session);
        for (const auto &rcpt : job.recipients)
            e.statuses.push_back(rcpt.status);
        e.notes = job.diagnostics;
        // The order is fixed, so equal positions in two endings refer to the same counter.
        for (int id : {STAT_RCPT_5XX, STAT_RCPT_42X, STAT_RCPT_4XX, STAT_TCP_ERRORS,
                       STAT_MAIL_ERRORS, STAT_DATA_ERRORS})
            e.stats.push_back(scripted_stat(id));
        e.rcpts_sent = scripted_stat(STAT_RCPT_SENT);
        e.messages = server.messages.size();
        if (batches)
            *batches = server.batches;
        return e;
    }
};

TEST_F(Pipelining, EveryRecipientEndsAsInTheStepByStepDialogue)
{
    const char *ok = "250 ok\r\n", *go = "354 go ahead\r\n", *queued = "250 queued\r\n";
    // The hard cases are those where later commands are already on their way when an earlier one
    // is refused. After a refused MAIL the server still says 250 to the RCPTs, and these must not
    // count as accepted. With all RCPTs refused, DATA may still be answered with 354, and the
    // client has to finish that exchange with the same ending as the dialogue.
    const Replies cases[] = {
        {"all accepted", ok, {ok, ok, ok}, go, queued},
        {"refused RCPTs", ok, {"550 no such user\r\n", ok, "450 mailbox busy\r\n"}, go, queued},
        {"all refused", ok, {"550 no\r\n", "550 no\r\n", "553 bad\r\n"}, go, queued},
        {"all refused, DATA refused too",
         ok,
         {"550 no\r\n", "550 no\r\n", "550 no\r\n"},
         "554 no valid recipients\r\n",
         queued},
        {"MAIL refused for good", "550 sender refused\r\n", {ok, ok, ok}, go, queued},
        {"MAIL refused for now", "451 try later\r\n", {ok, ok, ok}, go, queued},
        {"DATA refused for good", ok, {ok, "550 no\r\n", ok}, "554 not now, not ever\r\n", queued},
        {"DATA refused for now", ok, {ok, ok, ok}, "451 local problem\r\n", queued},
        {"42x in the middle", ok, {ok, "421 closing\r\n", ok}, go, queued},
        {"too many after one accepted", ok, {ok, "452 too many recipients\r\n", ok}, go, queued},
        {"refused after the data", ok, {ok, ok, ok}, go, "552 too big\r\n"},
    };
    for (const Replies &c : cases) {
        SCOPED_TRACE(c.name);
        Ending step_by_step = run(c, false);
        std::vector<std::string> batches;
        Ending pipelined = run(c, true, &batches);
        // Compares everything at once; the field by field checks after it show which part differs.
        EXPECT_TRUE(pipelined == step_by_step);
        EXPECT_EQ(pipelined.result, step_by_step.result);
        EXPECT_EQ(pipelined.statuses, step_by_step.statuses);
        EXPECT_EQ(pipelined.notes, step_by_step.notes);
        EXPECT_EQ(pipelined.stats, step_by_step.stats);
        EXPECT_EQ(pipelined.messages, step_by_step.messages);
        EXPECT_EQ(pipelined.rcpts_sent, 3) << "every RCPT sent is counted";
        ASSERT_FALSE(batches.empty());
        // DATA closes the batch, because the client has to see its reply before it may send the
        // message.
        EXPECT_EQ(batches[0], "MAIL FROM:<a@x.test>\r\nRCPT TO:<r1@x.test>\r\n"
                              "RCPT TO:<r2@x.test>\r\nRCPT TO:<r3@x.test>\r\nDATA\r\n")
            << "one write";
    }
}

TEST_F(Pipelining, OnlyWhenSetAndOffered)
{
    // No recipient replies are scripted, so the defaults accept all three.
    const Replies c = {"all accepted", "250 ok\r\n", {}, "354 go\r\n", "250 queued\r\n"};
    std::vector<std::string> batches;
    g_settings.pipelining.store(0);
    /* the server offers it, the setting is off: the mask never holds the bit */
    EXPECT_EQ(run(c, false).messages, 1u);
    Ending on = run(c, true, &batches);
    EXPECT_EQ(on.messages, 1u);
    // One entry means that MAIL, the RCPTs and DATA shared a single write.
    EXPECT_EQ(batches.size(), 1u);
}

TEST_F(Pipelining, ManyRecipientsGoInWindows)
{
    scripted_host_reset();
    scripted_net_install();
    g_settings.pipelining.store(1);
    std::vector<std::string> recipients;
    // With 100 RCPTs to a write, 250 recipients make three batches: m0 to m99 after MAIL, m100 to
    // m199, and m200 to m249 followed by DATA.
    for (int i = 0; i < 250; i++)
        recipients.push_back("m" + std::to_string(i) + "@x.test");
    ScriptedJob &job = add_job("a@x.test", recipients, kMessage);
    ScriptedServer &server = scripted_server(kServer);
    server.batches_commands = true;
    // The two refusals fall into different windows, m7 into the first and m180 into the second, so
    // a reply matched to the wrong window would show up in the statuses.
    server.rcpt_replies["m7@x.test"] = "550 no\r\n";
    server.rcpt_replies["m180@x.test"] = "450 later\r\n";
    TcpSession *session = open();
    // Two refused recipients do not spoil the transaction, since others were accepted and the
    // message went out.
    EXPECT_EQ(run_transaction(session, &node_, kServer, CAP_EHLO | CAP_PIPELINING, nullptr), 1);
    g_net.tcp_dispose(session);
    ASSERT_EQ(server.batches.size(), 3u) << "100 RCPTs a write";
    EXPECT_EQ(server.batches[0].rfind("MAIL FROM:", 0), 0u);
    EXPECT_NE(server.batches[2].find("RCPT TO:<m249@x.test>\r\nDATA\r\n"), std::string::npos);
    EXPECT_EQ(server.messages.size(), 1u);
    for (size_t i = 0; i < recipients.size(); i++) {
        int expected = i == 7     ? RCPT_STATUS_FAILED
                       : i == 180 ? RCPT_STATUS_RETRY
                                  : RCPT_STATUS_ACCEPTED;
        EXPECT_EQ(job.recipients[i].status, expected) << recipients[i];
    }
    // Counts RCPTs sent and not those accepted, so the two refused ones are included.
    EXPECT_EQ(scripted_stat(STAT_RCPT_SENT), 250);
}

} // namespace
