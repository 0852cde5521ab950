/*
 * tls_resume_test.cpp - STARTTLS sessions resumed per server: with TLS 1.3
 * tickets, with TLS 1.3 from a server that gives a single ticket on the first
 * connection only, and with TLS 1.2 sessions, the second and every later
 * connection to a server resumes (as the server sees it, and as the session log
 * says), and a connection to another server starts a new session.
 */
#include "tests/integration/tcpip/tcpip_fixture.h"

#include <openssl/ssl.h>

#include <filesystem>
#include <memory>
#include <mutex>

namespace {

constexpr int kFirstPort = 21400;
constexpr int kLastPort = 21499;

/* count - how often text stands in s. */
size_t count(const std::string &s, const std::string &text)
{
    size_t n = 0;
    for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1))
        n++;
    return n;
}

TEST_F(TcpipTest, TlsSessionsAreResumedPerServer)
{
    struct Case {
        const char *what;
        int max_version;
        int first_tickets, later_tickets; /* -1: OpenSSL's default */
    };
    const Case cases[] = {{"TLS 1.3 tickets", 0, -1, -1},
                          {"TLS 1.3, one ticket on the first connection only", 0, 1, 0},
                          {"TLS 1.2 sessions", TLS1_2_VERSION, -1, -1}};
    /* every server lives to the end, so that no port serves twice */
    std::vector<std::unique_ptr<TestServer>> servers;
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        std::string dir = make_temp_dir();
        ASSERT_FALSE(dir.empty());
        ASSERT_EQ(tcp_set_global_logging(instance, dir.c_str(), "TE", 1), 1);

        std::mutex lock;
        std::vector<bool> resumed; /* as the server saw each handshake */
        auto script = [&](PeerConnection &c) {
            int tickets = tc.later_tickets;
            {
                std::lock_guard<std::mutex> hold(lock);
                if (resumed.empty())
                    tickets = tc.first_tickets;
            }
            c.send("220 peer ready\r\n");
            if (c.read_line(3000).value_or("") != "STARTTLS\r\n" || !c.send("220 go ahead\r\n") ||
                !c.accept_tls(tc.max_version, tickets))
                return;
            {
                std::lock_guard<std::mutex> hold(lock);
                resumed.push_back(c.resumed());
            }
            c.send("250 secure\r\n");
            c.wait_close_notify(3000);
        };
        servers.push_back(std::make_unique<TestServer>(kServerAddress, kFirstPort, kLastPort));
        TestServer &same = *servers.back();
        servers.push_back(std::make_unique<TestServer>(kServerAddress, kFirstPort, kLastPort));
        TestServer &other = *servers.back();
        same.serve(script, 3);
        other.serve(script, 1);

        for (TestServer *server : {&same, &same, &same, &other}) {
            connect_to(*server);
            EXPECT_EQ(gets(), "220 peer ready\r\n");
            ASSERT_EQ(tcp_bputs(0, session, "STARTTLS\r\n"), 10);
            EXPECT_EQ(gets(), "220 go ahead\r\n");
            ASSERT_EQ(tcp_starttls(session, 0, 0, 0), 1);
            EXPECT_EQ(gets(), "250 secure\r\n");
            EXPECT_EQ(tcp_close_connection(session), 1);
        }
        same.wait();
        other.wait();
        EXPECT_EQ(resumed, (std::vector<bool>{false, true, true, false}));

        std::string logs;
        for (const std::string &name : list_files(dir))
            logs += read_file(dir + "/" + name);
        EXPECT_EQ(count(logs, ", session resumed\n"), 2u) << logs;
        EXPECT_EQ(count(logs, ", new session\n"), 2u) << logs;
        std::filesystem::remove_all(dir);
    }
}

} // namespace
