/*
 * session_test.cpp - plain connections of the session library against a real
 * server on loopback: connecting, refusals and time-outs, line reads (pieces,
 * partial lines, time-outs that lose nothing), immediate and buffered writes,
 * formatting limits.
 */
#include "tests/integration/tcpip/tcpip_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace {

constexpr int kFirstPort = 21000;
constexpr int kLastPort = 21399;

TEST_F(TcpipTest, ExchangesLinesAndNamesThePeer)
{
    TestServer server(kServerAddress, kFirstPort, kLastPort);
    // The server's side fills these while the client runs, so they are compared only after
    // server.wait().
    std::string got_ehlo, got_quit;
    server.serve([&](PeerConnection &c) {
        c.send("220 peer ready\r\n250-first\r\n250 last\r\n");
        got_ehlo = c.read_line(3000).value_or("");
        c.send("250 hello client.test\r\n");
        got_quit = c.read_line(3000).value_or("");
        c.send("221 bye\r\n");
    });
    connect_to(server);

    char name[8191];
    ASSERT_EQ(tcp_getpeername(session, name, sizeof name, 0), 1);
    EXPECT_STREQ(name, kServerAddress);
    char tiny[5] = "xxxx";
    EXPECT_EQ(tcp_getpeername(session, tiny, sizeof tiny, 0), 0) << "an address cut short";
    EXPECT_STREQ(tiny, "");

    // three lines that arrived in one segment come out one by one
    EXPECT_EQ(gets(), "220 peer ready\r\n");
    EXPECT_EQ(gets(), "250-first\r\n");
    EXPECT_EQ(gets(), "250 last\r\n");
    // The return value is the number of characters sent: 5 for "EHLO ", 11 for the name and 2 for
    // the line end make 18.
    EXPECT_EQ(tcp_bprintf(0, session, "EHLO %s\r\n", "client.test"), 18);
    EXPECT_EQ(gets(), "250 hello client.test\r\n");
    EXPECT_EQ(tcp_bputs(0, session, "QUIT\r\n"), 6);
    EXPECT_EQ(gets(), "221 bye\r\n");
    // rc starts at 1 so that the check can only pass when the read has set it. A closed peer gives
    // a negative value, unlike a time-out, which gives 0.
    int rc = 1;
    EXPECT_EQ(gets(1024, &rc), "");
    EXPECT_LT(rc, 0) << "the peer has closed";
    EXPECT_EQ(tcp_close_connection(session), 1);
    EXPECT_EQ(tcp_getpeername(session, name, sizeof name, 0), 0);
    server.wait();
    EXPECT_EQ(got_ehlo, "EHLO client.test\r\n");
    EXPECT_EQ(got_quit, "QUIT\r\n");
}

struct ReadCase {
    const char *what;
    std::vector<std::string> chunks; // sent with a pause between them, then the peer closes
    // The size includes the terminator, so one read gives at most size - 1 characters. With 8, an
    // 18-character line comes as 7, 7 and 4.
    int32_t size;
    std::vector<std::string> expected; // what the reads give before the failure
};

