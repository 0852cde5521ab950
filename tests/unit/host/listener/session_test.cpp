/*
 * session_test.cpp - the listener's SMTP dialogue on a socket pair: a message
 * with its envelope, data and origin; pipelined groups; the answers to
 * commands out of order; relaying by client address; the hostile inputs that
 * must neither store anything nor stop the server; AUTH and STARTTLS.
 */
#include <gtest/gtest.h>

#include <thread>

#include "system/host/listener/sasl.h"
#include "system/host/listener/users.h"
#include "tests/support/process_helpers.h"
#include "tests/unit/host/listener/listener_harness.h"

namespace {

using listener_test::base_config;
using listener_test::SessionHarness;
namespace ls = tolvane::host::listener;

/* code - the first three characters of a reply. */
std::string code(const std::string &reply)
{
    // An empty reply, as when the session has closed, gives an empty code, so a comparison fails
    // cleanly instead of throwing.
    return reply.substr(0, 3);
}

/* plain - the base64 PLAIN response for user and password. */
std::string plain(const std::string &user, const std::string &password,
                  const std::string &authzid = "")
{
    // The zero bytes are added as characters; a "\0" string literal would add nothing. For alice
    // and wonderland the input is 17 bytes: a NUL, 5 letters, a NUL and 10 letters, with nothing
    // before the first NUL unless authzid is given.
    return ls::base64_encode(authzid + '\0' + user + '\0' + password);
}

/* send_message - MAIL, RCPT, DATA and a one-line message; the reply to the
 * final dot, or the first reply that was not the expected one. */
std::string send_message(SessionHarness &s, const std::string &from, const std::string &line)
{
    // Each command waits for its answer, so a refused sender or recipient is returned at once and
    // DATA is never sent. The session must have had its EHLO and have no transaction open, or MAIL
    // itself is refused.
    for (const std::string &c :
         {"MAIL FROM:<" + from + ">", std::string("RCPT TO:<x@example.test>")}) {
        std::string r = s.talk(c);
        if (code(r) != "250")
            return r;
    }
    std::string r = s.talk("DATA");
    if (code(r) != "354")
        return r;
    // talk ends what it sends with CR LF, which completes the final dot here.
    return s.talk(line + "\r\n.");
}

/* open_transaction - greeting, EHLO, MAIL, RCPT; false when any fails. */
bool open_transaction(SessionHarness &s)
{
    // The && chain sends each command only after the one before got its expected code. It reads
    // the greeting itself, so it must be the first use of a session, and it leaves one recipient
    // accepted and DATA as the next step.
    return code(s.reply()) == "220" && code(s.talk("EHLO client.test")) == "250" &&
           code(s.talk("MAIL FROM:<a@client.test>")) == "250" &&
           code(s.talk("RCPT TO:<b@example.test>")) == "250";
}

TEST(ListenerSession, TakesAMessageWithItsEnvelopeDataAndOrigin)
{
    SessionHarness s("127.0.0.1", base_config());
    EXPECT_EQ(s.reply(), "220 mx.test ESMTP ready");
    std::string ehlo = s.talk("EHLO client.test");
    // The harness joins the lines of one reply with a line feed; a hyphen after the code means
    // more follow, a space marks the last. The size is 10 * 1024 * 1024. STARTTLS and AUTH are
    // absent because this session has neither a TLS context nor a users table.
    EXPECT_EQ(ehlo, "250-mx.test\n250-PIPELINING\n250-SIZE 10485760\n250-8BITMIME\n"
                    "250 ENHANCEDSTATUSCODES");
    EXPECT_EQ(s.talk("MAIL FROM:<a@client.test> SIZE=100 BODY=8BITMIME"), "250 2.1.0 Ok");
    EXPECT_EQ(s.talk("RCPT TO:<b@example.test>"), "250 2.1.5 Ok");
    // A repeated recipient is still answered with 250, but the envelope checked below holds it
    // once, in its first spelling.
    EXPECT_EQ(s.talk("RCPT TO:<B@Example.TEST>"), "250 2.1.5 Ok"); /* the same mailbox */
    EXPECT_EQ(s.talk("RCPT TO:<c@example.test>"), "250 2.1.5 Ok");
    EXPECT_EQ(code(s.talk("DATA")), "354");
    // A client doubles a dot that starts a line, so that the line cannot be taken for the end. The
    // session removes one of the two and stores each CR LF as a line feed, which gives ".a line
    // with a dot" below; the final dot is not stored.
    s.send("Subject: hi\r\n\r\n..a line with a dot\r\n.\r\n");
    EXPECT_EQ(s.reply(), "250 2.0.0 Ok: queued as J1");

    /* a second message on the same connection, pipelined, from the null sender */
    s.send("MAIL FROM:<>\r\nRCPT TO:<d@example.test>\r\nDATA\r\n");
    EXPECT_EQ(s.reply(), "250 2.1.0 Ok");
    EXPECT_EQ(s.reply(), "250 2.1.5 Ok");
    EXPECT_EQ(code(s.reply()), "354");
    s.send("x\r\n.\r\n");
    EXPECT_EQ(code(s.reply()), "250");
    EXPECT_EQ(s.talk("QUIT"), "221 2.0.0 Bye");
    EXPECT_TRUE(s.closed());

    // The messages are read only after the session has closed, when both must have reached the
    // owner.
    auto taken = s.owner.messages();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].envelope.sender, "a@client.test");
    EXPECT_EQ(taken[0].envelope.recipients,
              (std::vector<std::string>{"b@example.test", "c@example.test"}));
    EXPECT_EQ(taken[0].data, "Subject: hi\n\n.a line with a dot\n");
    EXPECT_EQ(taken[0].envelope.origin.helo, "client.test");
    EXPECT_EQ(taken[0].envelope.origin.client_address, "127.0.0.1");
    // The name reflects how the client spoke: EHLO alone gives ESMTP, and the tests further down
    // see ESMTPA after a login and ESMTPSA after a login over TLS.
    EXPECT_EQ(taken[0].envelope.origin.protocol, "ESMTP");
    EXPECT_EQ(taken[1].envelope.sender, "");
    EXPECT_EQ(taken[1].data, "x\n");
}

