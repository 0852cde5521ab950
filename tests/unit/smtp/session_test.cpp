// The reply reader and the session frame: multi-line replies, EHLO capability
// lines, the HELO fallback, the second EHLO after STARTTLS and QUIT.
#include <string>
#include <vector>

#include "smtp/smtp_session.h"
#include "tests/unit/smtp/smtp_fixture.h"

namespace {

// Drives the session functions against a scripted server and checks their results, the capability
// mask, the commands sent and the number of closes. open_session connects, reads the greeting,
// introduces the client and fills the mask; repeat_ehlo rebuilds the mask on a session that is
// already open, and close_session ends it with QUIT. Tests of open_session therefore start from an
// unconnected session made by tcp_new, while the others take a connected one from the fixture's
// open.
class SessionTest : public SmtpTest {};

struct ReplyCase {
    const char *name;
    std::vector<std::string> lines; // what the server says, line by line
    // The length includes the line end, so "250 ok" counts 8.
    int result;                     // -1, or the length of the first line
    size_t left_unread;             // lines still waiting afterwards
};

TEST_F(SessionTest, ReadReplyTakesEveryLineOfOneReply)
{
    // Only the fourth character decides whether a reply goes on. In "more" it is an e and not a
    // dash, so that line ends the reply and "250 c" stays unread. A line too short to have one,
    // like "25", ends it too, and a dash further along, as in "250 x-y", has no meaning.
    const ReplyCase cases[] = {
        {"three-line greeting", {"220-a\r\n", "220-b\r\n", "220 c\r\n", "250 next\r\n"}, 7, 1},
        {"single line", {"250 ok\r\n", "250 next\r\n"}, 8, 1},
        {"non-digit line ends it", {"250-a\r\n", "more\r\n", "250 c\r\n"}, 7, 1},
        {"short line is complete", {"25\r\n", "250 next\r\n"}, 4, 1},
        {"blank fourth character", {"250 x-y\r\n", "250 next\r\n"}, 9, 1},
        {"continuation cannot be read", {"250-a\r\n", "250-b\r\n"}, -1, 0},
        {"nothing to read", {}, -1, 0},
    };
    for (const ReplyCase &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer &server = scripted_server(kServer);
        server.raw.assign(c.lines.begin(), c.lines.end());
        // Gives the session a greeting to consume first, so that the next read begins at the first
        // line of the case.
        server.raw.push_front("220 greeting\r\n");
        TcpSession *session = open();
        char greeting[64];
        ASSERT_GT(read_reply(session, greeting, sizeof greeting), 0);

        char buffer[64] = "untouched";
        EXPECT_EQ(read_reply(session, buffer, sizeof buffer), c.result);
        if (c.result > 0) {
            EXPECT_EQ(std::string(buffer), c.lines[0]);
        }
        // One line left over shows that the reader stopped at the end of its reply and did not
        // take the start of the next.
        EXPECT_EQ(server.raw.size(), c.left_unread);
        g_net.tcp_dispose(session);
        // The scripted server is the same object in every round, so lines left from this case must
        // not reach the next.
        server.raw.clear();
    }
}

TEST_F(SessionTest, AReplyOfMoreThanFiveHundredLinesIsAFailure)
{
    /* a reply (the greeting, or EHLO's) may have 500 lines; one more and the
     * server counts as not answering */
    struct {
        const char *name;
        bool in_ehlo;
        int lines;
        int result;
    } cases[] = {
        {"greeting of 500 lines", false, 500, 1},
        {"greeting of 501 lines", false, 501, -1},
        {"EHLO reply of 500 lines", true, 500, 1},
        {"EHLO reply of 501 lines", true, 501, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scripted_net_install();
        ScriptedServer &server = scripted_server(kServer);
        std::string reply;
        // Writes one line fewer than asked, as the closing line completes the count: 499 and 1 for
        // the case of 500.
        for (int i = 1; i < c.lines; i++)
            reply += "250-line " + std::to_string(i) + "\r\n";
        reply += "250 last\r\n";
        // For the greeting only the first line's code is changed to 220. The other lines keep 250,
        // as the reader does not compare codes between the lines of a reply.
        if (c.in_ehlo)
            server.ehlo_reply = reply;
        else
            server.greeting = "220" + reply.substr(3);
        TcpSession *session = g_net.tcp_new(0, 2, 0, 0);
        uint32_t mask = 0;
        EXPECT_EQ(open_session(session, kServer, 25, 1, &mask), c.result);
        // EHLO goes out once the greeting has been read; a greeting that is too long ends the
        // attempt before any command.
        EXPECT_EQ(server.commands.size(), c.in_ehlo || c.result == 1 ? 1u : 0u);
        g_net.tcp_dispose(session);
    }
}

struct OpenCase {
    const char *name;
    const char *greeting;
    const char *ehlo_reply;
    const char *helo_reply;
    int use_ehlo;
    int result;
    // Compared only when the session opened.
    uint32_t mask;
    std::vector<std::string> commands;
};

const std::string kEhlo = "EHLO client.test\r\n";
const std::string kHelo = "HELO client.test\r\n";

TEST_F(SessionTest, OpenSessionIntroducesAndCollectsCapabilities)
{
    // The expected masks are sums: 1 for an answered EHLO, 2 for SIZE, 4 for 8BITMIME, 8 for ETRN
    // and 16 for STARTTLS. So SIZE with ETRN gives 1 + 2 + 8 = 11, and all of them give 31. A
    // keyword counts by its beginning, which lets SIZEX pass as SIZE, but not when another word
    // stands before it. HELO is tried after a 500 or 502 to EHLO, but not after a 421.
    const OpenCase cases[] = {
        {"one-line EHLO reply", "220 x\r\n", "250 mx.test\r\n", "", 1, 1, 1, {kEhlo}},
        {"every extension",
         "220 x\r\n",
         "250-mx.test\r\n250-SIZE 10240000\r\n250-8BITMIME\r\n250-ETRN\r\n250 STARTTLS\r\n",
         "",
         1,
         1,
         31,
         {kEhlo}},
        {"keywords in lower case, tab before one",
         "220 x\r\n",
         "250-mx.test\r\n250-size 100\r\n250-\tetrn\r\n250 help\r\n",
         "",
         1,
         1,
         11,
         {kEhlo}},
        {"prefix match, keyword not first",
         "220 x\r\n",
         "250-mx.test\r\n250-SIZEX\r\n250-X STARTTLS\r\n250 \r\n",
         "",
         1,
         1,
         3,
         {kEhlo}},
        {"first line never examined",
         "220 x\r\n",
         "250-STARTTLS\r\n250 8BITMIME\r\n",
         "",
         1,
         1,
         5,
         {kEhlo}},
        {"a dash as fourth character goes on, digits or not",
         "220 x\r\n",
         "250-mx.test\r\nxyz-8BITMIME\r\n250 STARTTLS\r\n",
         "",
         1,
         1,
         21,
         {kEhlo}},
        {"554 greeting is still answered", "554 busy\r\n", "250 mx.test\r\n", "", 1, 1, 1, {kEhlo}},
        {"multi-line greeting",
         "220-a\r\n220-b\r\n220 c\r\n",
         "250 mx.test\r\n",
         "",
         1,
         1,
         1,
         {kEhlo}},
        {"EHLO unknown: HELO",
         "220 x\r\n",
         "500 what\r\n",
         "250 mx.test\r\n",
         1,
         1,
         0,
         {kEhlo, kHelo}},
        {"EHLO unknown, HELO refused",
         "220 x\r\n",
         "502 no\r\n",
         "550 no\r\n",
         1,
         -1,
         0,
         {kEhlo, kHelo}},
        {"EHLO 421: no HELO", "220 x\r\n", "421 closing\r\n", "250 mx.test\r\n", 1, -1, 0, {kEhlo}},
        {"ESMTP off: HELO only",
         "220 x\r\n",
         "250 mx.test\r\n",
         "250 mx.test\r\n",
         0,
         1,
         0,
         {kHelo}},
        {"EHLO reply breaks off",
         "220 x\r\n",
         "250-mx.test\r\n250-SIZE 10\r\n",
         "",
         1,
         -1,
         1,
         {kEhlo}},
        {"no greeting", "", "250 mx.test\r\n", "", 1, -1, 0, {}},
    };
    for (const OpenCase &c : cases) {
        SCOPED_TRACE(c.name);
        scripted_net_install();
        console_reset();
        ScriptedServer &server = scripted_server(kServer);
        server.greeting = c.greeting;
        server.ehlo_reply = c.ehlo_reply;
        server.helo_reply = c.helo_reply;
        TcpSession *session = g_net.tcp_new(0, 2, 0, 0);
        // Starts with a bit that none of the cases expects, so a mask that is added to and not
        // replaced would fail the comparison.
        uint32_t mask = 0x40;

        EXPECT_EQ(open_session(session, kServer, 25, c.use_ehlo, &mask), c.result);
        if (c.result == 1) {
            EXPECT_EQ(mask, c.mask);
        }
        EXPECT_EQ(server.commands, c.commands);
        if (c.result == 1) {
            EXPECT_EQ(server.closes, 0);
            EXPECT_TRUE(history_lines().empty());
        } else {
            // On failure open_session closes the connection itself, exactly once, and leaves one
            // line in the history. The session object still has to be disposed of by the caller.
            EXPECT_EQ(server.closes, 1);
            EXPECT_EQ(history_lines(), std::vector<std::string>{
                                           "Connection error during handshake with 127.0.0.2."});
        }
        g_net.tcp_dispose(session);
    }
}

TEST_F(SessionTest, SizeLineGivesTheServersLimit)
{
    // A missing number, or SIZE on the first line of the reply, gives 0. A number beyond 32 bits
    // is held at 4294967295, so it does not wrap to some small limit.
    struct {
        const char *name;
        const char *ehlo;        /* the plain session's reply */
        const char *second_ehlo; /* after TLS */
        uint32_t plain, secure;
    } cases[] = {
        {"a number", "250-mx.test\r\n250-SIZE 10240000\r\n250 8BITMIME\r\n",
         "250-mx.test\r\n250 SIZE 2000\r\n", 10240000, 2000},
        {"no number, then none", "250-mx.test\r\n250 SIZE\r\n", "250 mx.test\r\n", 0, 0},
        {"lower case, beyond 32 bits", "250-mx.test\r\n250 size 99999999999\r\n",
         "250-mx.test\r\n250-SIZE 7\r\n250 STARTTLS\r\n", 4294967295u, 7},
        {"not on the first line", "250 SIZE 100\r\n", "250 mx.test\r\n", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scripted_net_install();
        ScriptedServer &server = scripted_server(kServer);
        server.ehlo_reply = c.ehlo;
        server.second_ehlo_reply = c.second_ehlo;
        TcpSession *session = g_net.tcp_new(0, 2, 0, 0);
        uint32_t mask = 0;
        // Starts with leftovers, so the checks show that both the limit and the refusal text are
        // overwritten even when the server gives neither.
        SessionNotes notes{12345, "old", 0, 0};
        ASSERT_EQ(open_session(session, kServer, 25, 1, &mask, &notes), 1);
        EXPECT_EQ(notes.size_limit, c.plain);
        EXPECT_STREQ(notes.refusal, "");
        // Marks the scripted session as encrypted, after which the server answers with its second
        // EHLO reply.
        g_net.tcp_starttls(session, 0, 0, 0);
        ASSERT_EQ(repeat_ehlo(session, &mask, &notes), 1);
        // The limit comes from the new reply alone: a server that stated 10240000 before TLS and
        // 2000 after it leaves 2000.
        EXPECT_EQ(notes.size_limit, c.secure);
        g_net.tcp_dispose(session);
    }
}

TEST_F(SessionTest, AFailedOpeningKeepsWhatTheServerSaid)
{
    /* replies past their size bounds are named as such, not left to look like
     * a network error */
    const std::string huge_line = "220 " + std::string(1024 * 1024, 'x') + "\r\n";
    std::string many_lines;
    // Gives 500 lines that announce another, so the closing line is the 501st.
    for (int i = 0; i < 500; i++)
        many_lines += "250-line\r\n";
    many_lines += "250 last\r\n";
    // The refusal is the last thing the server said against the client, without its line end. A
    // 421 greeting is kept although EHLO is still tried and gets no answer, whereas a server that
    // greets with 220 and then falls silent has refused nothing and leaves an empty text.
    struct {
        const char *name;
        const char *greeting, *ehlo, *helo;
        const char *refusal;
    } cases[] = {
        {"421 greeting, then nothing", "421 4.3.2 too busy\r\n", "", "", "421 4.3.2 too busy"},
        {"421 to EHLO", "220 ok\r\n", "421 4.7.0 go away\r\n", "", "421 4.7.0 go away"},
        {"HELO refused", "220 ok\r\n", "500 what\r\n", "554 5.7.1 not you\r\n",
         "554 5.7.1 not you"},
        {"silent after the greeting", "220 ok\r\n", "", "", ""},
        {"a greeting line of a megabyte", huge_line.c_str(), "", "",
         "Reply too long: a line of the server's reply went on beyond 65536 characters."},
        {"an EHLO reply of 501 lines", "220 ok\r\n", many_lines.c_str(), "",
         "Reply too long: the server's reply went on beyond 500 lines."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scripted_net_install();
        ScriptedServer &server = scripted_server(kServer);
        server.greeting = c.greeting;
        server.ehlo_reply = c.ehlo;
        server.helo_reply = c.helo;
        TcpSession *session = g_net.tcp_new(0, 2, 0, 0);
        uint32_t mask = 0;
        SessionNotes notes{0, "old", 0, 0};
        EXPECT_EQ(open_session(session, kServer, 25, 1, &mask, &notes), -1);
        EXPECT_STREQ(notes.refusal, c.refusal);
        g_net.tcp_dispose(session);
    }
}

TEST_F(SessionTest, OpenSessionThatCannotConnectSaysNothing)
{
    scripted_server(kServer).refuse_connect = true;
    TcpSession *session = g_net.tcp_new(0, 2, 0, 0);
    uint32_t mask = 0;
    EXPECT_EQ(open_session(session, kServer, 25, 1, &mask), -1);
    EXPECT_TRUE(history_lines().empty());
    // No connection came about, so there is none to close and no handshake error to report.
    EXPECT_EQ(scripted_server(kServer).closes, 0);
    g_net.tcp_dispose(session);
}

TEST_F(SessionTest, ClientNameIsHeloWhenSetElseMyname)
{
    ScriptedServer &server = scripted_server(kServer);
    server.ehlo_reply = "250 mx.test\r\n";
    struct {
        const char *helo;
        const char *expected;
    } cases[] = {{"helo.test", "EHLO helo.test\r\n"},
                 {"", "EHLO client.test\r\n"},
                 {nullptr, "EHLO client.test\r\n"}};
    for (const auto &c : cases) {
        // An empty name and a null one are treated alike, and both fall back to the fixture's
        // client.test.
        set_helo(c.helo);
        server.commands.clear();
        TcpSession *session = g_net.tcp_new(0, 2, 0, 0);
        uint32_t mask = 0;
        ASSERT_EQ(open_session(session, kServer, 25, 1, &mask), 1);
        EXPECT_EQ(server.commands, std::vector<std::string>{c.expected});
        // The second EHLO has to introduce the client by the same name as the first.
        ASSERT_EQ(repeat_ehlo(session, &mask), 1);
        EXPECT_EQ(server.commands.back(), c.expected);
        g_net.tcp_dispose(session);
    }
}

struct RepeatCase {
    const char *name;
    std::string reply;
    int result;
    uint32_t mask; // starting from 31
};

TEST_F(SessionTest, RepeatEhloRenewsTheMask)
{
    // An accepted reply rebuilds the mask from nothing: 31 becomes 3 when only SIZE is listed,
    // since AUTH has no bit in it. A 502 or 421 leaves the old mask alone. When the reply breaks
    // off after its first line, the old bits are already gone and 1 remains, although the result
    // is -1. The name line of 5000 characters must be read as one line, or its rest would be taken
    // for further reply lines.
    const RepeatCase cases[] = {
        {"extensions after TLS", "250-mx.test\r\n250-SIZE 1000\r\n250 AUTH PLAIN\r\n", 1, 3},
        {"one line", "250 mx.test\r\n", 1, 1},
        {"non-digit line with a dash goes on", "250-mx.test\r\nxyz-SIZE\r\n250 ETRN\r\n", 1, 11},
        {"not understood: plain mask stays", "502 no\r\n", 1, 31},
        {"temporary failure", "421 bye\r\n", -1, 31},
        {"reply breaks off", "250-mx.test\r\n", -1, 1},
        {"long name line read whole", "250-" + std::string(5000, 'n') + "\r\n250 SIZE 1\r\n", 1, 3},
    };
    for (const RepeatCase &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer &server = scripted_server(kServer);
        server.ehlo_reply = c.reply;
        server.commands.clear();
        server.closes = 0;
        TcpSession *session = open();
        uint32_t mask = 31;
        EXPECT_EQ(repeat_ehlo(session, &mask), c.result);
        EXPECT_EQ(mask, c.mask);
        EXPECT_EQ(server.commands, std::vector<std::string>{kEhlo});
        // Unlike open_session, repeat_ehlo leaves the connection open even when it fails, so
        // closing it is up to the caller.
        EXPECT_EQ(server.closes, 0);
        g_net.tcp_dispose(session);
    }
}

TEST_F(SessionTest, CloseSessionSaysQuitAndAlwaysCloses)
{
    ScriptedServer &server = scripted_server(kServer);
    // Two lines, so the reply to QUIT is also one that continues.
    server.quit_reply = "221-bye\r\n221 now\r\n";
    TcpSession *session = open();
    EXPECT_EQ(close_session(session), 1);
    EXPECT_EQ(server.commands, std::vector<std::string>{"QUIT\r\n"});
    EXPECT_EQ(server.closes, 1);

    // The same session object can be connected again after a close.
    ASSERT_EQ(g_net.tcp_open_connection(kServer, 25, session), 1);
    // Now QUIT cannot be written, yet the result is still 1 and the count of closes goes from 1 to
    // 2, so a dead connection is released as well.
    server.fail_write_after = 0;
    EXPECT_EQ(close_session(session), 1);
    EXPECT_EQ(server.closes, 2);
    g_net.tcp_dispose(session);
}

} // namespace