TEST_F(TcpipTest, ReadsLinesWithinTheCallersBuffer)
{
    // With its line end this is 20002 characters. The caller's 30000 bytes would hold them, but
    // the expected pieces are 16384 and 3618: the read buffer is the tighter limit.
    const std::string huge(20000, 'h');
    const std::vector<ReadCase> cases = {
        {"a long line comes in pieces",
         {"abcdefghijklmnop\r\n"},
         8,
         {"abcdefg", "hijklmn", "op\r\n"}},
        {"a line that just fits", {"abcd\n"}, 6, {"abcd\n"}},
        {"one character too many", {"abcd\n"}, 5, {"abcd", "\n"}},
        {"a line across segments", {"25", "0 o", "k\r", "\n"}, 64, {"250 ok\r\n"}},
        {"the peer closes mid-line", {"250 ok\r\n250 part"}, 64, {"250 ok\r\n", "250 part"}},
        {"a line longer than the read buffer",
         {huge + "\r\n"},
         30000,
         {huge.substr(0, 16384), huge.substr(16384) + "\r\n"}},
        {"a bare line feed", {"\n"}, 4, {"\n"}},
    };
    for (const ReadCase &tc : cases) {
        SCOPED_TRACE(tc.what);
        // Each case gets a new server, while the session is the fixture's and is reused; it is
        // closed at the end of the round before it connects again.
        TestServer server(kServerAddress, kFirstPort, kLastPort);
        server.serve([&](PeerConnection &c) {
            for (const std::string &chunk : tc.chunks) {
                c.send(chunk);
                // The pause lets the chunks arrive separately. Sent back to back, the kernel could
                // join them and the case of a line across segments would test nothing.
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
        });
        connect_to(server);
        for (const std::string &want : tc.expected) {
            // guard bytes behind the caller's size must stay untouched
            std::vector<char> buf((size_t)tc.size + 16, '#');
            int n = tcp_gets(session, buf.data(), tc.size);
            // A wrong length stops the test here, because the later reads would be out of step
            // with the expected list.
            ASSERT_EQ(n, (int)want.size());
            // The string is built up to the terminator, so this also shows that the read put one
            // in the right place.
            EXPECT_EQ(std::string(buf.data()), want);
            for (size_t i = (size_t)tc.size; i < buf.size(); i++)
                ASSERT_EQ(buf[i], '#') << "written beyond the buffer at " << i;
        }
        int rc = 1;
        gets(tc.size, &rc);
        EXPECT_LT(rc, 0) << "then the failure";
        tcp_close_connection(session);
        server.wait();
    }
}

TEST_F(TcpipTest, ReadTimeOutKeepsWhatArrived)
{
    ASSERT_EQ(tcp_set_global(instance, TCP_OPT_TIMEOUT, 1), 1);
    TestServer server(kServerAddress, kFirstPort, kLastPort);
    server.serve([&](PeerConnection &c) {
        c.send("25");
        // The rest comes after 1.6 s: later than the first read's time-out of 1 s, but within the
        // second read's, which runs until about 2 s.
        std::this_thread::sleep_for(std::chrono::milliseconds(1600));
        c.send("0 late\r\n");
        c.read_line(3000); // until the client is done
    });
    connect_to(server);

    auto start = std::chrono::steady_clock::now();
    int rc = 1;
    EXPECT_EQ(gets(1024, &rc), "");
    double waited = seconds_since(start);
    EXPECT_EQ(rc, 0) << "a time-out gives 0";
    // The lower bound allows for coarse timers. The upper one lies below 1.6 s, so the read must
    // have ended by its time-out and not because the rest arrived.
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 1.5);

    // the two characters that came before the time-out are not lost
    EXPECT_EQ(gets(), "250 late\r\n");
    tcp_bputs(0, session, "QUIT\r\n");
    server.wait();
}

TEST_F(TcpipTest, CallersBoundsCutWaitsShort)
{
    /* the time-out is 5 s; a read may be asked to wait less, and a
     * connection's deadline ends every read and write by its time, also the
     * waits of calls that began before it fell due */
    TestServer server(kServerAddress, kFirstPort, kLastPort);
    server.serve([&](PeerConnection &c) {
        c.read_line(8000); // says nothing until the client is done
    });
    connect_to(server);
    char buf[64];

    auto start = std::chrono::steady_clock::now();
    // The third number, 300, is in milliseconds. Ending well before 1 s shows that the call's own
    // limit was used and not the 5 s time-out.
    EXPECT_EQ(tcp_gets_within(session, buf, sizeof buf, 300), 0);
    double waited = seconds_since(start);
    EXPECT_GE(waited, 0.25);
    EXPECT_LT(waited, 1.0);

    // The deadline is in seconds from this call. The read below names no limit of its own, so only
    // the deadline can end it after about 1 s.
    ASSERT_EQ(tcp_set_deadline(session, 1), 1);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(tcp_gets(session, buf, sizeof buf), 0);
    waited = seconds_since(start);
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 1.8);
    EXPECT_LT(tcp_bputs(0, session, "QUIT\r\n"), 1) << "past the deadline nothing is sent";

    /* a new connection starts without the old one's deadline */
    EXPECT_EQ(tcp_close_connection(session), 1);
    // The deadline belongs to a connection, not to the session, so setting one while closed is
    // refused.
    EXPECT_EQ(tcp_set_deadline(session, 1), 0) << "no connection";
    server.wait();
    TestServer second(kServerAddress, kFirstPort, kLastPort);
    second.serve([&](PeerConnection &c) {
        // 1.3 s is longer than the old deadline of 1 s, so a deadline carried over into this
        // connection would make the read fail before the greeting comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(1300));
        c.send("220 late but in time\r\n");
        c.read_line(3000);
    });
    connect_to(second);
    EXPECT_EQ(gets(), "220 late but in time\r\n");
    tcp_bputs(0, session, "QUIT\r\n");
    second.wait();
}