/* Commands out of order or malformed: the answer, and the session goes on. */
TEST(ListenerSession, AnswersCommandsOutOfOrderAndMalformed)
{
    struct Case {
        std::vector<std::string> before; /* sent first, each must get 2xx or 3xx */
        std::string command;
        std::string reply_start;
    };
    const std::string mail = "MAIL FROM:<a@client.test>";
    // Several rows sit right on a boundary. 10485761 is one byte over the announced size. SIZE is
    // refused after HELO, since that greeting offers no extensions. A bare name without a domain
    // is taken for postmaster but not for root. DATA without any accepted recipient gets 554 and
    // not 503.
    const Case cases[] = {
        {{}, "MAIL FROM:<a@client.test>", "503 5.5.1"},
        {{"EHLO c"}, "RCPT TO:<b@example.test>", "503 5.5.1"},
        {{"EHLO c", mail}, "DATA", "554 5.5.1"},
        {{"EHLO c", mail}, mail, "503 5.5.1 Error: nested"},
        {{}, "EHLO", "501 5.5.4"},
        {{"EHLO c"}, "MAIL FROM:a@client.test", "501 5.5.4"},
        {{"EHLO c", mail}, "RCPT TO:<>", "553 5.1.3"},
        {{"EHLO c", mail}, "RCPT TO:<postmaster>", "250 2.1.5"},
        {{"EHLO c", mail}, "RCPT TO:<root>", "553 5.1.3"},
        {{"EHLO c", mail}, "RCPT TO:<b@example.test> NOTIFY=NEVER", "555 5.5.4"},
        {{"EHLO c"}, "MAIL FROM:<a@client.test> FOO=1", "555 5.5.4"},
        {{"EHLO c"}, "MAIL FROM:<a@client.test> SIZE=10485761", "552 5.3.4"},
        {{"HELO c"}, "MAIL FROM:<a@client.test> SIZE=10", "555 5.5.4"},
        {{"EHLO c"}, "AUTH PLAIN", "502 5.5.1"},
        {{"EHLO c"}, "STARTTLS", "502 5.5.1"},
        {{}, "VRFY someone", "252 2.0.0"},
        {{}, "EXPN list", "502 5.5.1"},
        {{}, "HELP", "214 2.0.0"},
        {{}, "NOOP", "250 2.0.0"},
        {{"EHLO c", mail}, "RSET", "250 2.0.0"},
        {{}, "WHAT now", "500 5.5.2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        // Each case has its own session, so neither the state nor the count of errors carries
        // over.
        SessionHarness s("127.0.0.1", base_config());
        ASSERT_EQ(code(s.reply()), "220");
        for (const std::string &b : c.before) {
            std::string r = s.talk(b);
            // When no reply came, r[0] is the terminating zero character, so the assertion fails
            // without reading past the string.
            ASSERT_TRUE(r[0] == '2' || r[0] == '3') << b << ": " << r;
        }
        EXPECT_EQ(s.talk(c.command).rfind(c.reply_start, 0), 0u);
        EXPECT_EQ(code(s.talk("NOOP")), "250"); /* still talking */
    }
}

TEST(ListenerSession, RelaysOnlyForLoopbackAndTrustedNetworks)
{
    struct Case {
        const char *client;
        const char *rcpt;
        const char *rcpt_reply;
    };
    const Case cases[] = {
        {"127.0.0.1", "b@example.test", "250 2.1.5 Ok"},
        {"127.3.4.5", "b@example.test", "250 2.1.5 Ok"},
        {"::1", "b@example.test", "250 2.1.5 Ok"},
        {"192.0.2.77", "b@example.test", "250 2.1.5 Ok"}, /* in the trusted network */
        {"198.51.100.9", "b@example.test", "550 5.7.1 relaying denied"},
        {"2001:db8::1", "b@example.test", "550 5.7.1 relaying denied"},
        /* postmaster is taken from anyone, bare or at a local domain only */
        {"198.51.100.9", "Postmaster", "250 2.1.5 Ok"},
        {"198.51.100.9", "postmaster@MX.test", "250 2.1.5 Ok"},
        {"198.51.100.9", "postmaster@example.test", "550 5.7.1 relaying denied"},
        {"198.51.100.9", "root@mx.test", "550 5.7.1 relaying denied"},
    };
    ls::ServerConfig config = base_config();
    // These domains decide the postmaster rows: MX.test matches mx.test whatever the case of the
    // letters, while example.test is not in the list and is refused.
    config.local_domains = {"localhost", "mx.test"};
    std::string why;
    ASSERT_TRUE(ls::parse_networks("192.0.2.0/24", &config.trusted_networks, &why));
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.client) + " " + c.rcpt);
        SessionHarness s(c.client, config);
        ASSERT_EQ(code(s.reply()), "220");
        ASSERT_EQ(code(s.talk("EHLO c")), "250");
        ASSERT_EQ(code(s.talk("MAIL FROM:<a@client.test>")), "250");
        EXPECT_EQ(s.talk(std::string("RCPT TO:<") + c.rcpt + ">"), c.rcpt_reply);
        // DATA confirms the answer to RCPT: a refused recipient must leave the transaction without
        // one, so DATA gets 554 instead of 354.
        EXPECT_EQ(code(s.talk("DATA")), c.rcpt_reply[0] == '2' ? "354" : "554");
    }
}

