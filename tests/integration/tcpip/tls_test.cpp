/*
 * tls_test.cpp - STARTTLS of the session library against a real TLS server on
 * loopback (self-signed certificate): lines both ways over TLS, the session
 * log's record of the handshake, a clean close, plain text smuggled in before
 * the handshake, and peers that break the handshake.
 */
#include "tests/integration/tcpip/tcpip_fixture.h"

#include <filesystem>
#include <thread>

namespace {

// Exercises tcp_starttls from both ends of one connection: a lambda plays the server through
// PeerConnection while the test body drives the client session. starttls_dialogue brings both
// sides to the go-ahead, after which the lambda finishes or spoils the handshake. The server must
// be serving before connect_to, and the client reads the greeting and the go-ahead before it
// starts TLS. Results that a lambda stores in captured variables are checked only after
// server.wait().
constexpr int kFirstPort = 21000;
constexpr int kLastPort = 21399;

/* starttls_dialogue - the server's half up to the handshake. */
bool starttls_dialogue(PeerConnection &c, const std::string &go_ahead = "220 go ahead\r\n")
{
    c.send("220 peer ready\r\n");
    // A read that times out becomes an empty string, which differs from the expected command, so
    // the caller's lambda ends instead of going on to the handshake.
    if (c.read_line(3000).value_or("") != "STARTTLS\r\n")
        return false;
    return c.send(go_ahead);
}

TEST_F(TcpipTest, StartTlsCarriesLinesBothWaysAndClosesCleanly)
{
    // A fresh folder lets the test demand exactly one log file at the end.
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(tcp_set_global_logging(instance, dir.c_str(), "TE", 1), 1);

    TestServer server(kServerAddress, kFirstPort, kLastPort);
    // server_name starts as "unset" so that the later check for an empty name proves the handshake
    // ran and really reported none.
    std::string got_over_tls, server_name = "unset";
    bool handshake = false, close_notify = false;
    server.serve([&](PeerConnection &c) {
        if (!starttls_dialogue(c))
            return;
        handshake = c.accept_tls();
        if (!handshake)
            return;
        server_name = c.server_name();
        got_over_tls = c.read_line(3000).value_or("");
        c.send("250-secure peer\r\n250 8BITMIME\r\n");
        // The peer stays until the client closes; leaving earlier would lose the evidence of how
        // the client ended TLS.
        close_notify = c.wait_close_notify(3000);
    });
    connect_to(server);

    EXPECT_EQ(gets(), "220 peer ready\r\n");
    EXPECT_EQ(tcp_is_secure(session), 0);
    // The return value is the byte count: eight letters plus CR and LF make 10.
    ASSERT_EQ(tcp_bputs(0, session, "STARTTLS\r\n"), 10);
    EXPECT_EQ(gets(), "220 go ahead\r\n");
    ASSERT_EQ(tcp_starttls(session, 0, 0, 0), 1);
    EXPECT_EQ(tcp_is_secure(session), 1);
    EXPECT_EQ(tcp_starttls(session, 0, 0, 0), 0) << "TLS runs already";

    // The count is that of the expanded text: "EHLO " is 5, "client.test" 11 and the line end 2,
    // together 18.
    EXPECT_EQ(tcp_bprintf(0, session, "EHLO %s\r\n", "client.test"), 18);
    EXPECT_EQ(gets(), "250-secure peer\r\n");
    EXPECT_EQ(gets(), "250 8BITMIME\r\n");
    EXPECT_EQ(tcp_close_connection(session), 1);
    EXPECT_EQ(tcp_is_secure(session), 0);
    // The peer's lambda writes the captured results, so they may be read only once it has ended.
    server.wait();

    EXPECT_TRUE(handshake) << "a self-signed certificate is accepted";
    EXPECT_EQ(server_name, "") << "no server name is sent";
    EXPECT_EQ(got_over_tls, "EHLO client.test\r\n");
    EXPECT_TRUE(close_notify) << "TLS ended with close_notify";

    auto files = list_files(dir);
    ASSERT_EQ(files.size(), 1u);
    std::string log = read_file(dir + "/" + files[0]);
    // The text stops after "TLSv1." so that either TLSv1.2 or TLSv1.3 matches.
    EXPECT_NE(log.find("TLS established: protocol TLSv1."), std::string::npos) << log;
    EXPECT_NE(log.find(", cipher "), std::string::npos) << log;
    EXPECT_NE(log.find(std::string("CN=") + kPeerCommonName), std::string::npos) << log;
    // The log marks sent lines with >> and received ones with <<, and ends them with a bare LF,
    // without the CR that went over the wire.
    EXPECT_NE(log.find(">> EHLO client.test\n"), std::string::npos) << log;
    EXPECT_NE(log.find("<< 250 8BITMIME\n"), std::string::npos) << log;
    std::filesystem::remove_all(dir);
}

TEST_F(TcpipTest, StartTlsDropsPlainTextSentBeforeTheHandshake)
{
    TestServer server(kServerAddress, kFirstPort, kLastPort);
    server.serve([&](PeerConnection &c) {
        // a line smuggled behind the go-ahead, in the same segment
        if (!starttls_dialogue(c, "220 go ahead\r\n250 smuggled\r\n") || !c.accept_tls())
            return;
        c.send("250 from the TLS peer\r\n");
        c.wait_close_notify(3000);
    });
    connect_to(server);
    EXPECT_EQ(gets(), "220 peer ready\r\n");
    ASSERT_EQ(tcp_bputs(0, session, "STARTTLS\r\n"), 10);
    EXPECT_EQ(gets(), "220 go ahead\r\n");
    ASSERT_EQ(tcp_starttls(session, 0, 0, 0), 1);
    // Had the smuggled line survived in the session's receive buffer, this read would return "250
    // smuggled" as if it had come through TLS.
    EXPECT_EQ(gets(), "250 from the TLS peer\r\n");
    tcp_close_connection(session);
    server.wait();
}

struct BrokenHandshake {
    const char *what;
    std::function<void(PeerConnection &)> after_go_ahead;
};

TEST_F(TcpipTest, StartTlsFailsWithinTheTimeOutWhenThePeerBreaksIt)
{
    // The short time-out makes the 1.5 second bound below meaningful; the silent peers hold on for
    // 2500 ms, so the client must give up by itself rather than be released by a close.
    ASSERT_EQ(tcp_set_global(instance, TCP_OPT_TIMEOUT, 1), 1);
    const std::vector<BrokenHandshake> cases = {
        {"the peer answers with plain text",
         [](PeerConnection &c) {
             c.read_until_quiet(200, 500);
             c.send("500 this is not TLS at all\r\n");
             c.read_until_quiet(2500, 2500);
         }},
        {"the peer closes", [](PeerConnection &c) {}},
        {"the peer stays silent", [](PeerConnection &c) { c.read_until_quiet(2500, 2500); }},
        {"the peer closes after the client hello",
         [](PeerConnection &c) { c.read_until_quiet(200, 1000); }},
        {"the peer sends random bytes",
         [](PeerConnection &c) {
             // The length is given because the fourth byte is NUL and would end a plain C string:
             // 5 leading bytes and 14 letters make 19.
             c.send(std::string("\x16\x03\x03\x00\x05garbagegarbage", 19));
             c.read_until_quiet(2500, 2500);
         }},
    };
    for (const BrokenHandshake &tc : cases) {
        SCOPED_TRACE(tc.what);
        TestServer server(kServerAddress, kFirstPort, kLastPort);
        server.serve([&](PeerConnection &c) {
            if (starttls_dialogue(c))
                tc.after_go_ahead(c);
        });
        connect_to(server);
        EXPECT_EQ(gets(), "220 peer ready\r\n");
        ASSERT_EQ(tcp_bputs(0, session, "STARTTLS\r\n"), 10);
        EXPECT_EQ(gets(), "220 go ahead\r\n");

        auto start = std::chrono::steady_clock::now();
        // Only 1 means success, so the test accepts zero and negative results alike as failure.
        EXPECT_NE(tcp_starttls(session, 0, 0, 0), 1);
        EXPECT_LT(seconds_since(start), 1.5);
        EXPECT_EQ(tcp_is_secure(session), 0);
        // the connection is unusable afterwards, and says so at once
        start = std::chrono::steady_clock::now();
        EXPECT_LT(tcp_bputs(0, session, "EHLO client.test\r\n"), 1);
        // Starting at 1 makes the check fail if gets leaves rc untouched.
        int rc = 1;
        gets(1024, &rc);
        EXPECT_LT(rc, 1);
        EXPECT_LT(seconds_since(start), 0.5);
        EXPECT_EQ(tcp_close_connection(session), 1);
        server.wait();
    }
}

} // namespace