TEST_F(TcpipTest, ConnectFailuresGiveMinusOne)
{
    // Nothing listens on this port, so the system refuses the connection at once and no waiting is
    // involved.
    int refused_port = unused_port(kSilentAddress, 21800, 21899);
    ASSERT_NE(refused_port, 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tcp_open_connection(kSilentAddress, refused_port, session), -1);
    EXPECT_LT(seconds_since(start), 1.0) << "a refusal needs no time-out";

    // Valid ports are 1 to 65535. 65536 is the first value that no longer fits the 16-bit port
    // field, where it would turn into 0.
    struct {
        const char *host;
        int32_t port;
    } bad[] = {{nullptr, 25},
               {"", 25},
               {kServerAddress, 0},
               {kServerAddress, -1},
               {kServerAddress, 65536}};
    for (const auto &b : bad) {
        SCOPED_TRACE(b.host ? b.host : "(null)");
        EXPECT_EQ(tcp_open_connection(b.host, b.port, session), -1);
    }
    EXPECT_EQ(tcp_open_connection(kServerAddress, 25, nullptr), -1);

    // nothing of a failed connection is usable
    char buf[64];
    // The checks accept 0 or a negative value: what matters is that no call reports success on a
    // session without a connection.
    EXPECT_LT(tcp_gets(session, buf, sizeof buf), 1);
    EXPECT_LT(tcp_bputs(0, session, "NOOP\r\n"), 1);
    EXPECT_LT(tcp_puts(session, "data\r\n"), 1);
    EXPECT_EQ(tcp_flush(session), 0);
    EXPECT_NE(tcp_starttls(session, 0, 0, 0), 1);
    EXPECT_EQ(tcp_is_secure(session), 0);
    EXPECT_EQ(tcp_close_connection(session), 1) << "closing without a connection is no error";
}

TEST_F(TcpipTest, ConnectTimesOutOnAPeerThatNeverAnswers)
{
    // a listener with a full accept queue drops further SYNs: the connect hangs
    TestServer server(kSilentAddress, 21900, 21999, 0);
    ASSERT_TRUE(server.ok());
    // This connection is never accepted, since serve() is not called, and so it occupies the
    // queue. It must be made before the session tries, or the session would get the free place.
    int filler = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)server.port());
    inet_pton(AF_INET, kSilentAddress, &sa.sin_addr);
    ASSERT_EQ(connect(filler, (struct sockaddr *)&sa, sizeof sa), 0);

    ASSERT_EQ(tcp_set_global(instance, TCP_OPT_TIMEOUT, 1), 1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tcp_open_connection(kSilentAddress, server.port(), session), -1);
    double waited = seconds_since(start);
    EXPECT_GE(waited, 0.9);
    // The bounds put the failure at the time-out of 1 s, far from the much longer time the system
    // itself would keep retrying.
    EXPECT_LT(waited, 2.0);
    close(filler);
}