/* Hostile input: each case gets its answer, nothing is stored, and where the
 * session goes on, a clean message afterwards is still taken. */
TEST(ListenerSession, HostileInputStoresNothing)
{
    const std::string big(100 * 1024, 'x');
    struct Case {
        const char *name;
        bool in_data;      /* sent after DATA's 354, else after EHLO */
        std::string bytes; /* sent in one write */
        const char *reply_start;
        bool closes;
    };
    // The strings with a NUL carry their length, 8 bytes each, because a plain literal would end
    // at the zero byte. The large message is 11 MiB against a limit of 10 MiB. In the last row a
    // second EHLO has MAIL behind it in the same write; a client must wait for the EHLO reply, so
    // this one ends the session.
    const Case cases[] = {
        {"100 kB command line", false, "MAIL FROM:<" + big + "@b.test>\r\n", "500 5.5.2", false},
        {"100 kB data line", true, "Subject: x\r\n\r\n" + big + "\r\n.\r\n", "550 5.6.0", false},
        {"NUL in a command", false, std::string("NOOP\0x\r\n", 8), "500 5.5.2", false},
        {"NUL in the data", true, std::string("a\0b\r\n.\r\n", 8), "550 5.6.0", false},
        {"bare LF in a command", false, "NOOP\n", "500 5.5.2", false},
        {"bare CR in a command", false, "NOOP\rx\r\n", "500 5.5.2", false},
        {"message over the size limit", true, std::string(11 * 1024 * 1024, 'y') + "\r\n.\r\n",
         "552 5.3.4", false},
        {"EHLO and MAIL in one write", false, "EHLO c\r\nMAIL FROM:<a@client.test>\r\n",
         "554 5.5.0", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SessionHarness s("127.0.0.1", base_config());
        if (c.in_data) {
            ASSERT_TRUE(open_transaction(s));
            ASSERT_EQ(code(s.talk("DATA")), "354");
        } else {
            ASSERT_EQ(code(s.reply()), "220");
            ASSERT_EQ(code(s.talk("EHLO client.test")), "250");
        }
        // The write runs on its own thread so that replies can be read meanwhile. An 11 MiB write
        // does not fit in a socket buffer and would block this thread for as long as the other
        // side stops reading.
        std::thread writer([&] { s.send(c.bytes); });
        std::string r = s.reply(10000);
        writer.join();
        EXPECT_EQ(r.rfind(c.reply_start, 0), 0u) << r;
        if (c.closes) {
            EXPECT_TRUE(s.closed());
        } else {
            EXPECT_EQ(code(s.talk("RSET")), "250");
            // The job id J1 shows that this is the first message to be queued, so the refused
            // input before it took no id.
            EXPECT_EQ(send_message(s, "a@client.test", "clean"), "250 2.0.0 Ok: queued as J1");
        }
        auto taken = s.owner.messages();
        ASSERT_EQ(taken.size(), c.closes ? 0u : 1u);
        if (!c.closes) {
            EXPECT_EQ(taken[0].data, "clean\n");
        }
    }
}

/* SMTP smuggling: a message whose data ends in something a receiver may take
 * for the end marker (a dot between bare LFs or CRs), followed by a second
 * transaction. Only CR LF . CR LF ends the data, so all of it is one message;
 * that message is refused for its bare line end and the session ends with the
 * refusal: the hidden MAIL, RCPT and DATA never run, nothing is queued. */
TEST(ListenerSession, SmuggledTransactionsAreNeverRun)
{
    // The hidden commands have their own line end, so that a receiver tolerant of bare line feeds
    // or carriage returns would be tempted by them as well.
    struct Case {
        const char *false_end; /* after "hi", in place of CR LF . CR LF */
        const char *line_end;  /* of the hidden commands */
        const char *reply;
    };
    // The reply names the bare line end that comes first, which decides the mixed rows: in "\n.\r"
    // the LF is met before the CR. In "\r\n.\r" the last CR is bare because the M of MAIL follows
    // it, and in "\r\n.\r\r\n" the first CR after the dot is bare because another CR follows.
    const Case cases[] = {
        {"\n.\r\n", "\r\n", "550 5.6.0 Error: bare <LF>"},
        {"\n.\n", "\r\n", "550 5.6.0 Error: bare <LF>"},
        {"\r\n.\n", "\r\n", "550 5.6.0 Error: bare <LF>"},
        {"\n.\n", "\n", "550 5.6.0 Error: bare <LF>"},
        {"\r.\r\n", "\r\n", "550 5.6.0 Error: bare <CR>"},
        {"\r\n.\r", "\r\n", "550 5.6.0 Error: bare <CR>"},
        {"\r.\r", "\r\n", "550 5.6.0 Error: bare <CR>"},
        {"\r\n.\r\r\n", "\r\n", "550 5.6.0 Error: bare <CR>"},
        {"\r\n\r.\r\n", "\r\n", "550 5.6.0 Error: bare <CR>"},
        {"\n.\r", "\r", "550 5.6.0 Error: bare <LF>"},
    };
    for (const Case &c : cases) {
        std::string end = c.line_end;
        // PrintToString shows the control characters as escapes, so a failing case can be told
        // from the trace.
        SCOPED_TRACE(testing::PrintToString(std::string(c.false_end) + " / " + end));
        SessionHarness s("127.0.0.1", base_config());
        ASSERT_TRUE(open_transaction(s));
        ASSERT_EQ(code(s.talk("DATA")), "354");
        // The closing CR LF . CR LF gives a true end to the rows whose hidden lines end in a bare
        // LF or CR. In the other rows the dot after "evil" already ends the data, and what follows
        // is left over as further input.
        s.send("Subject: x\r\n\r\nhi" + std::string(c.false_end) + "MAIL FROM:<evil@x.test>" + end +
               "RCPT TO:<v@example.test>" + end + "DATA" + end + "evil" + end + "." + end +
               "\r\n.\r\n");
        std::string r = s.reply();
        EXPECT_EQ(r.rfind(c.reply, 0), 0u) << r;
        // A long data line is refused with the same code but leaves the session open. Here the
        // session must be over, so NOOP gets no answer at all.
        s.send("NOOP\r\n");
        EXPECT_EQ(s.reply(), "");
        EXPECT_TRUE(s.closed());
        EXPECT_TRUE(s.owner.messages().empty());
    }
}

TEST(ListenerSession, TalkBeforeTheGreetingOrBehindDataIsRefused)
{
    const std::string burst = "EHLO c\r\nMAIL FROM:<a@client.test>\r\nRCPT TO:<b@example.test>\r\n"
                              "DATA\r\nSubject: x\r\n\r\nspam\r\n.\r\nQUIT\r\n";
    {
        // The last argument is text the client has sent before the session greets it. The 554
        // comes in place of the 220, and none of the commands in the burst is answered.
        SessionHarness s("127.0.0.1", base_config(), nullptr, nullptr, burst);
        EXPECT_EQ(s.reply(), "554 5.5.0 Error: SMTP protocol synchronization");
        EXPECT_TRUE(s.closed());
        EXPECT_TRUE(s.owner.messages().empty());
    }
    {
        SessionHarness s("127.0.0.1", base_config());
        ASSERT_TRUE(open_transaction(s));
        // The message text follows DATA in the same write, without waiting for the 354. The first
        // reply must therefore be 554, and the session ends although the transaction before it was
        // in order.
        s.send("DATA\r\nSubject: x\r\n\r\nspam\r\n.\r\n");
        EXPECT_EQ(code(s.reply()), "554");
        EXPECT_TRUE(s.closed());
        EXPECT_TRUE(s.owner.messages().empty());
    }
}

TEST(ListenerSession, TenThousandRecipientsKeepTheFirstThousand)
{
    SessionHarness s("127.0.0.1", base_config());
    ASSERT_EQ(code(s.reply()), "220");
    ASSERT_EQ(code(s.talk("EHLO c")), "250");
    std::string group = "MAIL FROM:<a@client.test>\r\n";
    for (int i = 0; i < 10000; i++)
        group += "RCPT TO:<r" + std::to_string(i) + "@example.test>\r\n";
    // The group is about 300 kB and brings 10001 replies. If one thread wrote everything first,
    // both sides could block, the session on replies nobody reads and the test on a full socket
    // buffer.
    std::thread writer([&] { s.send(group); });
    int ok = 0, too_many = 0;
    for (int i = 0; i < 10001; i++) {
        std::string r = s.reply();
        ok += code(r) == "250";
        too_many += r.rfind("452 4.5.3", 0) == 0;
    }
    writer.join();
    // One reply for MAIL and 1000 for the accepted recipients make 1001; the other 9000 get 452, a
    // temporary code that lets a client send to them in another transaction. Neither those
    // refusals nor the number of RCPT commands ends the session, unlike the bad and idle commands
    // in the limits test below.
    EXPECT_EQ(ok, 1001);
    EXPECT_EQ(too_many, 9000);
    // Recipients over the limit do not spoil the transaction: the message is taken for those
    // already accepted.
    EXPECT_EQ(code(s.talk("DATA")), "354");
    EXPECT_EQ(code(s.talk("x\r\n.")), "250");
    auto taken = s.owner.messages();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].envelope.recipients.size(), 1000u);
    // The first thousand are kept in the order they came, r0 to r999.
    EXPECT_EQ(taken[0].envelope.recipients.back(), "r999@example.test");
}

