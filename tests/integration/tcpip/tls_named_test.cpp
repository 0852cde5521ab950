/*
 * tls_named_test.cpp - TLS to a server known by name (tcp_tls_named), from
 * the first byte of the connection: the name goes out as SNI; a certificate
 * that chains to the CA file and names the server is taken, one that names
 * another server, or that the system's CA store does not know, is refused
 * and told apart (-2); with the check off the handshake passes; a session made
 * without the check never resumes a connection that checks.
 */
#include "tests/integration/tcpip/tcpip_fixture.h"

#include <openssl/ssl.h>

#include <filesystem>
#include <fstream>
#include <mutex>

namespace {

constexpr int kFirstPort = 21800;
constexpr int kLastPort = 21899;

struct NamedCase {
    const char *what;
    const char *name;
    bool own_ca; /* the peer's certificate as the CA file; else the system's store */
    int verify;
    int result;
};

TEST_F(TcpipTest, NamedTlsChecksTheCertificateAgainstTheName)
{
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    std::string ca = dir + "/ca.pem";
    std::ofstream(ca) << peer_certificate_pem(); /* self-signed: its own CA */

    const NamedCase cases[] = {
        {"the name and the CA file", kPeerCommonName, true, 1, 1},
        {"another name", "other.tolvane.test", true, 1, -2},
        {"a CA the system does not know", kPeerCommonName, false, 1, -2},
        {"no check", "other.tolvane.test", false, 0, 1},
    };
    for (const NamedCase &c : cases) {
        SCOPED_TRACE(c.what);
        TestServer server(kServerAddress, kFirstPort, kLastPort);
        std::string sni;
        server.serve([&](PeerConnection &p) {
            if (p.accept_tls()) {
                sni = p.server_name();
                p.send("220 secure peer\r\n");
                p.wait_close_notify(3000);
            }
        });
        connect_to(server);
        char why[320] = "";
        int r = tcp_tls_named(session, c.name, c.own_ca ? ca.c_str() : nullptr, c.verify, why,
                              sizeof why);
        EXPECT_EQ(r, c.result) << why;
        if (r == 1) {
            EXPECT_EQ(tcp_is_secure(session), 1);
            EXPECT_EQ(gets(), "220 secure peer\r\n");
        } else {
            EXPECT_NE(std::string(why).find("was not accepted"), std::string::npos) << why;
            EXPECT_EQ(tcp_is_secure(session), 0);
        }
        tcp_close_connection(session);
        server.wait();
        if (r == 1) {
            EXPECT_EQ(sni, c.name);
        }
    }
    char why[320];
    connect_to(TestServer(kServerAddress, kFirstPort, kLastPort)); /* nobody answers TLS */
    EXPECT_EQ(
        tcp_tls_named(session, kPeerCommonName, (dir + "/absent.pem").c_str(), 1, why, sizeof why),
        -2);
    EXPECT_NE(std::string(why).find("cannot be read"), std::string::npos) << why;
    tcp_close_connection(session);
    std::filesystem::remove_all(dir);
}

TEST_F(TcpipTest, ASessionMadeWithoutTheCheckNeverResumesOneThatChecks)
{
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    std::string ca = dir + "/ca.pem";
    std::ofstream(ca) << peer_certificate_pem();
    TestServer server(kServerAddress, kFirstPort, kLastPort);
    std::mutex lock;
    std::vector<bool> resumed;
    server.serve(
        [&](PeerConnection &p) {
            if (!p.accept_tls(TLS1_2_VERSION))
                return;
            {
                std::lock_guard<std::mutex> hold(lock);
                resumed.push_back(p.resumed());
            }
            p.send("220 secure\r\n");
            p.wait_close_notify(3000);
        },
        3);
    const int verify[] = {0, 1, 1};
    for (int v : verify) {
        connect_to(server);
        char why[320];
        ASSERT_EQ(tcp_tls_named(session, kPeerCommonName, ca.c_str(), v, why, sizeof why), 1)
            << why;
        EXPECT_EQ(gets(), "220 secure\r\n");
        tcp_close_connection(session);
    }
    server.wait();
    EXPECT_EQ(resumed, (std::vector<bool>{false, false, true}));
    std::filesystem::remove_all(dir);
}

} // namespace
