/*
 * threads_test.cpp - many sessions of the session library at once, plain and
 * TLS, against one loopback server, while another thread keeps changing the
 * time-out and the session-log settings (as the module's management thread
 * does). Run under ThreadSanitizer too.
 */
#include "platform/tcpip.h"
#include "tests/integration/tcpip/test_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs eight client threads against one echo server while a manager thread keeps rewriting the
// instance's time-out and logging settings. Each client reuses one session for several
// connections, some of them moved to TLS, and checks every echoed line. Clients return fault
// counts that are summed in an atomic, and the test expects zero. The manager runs until the
// clients are joined, so the settings change while they work.
constexpr const char *kServerAddress = "127.0.0.2";
constexpr int kThreads = 8;
constexpr int kRounds = 3;
constexpr int kLines = 20;

/* echo_peer - greet, answer every line with "250 " and the line, STARTTLS on request. */
void echo_peer(PeerConnection &c)
{
    c.send("220 echo ready\r\n");
    // The bound ends a runaway conversation; a client here sends at most 22 lines: STARTTLS, 20
    // LINE commands and QUIT.
    for (int i = 0; i < 200; i++) {
        auto line = c.read_line(10000);
        if (!line)
            return;
        if (*line == "STARTTLS\r\n") {
            // The go-ahead must leave in clear text before the handshake; afterwards the same loop
            // carries on over TLS.
            if (!c.send("220 go ahead\r\n") || !c.accept_tls())
                return;
            continue;
        }
        if (*line == "QUIT\r\n") {
            c.send("221 bye\r\n");
            return;
        }
        c.send("250 " + *line);
    }
}

/* run_client - kRounds connections on one session; the number of faults seen. */
int run_client(TcpInstance instance, int port, int id)
{
    TcpSession *s = tcp_new(instance, 2, 0, 0);
    if (!s)
        return 1;
    int faults = 0;
    char buf[1024];
    for (int round = 0; round < kRounds; round++) {
        if (tcp_open_connection(kServerAddress, port, s) != 1) {
            faults++;
            // A failed connection costs one fault and the rest of the round; the next round tries
            // again on the same session.
            continue;
        }
        if (tcp_gets(s, buf, sizeof buf) < 1 || std::string(buf) != "220 echo ready\r\n")
            faults++;
        // Neighbouring clients differ in each round: even ids use TLS in round 1, odd ids in
        // rounds 0 and 2, which makes 12 of the 24 connections.
        if ((id + round) % 2) {
            if (tcp_bputs(0, s, "STARTTLS\r\n") < 1 || tcp_gets(s, buf, sizeof buf) < 1 ||
                tcp_starttls(s, 0, 0, 0) != 1 || !tcp_is_secure(s))
                faults++;
        }
        for (int i = 0; i < kLines; i++) {
            std::string want = "250 LINE " + std::to_string(id) + " " + std::to_string(round) +
                               " " + std::to_string(i) + "\r\n";
            int sent =
                i % 2 ? tcp_bprintf(0, s, "LINE %d %d %d\r\n", id, round, i)
                      : (tcp_printf(s, "LINE %d %d %d\r\n", id, round, i) > 0 && tcp_flush(s) == 1);
            if (sent < 1 || tcp_gets(s, buf, sizeof buf) < 1 || want != buf)
                faults++;
        }
        if (tcp_bputs(0, s, "QUIT\r\n") < 1 || tcp_gets(s, buf, sizeof buf) < 1)
            faults++;
        tcp_close_connection(s);
    }
    tcp_dispose(s);
    return faults;
}

TEST(TcpipThreads, ManySessionsAtOnceWhileSettingsChange)
{
    TcpInstance instance = tcp_startup_ex(0, 30, "tcpip thread test");
    ASSERT_GE(instance, 1);
    ASSERT_EQ(tcp_set_global(instance, TCP_OPT_TIMEOUT, 10), 1);
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());

    TestServer server(kServerAddress, 21400, 21599, 64);
    ASSERT_TRUE(server.ok());
    // The count matches the 24 connections the clients open; with fewer, the acceptor would wait
    // out its time limit.
    server.serve(echo_peer, kThreads * kRounds);

    std::atomic<bool> done{false};
    std::thread manager([&]() {
        char path[TV_PATH_MAX];
        for (int i = 0; i < 5000 && !done; i++) {
            tcp_set_global(instance, TCP_OPT_TIMEOUT, 10 + i % 5);
            // Directory and last argument vary with periods 2 and 3, so all four combinations come
            // up within six passes.
            tcp_set_global_logging(instance, i % 2 ? dir.c_str() : "", "TE", i % 3 ? 1 : 0);
            tcp_get_global_logging(instance, path);
            tcp_count_instances();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    std::atomic<int> faults{0};
    std::vector<std::thread> clients;
    for (int id = 0; id < kThreads; id++)
        clients.emplace_back([&, id]() { faults += run_client(instance, server.port(), id); });
    for (auto &t : clients)
        t.join();
    done = true;
    manager.join();
    server.wait();

    EXPECT_EQ(faults.load(), 0);
    // How many logs exist depends on timing, so only those found are checked.
    for (const std::string &f : list_files(dir)) {
        std::string log = read_file(dir + "/" + f);
        EXPECT_NE(log.find("session log of tcpip thread test"), std::string::npos) << f;
    }
    tcp_set_global_logging(instance, "", nullptr, 0);
    tcp_shutdown(instance);
    std::filesystem::remove_all(dir);
}

} // namespace