TEST(ListenerSession, ClientsThatStallOrVanishLeaveNothing)
{
    ls::ServerConfig config = base_config();
    // Short enough to keep the test quick. The limit applies both between commands and inside a
    // message, as the next two blocks show.
    config.limits.idle_timeout = std::chrono::milliseconds(300);
    {
        SessionHarness s("127.0.0.1", config); /* a command never finished */
        ASSERT_EQ(code(s.reply()), "220");
        // Without its line end this is no command yet, so the only reply that can come is the one
        // for the timeout.
        s.send("NOO");
        EXPECT_EQ(s.reply(), "421 4.4.2 mx.test Error: timeout exceeded");
        EXPECT_TRUE(s.closed());
    }
    {
        SessionHarness s("127.0.0.1", config); /* a message never finished */
        ASSERT_TRUE(open_transaction(s));
        ASSERT_EQ(code(s.talk("DATA")), "354");
        s.send("Subject: x\r\n\r\nhalf a messa");
        EXPECT_EQ(code(s.reply()), "421");
        EXPECT_TRUE(s.closed());
        EXPECT_TRUE(s.owner.messages().empty());
    }
    /* a client busy all the time is still held to the session time */
    config.limits.idle_timeout = std::chrono::milliseconds(5000);
    // The session time is now far below the idle time, so only the session limit can end the loops
    // below; the idle limit would need 5 seconds of silence.
    config.limits.max_session_time = std::chrono::milliseconds(600);
    for (bool in_data : {false, true}) {
        SCOPED_TRACE(in_data ? "trickling a message" : "trickling commands");
        SessionHarness s("127.0.0.1", config);
        ASSERT_TRUE(open_transaction(s));
        if (in_data) {
            ASSERT_EQ(code(s.talk("DATA")), "354");
        }
        std::string r;
        // The 40 rounds sleep at least 2 seconds in all, over three times the 600 ms limit, so the
        // loop ends by a reply and not by running out. Data lines get no answer of their own,
        // hence the short wait of 100 ms for them.
        for (int i = 0; i < 40 && r.empty(); i++) {
            s.send(in_data ? "another line\r\n" : "RCPT TO:<again@example.test>\r\n");
            r = s.reply(in_data ? 100 : 5000);
            // A 250 just means the recipient was accepted; clearing it keeps the loop going until
            // some other reply arrives.
            if (!in_data && r.rfind("250", 0) == 0) {
                r.clear();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The text differs from the idle timeout's, which proves that the right limit ended the
        // session.
        EXPECT_EQ(r, "421 4.4.2 mx.test Error: session time limit exceeded");
        EXPECT_TRUE(s.closed());
        EXPECT_TRUE(s.owner.messages().empty());
    }
    {
        SessionHarness s("127.0.0.1", base_config()); /* the client leaves in DATA */
        ASSERT_TRUE(open_transaction(s));
        ASSERT_EQ(code(s.talk("DATA")), "354");
        s.send("Subject: x\r\n\r\nhalf\r\n");
        s.hang_up();
        // The client is gone and can read no reply, so the log is the place to see that the
        // session noticed. It does so on its own time, hence the repeated look.
        EXPECT_TRUE(tvtest::wait_until(
            [&] {
                for (const std::string &l : s.log_lines())
                    if (l.find("disconnect in DATA") != std::string::npos)
                        return true;
                return false;
            },
            5000, 20));
        EXPECT_TRUE(s.owner.messages().empty());
    }
}

TEST(ListenerSession, ErrorAndCommandLimitsEndTheSession)
{
    {
        SessionHarness s("127.0.0.1", base_config());
        ASSERT_EQ(code(s.reply()), "220");
        for (int i = 0; i < 9; i++)
            ASSERT_EQ(code(s.talk("BOGUS")), "500");
        // The tenth bad command still gets its own 500, and the 421 follows as a second reply
        // before the close.
        EXPECT_EQ(code(s.talk("BOGUS")), "500");
        EXPECT_EQ(s.reply(), "421 4.7.0 mx.test Error: too many errors");
        EXPECT_TRUE(s.closed());
    }
    {
        SessionHarness s("127.0.0.1", base_config());
        ASSERT_EQ(code(s.reply()), "220");
        // Twenty commands that do nothing for a message are allowed. The next one gets the 421 in
        // place of its 250, unlike the error limit, where both replies are sent.
        for (int i = 0; i < 20; i++)
            ASSERT_EQ(code(s.talk("NOOP")), "250");
        EXPECT_EQ(s.talk("NOOP"), "421 4.7.0 mx.test Error: too many commands");
        EXPECT_TRUE(s.closed());
    }
}

TEST(ListenerSession, MessagesBeyondTheMemoryBudgetWaitForLater)
{
    ls::ServerConfig config = base_config();
    // The message below has 2048 lines of 1002 bytes, 2052096 bytes in all. That is over this
    // budget of 1048576 but well under the size limit, so the answer is the temporary 452 and not
    // the 552 for a message that is too large.
    config.limits.max_buffered_bytes = 1024 * 1024;
    SessionHarness s("127.0.0.1", config);
    ASSERT_EQ(code(s.reply()), "220");
    ASSERT_EQ(code(s.talk("EHLO c")), "250");
    ASSERT_EQ(code(s.talk("MAIL FROM:<a@client.test>")), "250");
    ASSERT_EQ(code(s.talk("RCPT TO:<b@example.test>")), "250");
    ASSERT_EQ(code(s.talk("DATA")), "354");
    std::string lines;
    for (int i = 0; i < 2 * 1024; i++)
        lines += std::string(1000, 'z') + "\r\n";
    // Written from another thread, as the session may answer or stop reading before the whole
    // message is sent.
    std::thread writer([&] { s.send(lines + ".\r\n"); });
    EXPECT_EQ(s.reply(), "452 4.3.1 Error: insufficient system storage; try again later");
    writer.join();
    // Succeeds without RSET: the 452 has ended the transaction, since MAIL would otherwise be
    // refused as nested, and the space taken by the large message no longer counts.
    EXPECT_EQ(code(send_message(s, "a@client.test", "small")), "250");
    auto taken = s.owner.messages();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].data, "small\n");
}