TEST_F(TcpipTest, BufferedDataWaitsForFlushAndKeepsItsOrder)
{
    TestServer server(kServerAddress, kFirstPort, kLastPort);
    std::string before_flush, after_flush, mixed, bulk;
    // Each "go" tells the client that the server has finished collecting one stage, so the data of
    // two stages cannot run together.
    server.serve([&](PeerConnection &c) {
        before_flush = c.read_until_quiet(300, 300);
        c.send("go\r\n");
        after_flush = c.read_until_quiet(300, 3000);
        c.send("go\r\n");
        mixed = c.read_until_quiet(300, 3000);
        c.send("go\r\n");
        bulk = c.read_until_quiet(500, 10000);
    });
    connect_to(server);

    EXPECT_EQ(tcp_puts(session, "line one\r\n"), 10);
    EXPECT_EQ(tcp_printf(session, "line %d\r\n", 2), 8);
    // This read blocks until the server has listened in vain, so the flush below cannot come too
    // early and spoil the check.
    EXPECT_EQ(gets(), "go\r\n") << "the server saw nothing before the flush";
    EXPECT_EQ(tcp_flush(session), 1);
    EXPECT_EQ(tcp_flush(session), 1) << "an empty buffer flushes too";
    EXPECT_EQ(gets(), "go\r\n");

    // an immediate command sends the buffered data first
    EXPECT_EQ(tcp_puts(session, "data "), 5);
    // The return value counts only this call's 14 characters, not the 5 that were waiting in the
    // buffer and go out with it.
    EXPECT_EQ(tcp_bputs(0, session, "then command\r\n"), 14);
    EXPECT_EQ(gets(), "go\r\n");

    // far more than the write buffer: every byte arrives, in order
    std::string expected;
    // A line is about 1000 bytes, 300790 in all. The number in front and the changing letter make
    // a lost or swapped block visible.
    for (int i = 0; i < 300; i++) {
        std::string line =
            std::to_string(i) + ":" + std::string(997, (char)('a' + i % 26)) + "\r\n";
        expected += line;
        ASSERT_EQ(tcp_puts(session, line.c_str()), (int)line.size());
    }
    ASSERT_EQ(tcp_flush(session), 1);
    server.wait();

    EXPECT_EQ(before_flush, "");
    EXPECT_EQ(after_flush, "line one\r\nline 2\r\n");
    EXPECT_EQ(mixed, "data then command\r\n");
    EXPECT_EQ(bulk.size(), expected.size());
    // The strings are compared inside EXPECT_TRUE so that a failure does not print some 300 KB
    // twice.
    EXPECT_TRUE(bulk == expected) << "bulk data differs";
}

TEST_F(TcpipTest, FormatsLongTextsUpToTheLimit)
{
    TestServer server(kServerAddress, kFirstPort, kLastPort);
    std::string received;
    server.serve([&](PeerConnection &c) { received = c.read_until_quiet(500, 10000); });
    connect_to(server);

    const std::string text5000(5000, 'x');
    const std::string text70000(70000, 'y');
    // the cut of a precision, a text longer than any small buffer, and one beyond the limit
    EXPECT_EQ(tcp_printf(session, "%.2048s\r\n", text5000.c_str()), 2050);
    // One "B", 5000 characters and the line end make 5003. As an immediate write it first sends
    // the 2050 bytes that tcp_printf left in the buffer.
    EXPECT_EQ(tcp_bprintf(0, session, "B%s\r\n", text5000.c_str()), 5003);
    // A text beyond the limit is refused whole, not cut; the comparison at the end would show any
    // "y" that got through.
    EXPECT_LT(tcp_printf(session, "%s\r\n", text70000.c_str()), 1);
    EXPECT_LT(tcp_bprintf(0, session, "%s\r\n", text70000.c_str()), 1);
    EXPECT_EQ(tcp_bputs(0, session, "end\r\n"), 5) << "a refused text leaves the connection usable";
    tcp_close_connection(session);
    server.wait();

    EXPECT_EQ(received, std::string(2048, 'x') + "\r\nB" + text5000 + "\r\nend\r\n");
}

TEST_F(TcpipTest, CloseSendsWhatIsStillBuffered)
{
    TestServer server(kServerAddress, kFirstPort, kLastPort);
    std::string received;
    server.serve([&](PeerConnection &c) { received = c.read_until_quiet(500, 5000); });
    connect_to(server);
    // No flush follows, so these three bytes can reach the peer only if closing the connection
    // sends them.
    EXPECT_EQ(tcp_puts(session, ".\r\n"), 3);
    EXPECT_EQ(tcp_close_connection(session), 1);
    server.wait();
    EXPECT_EQ(received, ".\r\n");
}

TEST_F(TcpipTest, WritesToAVanishedPeerFailWithoutKillingTheProgram)
{
    TestServer server(kServerAddress, kFirstPort, kLastPort);
    // The empty handler returns at once, which makes the peer close the connection without reading
    // or sending.
    server.serve([&](PeerConnection &c) {});
    connect_to(server);
    server.wait(); // the peer has closed its end
    int rc = 1;
    // The first write may well succeed, because the kernel accepts it before the peer's reset
    // comes back. Up to 50 tries, 10 ms apart, give the reset about half a second to arrive.
    for (int i = 0; i < 50 && rc > 0; i++) {
        rc = tcp_bputs(0, session, "NOOP\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LT(rc, 1) << "a write to a reset connection fails (and raises no SIGPIPE)";
    EXPECT_LT(tcp_bputs(0, session, "NOOP\r\n"), 1) << "and the connection stays broken";
}

} // namespace