TEST(ListenerSession, AQueueThatFailsGetsATemporaryOrPermanentAnswer)
{
    for (bool temporary : {true, false}) {
        SessionHarness s("127.0.0.1", base_config());
        // A default Accepted stands for failure, so only the flag and the error text are filled
        // in. It is set before any message is sent, as the session asks the owner at the final
        // dot.
        s.owner.answer = ls::Accepted();
        s.owner.answer.temporary = temporary;
        s.owner.answer.error = "disk full";
        ASSERT_EQ(code(s.reply()), "220");
        ASSERT_EQ(code(s.talk("EHLO c")), "250");
        // A sending server tries again after 451 and gives up after 554, so the flag decides
        // whether the mail is kept for later or returned. Either way the session goes on.
        EXPECT_EQ(code(send_message(s, "a@client.test", "x")), temporary ? "451" : "554");
        EXPECT_EQ(code(s.talk("NOOP")), "250");
    }
}

/* A users file with one user of each hash kind. */
class ListenerAuth : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = tvtest::make_temp_dir("/tmp/tv-listener-auth-");
        ASSERT_FALSE(dir.empty());
        // One line for each user, the name and the hash with a colon between, and a comment line
        // that load has to skip. The second hash asks for a different prefix, so the tests with
        // alice and with bob cover both kinds.
        std::string file = "# users\nalice:" + ls::hash_password("wonderland") +
                           "\nbob:" + ls::hash_password("builder", "$6$") + "\n";
        ASSERT_TRUE(tvtest::write_file(dir + "/users", file));
        // The table is given the path first and reads the file in load. It belongs to the fixture,
        // and the sessions get only a pointer, so it outlives every session in a test.
        users = std::make_unique<ls::UserTable>(dir + "/users");
        std::string why;
        ASSERT_TRUE(users->load(&why)) << why;
    }
    void TearDown() override { tvtest::remove_tree(dir); }
    std::string dir;
    std::unique_ptr<ls::UserTable> users;
};

TEST_F(ListenerAuth, PlainAndLoginOnLoopback)
{
    SessionHarness s("127.0.0.1", base_config(), nullptr, users.get());
    ASSERT_EQ(code(s.reply()), "220");
    // Loopback clients are offered AUTH without TLS; the last test of this file shows that others
    // are not.
    EXPECT_NE(s.talk("EHLO c").find("AUTH PLAIN LOGIN"), std::string::npos);
    EXPECT_EQ(s.talk("AUTH PLAIN " + plain("alice", "wrong")),
              "535 5.7.8 Error: authentication failed");
    // One failure leaves the connection usable for another try. LOGIN asks for the name and the
    // password in two steps, with the prompts and the answers in base64.
    EXPECT_EQ(s.talk("AUTH LOGIN"), "334 " + ls::base64_encode("Username:"));
    EXPECT_EQ(s.talk(ls::base64_encode("bob")), "334 " + ls::base64_encode("Password:"));
    EXPECT_EQ(s.talk(ls::base64_encode("builder")), "235 2.7.0 Authentication successful");
    // A session can log in once; a second AUTH is out of order even though nothing was sent since.
    EXPECT_EQ(code(s.talk("AUTH PLAIN")), "503");
    ASSERT_EQ(code(send_message(s, "bob@client.test", "x")), "250");
    auto taken = s.owner.messages();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].envelope.origin.user, "bob");
    EXPECT_EQ(taken[0].envelope.origin.protocol, "ESMTPA");
    // Neither the accepted password nor the rejected one may reach the log.
    for (const std::string &l : s.log_lines()) {
        EXPECT_EQ(l.find("builder"), std::string::npos) << l;
        EXPECT_EQ(l.find("wrong"), std::string::npos) << l;
    }
}

TEST_F(ListenerAuth, BadExchangesAndTooManyFailures)
{
    struct Case {
        std::vector<std::string> lines;
        const char *last_reply_start;
    };
    // The first row has the right password and is refused purely for asking to act as carol. The
    // second has one NUL where two are needed, so there is no password part. A single "*" is how a
    // client cancels an exchange. An unknown user gets the same 535 as a wrong password.
    const Case cases[] = {
        {{"AUTH PLAIN " + plain("alice", "wonderland", "carol")},
         "501 5.7.0 Error: an authorization identity other than the user name"},
        {{"AUTH PLAIN " + ls::base64_encode(std::string("\0alice", 6))},
         "501 5.5.2 Error: a PLAIN response is"},
        {{"AUTH PLAIN", "*"}, "501 5.7.0"},
        {{"AUTH PLAIN not-base64!"}, "501 5.5.2"},
        {{"AUTH CRAM-MD5"}, "504 5.5.4"},
        {{"AUTH PLAIN " + plain("alice", "wonderland")}, "235"},
        {{"AUTH PLAIN", plain("nobody", "x")}, "535 5.7.8"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines[0]);
        SessionHarness s("127.0.0.1", base_config(), nullptr, users.get());
        ASSERT_EQ(code(s.reply()), "220");
        ASSERT_EQ(code(s.talk("EHLO c")), "250");
        std::string r;
        // Only the last reply is kept, so a 334 prompt on the way to it is not checked.
        for (const std::string &l : c.lines)
            r = s.talk(l);
        EXPECT_EQ(r.rfind(c.last_reply_start, 0), 0u) << r;
    }
    SessionHarness s("127.0.0.1", base_config(), nullptr, users.get());
    ASSERT_EQ(code(s.reply()), "220");
    ASSERT_EQ(code(s.talk("EHLO c")), "250");
    const std::string wrong = "AUTH PLAIN " + plain("alice", "x");
    EXPECT_EQ(code(s.talk(wrong)), "535");
    EXPECT_EQ(code(s.talk(wrong)), "535");
    // The third failure on one connection gets the 421 in place of a 535. This is separate from
    // the limit for bad commands, which allows more.
    EXPECT_EQ(s.talk(wrong), "421 4.7.0 mx.test Error: too many authentication failures");
    EXPECT_TRUE(s.closed());
}

/* Failures across connections: the next attempts from the same address, or
 * for the same user from anywhere, wait longer and longer before they are
 * judged (the right password too); a success forgets its own address and
 * user. Each failure is a
 * log line a log watcher can match with the client's address. */
TEST_F(ListenerAuth, FailuresSlowTheNextAttemptsAcrossConnections)
{
    // The wait starts at 100 ms after one failure and doubles with each further one up to 400 ms.
    // The object is shared by all sessions below, which is how the failures outlast a connection,
    // and it must outlive them.
    ls::AuthThrottle throttle(std::chrono::milliseconds(100), std::chrono::milliseconds(400));
    // Opens a new connection for each attempt and times just the AUTH command, so connecting and
    // EHLO do not count. The waits are checked only from below, 10 ms under the nominal value,
    // because checking the password adds time of its own.
    auto timed_auth = [&](const char *address, const std::string &password, double *seconds) {
        SessionHarness s(address, base_config(), nullptr, users.get(), "", &throttle);
        EXPECT_EQ(code(s.reply()), "220");
        EXPECT_EQ(code(s.talk("EHLO c")), "250");
        auto begun = std::chrono::steady_clock::now();
        std::string r = s.talk("AUTH PLAIN " + plain("alice", password));
        *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        return r;
    };
    double seconds = 0;
    {
        SessionHarness s("127.0.0.1", base_config(), nullptr, users.get(), "", &throttle);
        ASSERT_EQ(code(s.reply()), "220");
        ASSERT_EQ(code(s.talk("EHLO c")), "250");
        // Two failures stay below the three that would end the connection. The address and the
        // user now stand at two each.
        for (int i = 0; i < 2; i++)
            EXPECT_EQ(code(s.talk("AUTH PLAIN " + plain("alice", "guess"))), "535");
        bool logged = false;
        for (const std::string &line : s.log_lines())
            logged = logged || line.find("127.0.0.1: authentication failed for user alice") !=
                                   std::string::npos;
        EXPECT_TRUE(logged);
    }
    EXPECT_EQ(code(timed_auth("127.0.0.1", "guess", &seconds)), "535");
    EXPECT_GE(seconds, 0.19) << "two failures from this address: 200 ms";
    // This address has no failures, so the wait comes from the user alone. The success then clears
    // alice and 127.0.0.2.
    EXPECT_EQ(code(timed_auth("127.0.0.2", "wonderland", &seconds)), "235");
    EXPECT_GE(seconds, 0.39) << "three failures for this user: 400 ms, the longest";
    EXPECT_EQ(code(timed_auth("127.0.0.1", "wonderland", &seconds)), "235");
    EXPECT_GE(seconds, 0.39) << "the success elsewhere forgot the user, not this address";
}

TEST_F(ListenerAuth, AwayFromLoopbackOnlyOverTlsThenRelaying)
{
    // The context belongs to the test: both sessions borrow it, and it is freed only after their
    // blocks have ended.
    SSL_CTX *tls = listener_test::make_tls_context(dir);
    ASSERT_NE(tls, nullptr);
    {
        // This address is neither loopback nor in a trusted network, so it has to use TLS before
        // AUTH and AUTH before relaying. The block takes these steps in order and checks what is
        // refused before each.
        SessionHarness s("198.51.100.9", base_config(), tls, users.get());
        ASSERT_EQ(code(s.reply()), "220");
        std::string ehlo = s.talk("EHLO c");
        EXPECT_NE(ehlo.find("STARTTLS"), std::string::npos);
        EXPECT_EQ(ehlo.find("AUTH"), std::string::npos);
        // AUTH is refused as well as left out of the EHLO reply, so a client that tries it anyway
        // does not get a prompt for its password in clear text.
        EXPECT_EQ(code(s.talk("AUTH PLAIN")), "538");
        ASSERT_EQ(s.talk("STARTTLS"), "220 2.0.0 Ready to start TLS");
        ASSERT_TRUE(s.start_tls());
        EXPECT_EQ(code(s.talk("MAIL FROM:<alice@client.test>")), "503"); /* EHLO again first */
        // The offers have changed places: STARTTLS is gone once TLS runs, and AUTH appears.
        ehlo = s.talk("EHLO c");
        EXPECT_EQ(ehlo.find("STARTTLS"), std::string::npos);
        EXPECT_NE(ehlo.find("AUTH PLAIN LOGIN"), std::string::npos);
        ASSERT_EQ(code(s.talk("MAIL FROM:<alice@client.test>")), "250");
        // Encryption alone gives no right to relay; the same recipient is accepted after the login
        // below.
        EXPECT_EQ(s.talk("RCPT TO:<x@example.test>"), "550 5.7.1 relaying denied");
        // The refused recipient left MAIL in force, and the MAIL in send_message would be rejected
        // as nested without this.
        ASSERT_EQ(code(s.talk("RSET")), "250");
        EXPECT_EQ(code(s.talk("AUTH PLAIN " + plain("alice", "wonderland"))), "235");
        ASSERT_EQ(code(send_message(s, "alice@client.test", "x")), "250");
        auto taken = s.owner.messages();
        ASSERT_EQ(taken.size(), 1u);
        EXPECT_EQ(taken[0].envelope.origin.protocol, "ESMTPSA");
        // Only the start is compared, as the two ends may agree on a different TLS 1.x version.
        EXPECT_EQ(taken[0].envelope.origin.tls.rfind("TLSv1.", 0), 0u);
    }
    {
        /* plain text behind STARTTLS would land inside the secured dialogue */
        SessionHarness s("127.0.0.1", base_config(), tls, users.get());
        ASSERT_EQ(code(s.reply()), "220");
        ASSERT_EQ(code(s.talk("EHLO c")), "250");
        s.send("STARTTLS\r\nMAIL FROM:<a@client.test>\r\n");
        // The 554 comes in place of the 220, so the handshake never starts and the MAIL behind it
        // is not carried over.
        EXPECT_EQ(code(s.reply()), "554");
        EXPECT_TRUE(s.closed());
    }
    SSL_CTX_free(tls);
}

} // namespace
