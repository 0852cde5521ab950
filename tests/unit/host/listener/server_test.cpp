/*
 * server_test.cpp - the listener's sockets on loopback: what it refuses to
 * start with, the connection limits in total and per client address, the
 * places kept for trusted clients and the cut of the slowest connection, many
 * clients at once, and a stop that ends open sessions.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "system/host/listener/listener.h"
#include "system/host/listener/slots.h"
#include "tests/support/process_helpers.h"

namespace {

namespace ls = tolvane::host::listener;

/* connect_to - a TCP connection to 127.0.0.1:port, -1 on failure. */
int connect_to(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection closes the descriptor here, so a caller holding -1 has nothing to clean
    // up; the stop test expects exactly this -1 once nobody listens any more.
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* read_text - what arrives within timeout_ms, up to the first CR LF; "" when
 * the peer closed first. */
std::string read_text(int fd, int timeout_ms = 5000)
{
    std::string text;
    // One recv may bring several reply lines, or the last part of one reply and the start of the
    // next, and all of it is returned. Callers therefore look for a prefix or search the text, and
    // those waiting for a particular code gather several reads.
    while (text.find("\r\n") == std::string::npos) {
        struct pollfd p = {fd, POLLIN, 0};
        // The timeout runs anew for each wait, so a peer that keeps sending without a CR LF can
        // hold the call longer than timeout_ms in all.
        if (poll(&p, 1, timeout_ms) <= 0)
            return text;
        char buffer[1024];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return text;
        text.append(buffer, (std::size_t)n);
    }
    return text;
}

// Returns void because ASSERT_EQ leaves the function with a plain return; a failed send is
// recorded but the calling test goes on. MSG_NOSIGNAL turns a write to a closed peer into an error
// instead of a SIGPIPE that would end the whole test program.
void send_text(int fd, const std::string &text)
{
    ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), (ssize_t)text.size());
}

// Port 0 lets the kernel choose a free port, so tests running side by side do not collide; the
// real number is read from bound() after the start.
ls::ServerConfig loopback_config()
{
    ls::ServerConfig c;
    c.hostname = "mx.test";
    std::string why;
    ls::parse_endpoints("127.0.0.1:0", &c.endpoints, &why);
    return c;
}

// The callback keeps only the pointer, so the counter must outlive the server; each test declares
// it first. The atomic increment gives concurrent calls different ids, the first message getting
// "1".
ls::AcceptMessage counting(std::atomic<int> *count)
{
    return [count](const ls::Envelope &, std::string &&) {
        ls::Accepted a;
        a.ok = true;
        a.job_id = std::to_string(++*count);
        return a;
    };
}

TEST(ListenerServer, RefusesToStartWithWhatItCannotUse)
{
    std::atomic<int> count{0};
    // The change is a plain function pointer, so the lambdas in the table can capture nothing and
    // work only on the configuration passed in.
    struct Case {
        const char *name;
        void (*change)(ls::ServerConfig &);
        const char *error_part;
    };
    const Case cases[] = {
        {"no endpoint", [](ls::ServerConfig &c) { c.endpoints.clear(); }, "no address"},
        {"a public address without LISTEN_ANY",
         [](ls::ServerConfig &c) {
             std::string why;
             ls::parse_endpoints("192.0.2.1:25", &c.endpoints, &why);
         },
         "LISTEN_ANY"},
        {"a certificate without a key",
         [](ls::ServerConfig &c) { c.tls_certificate = "/nonexistent/cert.pem"; }, "both"},
        {"unreadable TLS files",
         [](ls::ServerConfig &c) {
             // Both names are set, which gets past the "both" refusal of the case before; the
             // error must now name the file that could not be read.
             c.tls_certificate = "/nonexistent/cert.pem";
             c.tls_key = "/nonexistent/key.pem";
         },
         "/nonexistent/cert.pem"},
        {"a missing users file", [](ls::ServerConfig &c) { c.users_file = "/nonexistent/users"; },
         "/nonexistent/users"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh configuration for each case keeps one case's change from causing the next one's
        // refusal.
        ls::ServerConfig config = loopback_config();
        c.change(config);
        std::string error;
        EXPECT_EQ(ls::Server::start(config, counting(&count), &error), nullptr);
        EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    }
    /* a port in use */
    std::string error;
    // The first server has to stay alive until the second start below, since its listening socket
    // is what occupies the port.
    auto first = ls::Server::start(loopback_config(), counting(&count), &error);
    ASSERT_NE(first, nullptr) << error;
    ls::ServerConfig again = loopback_config();
    again.endpoints[0].port = first->bound()[0].port;
    EXPECT_EQ(ls::Server::start(again, counting(&count), &error), nullptr);
    EXPECT_NE(error.find("cannot listen"), std::string::npos) << error;
}

TEST(ListenerServer, ConnectionLimitsInTotalAndPerClient)
{
    std::atomic<int> count{0};
    ls::ServerConfig config = loopback_config();
    config.limits.max_connections_per_client = 2;
    config.limits.max_connections = 3;
    std::string error;
    auto server = ls::Server::start(config, counting(&count), &error);
    ASSERT_NE(server, nullptr) << error;
    uint16_t port = server->bound()[0].port;

    int a = connect_to(port), b = connect_to(port);
    // rfind with position 0 can match only at the very start, so this asks whether the reply
    // begins with the text. Reading both greetings also makes sure that a and b hold their places
    // before c connects.
    EXPECT_EQ(read_text(a).rfind("220 ", 0), 0u);
    EXPECT_EQ(read_text(b).rfind("220 ", 0), 0u);
    int c = connect_to(port);
    EXPECT_EQ(read_text(c).rfind("421 4.7.0 mx.test Error: too many connections from your", 0), 0u);
    close(c);

    /* a second client address: 127.0.0.2 is loopback too */
    int d = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks one; only the source address matters, as it is what
    // the server counts by.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &local.sin_addr);
    ASSERT_EQ(bind(d, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(d, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    EXPECT_EQ(read_text(d).rfind("220 ", 0), 0u);
    int e = connect_to(port);
    EXPECT_EQ(read_text(e).rfind("421 4.7.0 mx.test Error: too many connections;", 0), 0u);
    close(e);

    /* a place frees when a client leaves */
    send_text(a, "QUIT\r\n");
    EXPECT_EQ(read_text(a).rfind("221", 0), 0u);
    close(a);
    // The server notices the departure in its own time, so new connections are tried until one is
    // greeted. A try that comes too early just reads a 421 and is closed.
    EXPECT_TRUE(tvtest::wait_until(
        [&] {
            int f = connect_to(port);
            bool greeted = read_text(f, 1000).rfind("220 ", 0) == 0;
            close(f);
            return greeted;
        },
        5000, 50));
    close(b);
    close(d);
}

/* Twenty places, two kept for trusted clients: untrusted connections that
 * trickle fill the rest; a trusted client still gets in, and an untrusted
 * newcomer gets the place of the slowest connection old enough to judge (its
 * socket is shut down), never of a young or a trusted one. */
TEST(ListenerServer, PlacesKeptForTrustedClientsAndTheSlowestCut)
{
    using Clock = ls::SlotTable::Clock;
    ls::SlotTable slots({20, 50, 10, std::chrono::milliseconds(10000)});
    Clock::time_point start = Clock::now();
    std::vector<int> peers, ends; /* the client's and the server's end of each connection */
    std::vector<std::shared_ptr<std::atomic<uint64_t>>> counts;
    // The table gets the server's end and the test keeps the client's end to watch for a shutdown.
    // Both ends are recorded before admit is asked, so a refused connection takes an index in
    // peers too. The time is an argument, which lets the test move the clock without sleeping.
    auto open = [&](const std::string &id, const std::string &client, bool trusted, uint64_t bytes,
                    Clock::time_point at) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        peers.push_back(fds[1]);
        ends.push_back(fds[0]);
        counts.push_back(std::make_shared<std::atomic<uint64_t>>(bytes));
        return std::make_pair(slots.admit(id, client, trusted, fds[0], counts.back(), at), fds[0]);
    };
    // Nothing is ever written on these pairs, so an end that is readable at once can only have
    // reached the end of the stream.
    auto shut = [](int fd) {
        struct pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1 && recv(fd, nullptr, 0, MSG_DONTWAIT) == 0;
    };
    for (int i = 0; i < 18; i++) /* four addresses trickling, one slower than the rest */
        EXPECT_TRUE(open("slow" + std::to_string(i), "192.0.2." + std::to_string(i % 4), false,
                         i == 7 ? 3 : 40, start)
                        .first.admitted);
    // The others are 5 seconds old here, under the 10 seconds given to the table, so none may be
    // cut yet.
    auto young = open("young", "192.0.2.9", false, 40, start + std::chrono::seconds(5));
    EXPECT_FALSE(young.first.admitted) << "full for untrusted; nobody old enough to cut";
    EXPECT_STREQ(young.first.refusal, "too many connections");
    auto trusted = open("trusted", "127.0.0.1", true, 0, start + std::chrono::seconds(5));
    EXPECT_TRUE(trusted.first.admitted) << "a kept place";

    auto later = start + std::chrono::seconds(20);
    auto newcomer = open("new", "198.51.100.1", false, 0, later);
    EXPECT_TRUE(newcomer.first.admitted);
    EXPECT_EQ(newcomer.first.cut.rfind("slow7 from 192.0.2.3 (3 bytes in 20 s)", 0), 0u)
        << newcomer.first.cut;
    EXPECT_TRUE(shut(peers[7])) << "the slowest connection's socket is shut down";
    EXPECT_FALSE(shut(peers[6]));
    // Index 19 because the refused "young" took 18. This connection is 15 seconds old with 0 bytes
    // by then, slower than slow7, and only being trusted spares it.
    EXPECT_FALSE(shut(peers[19])) << "the trusted one is never cut";
    slots.leave("slow7");
    for (std::vector<int> *fds : {&peers, &ends})
        for (int fd : *fds)
            close(fd);
}

TEST(ListenerServer, ManyClientsAtOnceThenAStopThatEndsOpenSessions)
{
    std::atomic<int> count{0};
    std::string error;
    auto server = ls::Server::start(loopback_config(), counting(&count), &error);
    ASSERT_NE(server, nullptr) << error;
    uint16_t port = server->bound()[0].port;
    std::atomic<int> delivered{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 20; t++) {
        // The loop variable is copied, since it changes while the thread runs; the rest is shared
        // by reference and outlives the threads, which are joined below.
        clients.emplace_back([&, t] {
            for (int m = 0; m < 5; m++) {
                int fd = connect_to(port);
                // A client that cannot connect gives up quietly; the totals then fall short of
                // 100.
                if (fd < 0)
                    return;
                // The greeting is read before EHLO, and the EHLO reply before MAIL, because the
                // session refuses a client that talks ahead at either point.
                read_text(fd);
                std::string rcpt = "RCPT TO:<u" + std::to_string(t) + "@example.test>\r\n";
                std::string group = "EHLO c\r\n";
                send(fd, group.data(), group.size(), MSG_NOSIGNAL);
                read_text(fd);
                group = "MAIL FROM:<a@client.test>\r\n" + rcpt + "DATA\r\n";
                send(fd, group.data(), group.size(), MSG_NOSIGNAL);
                std::string replies;
                // The answers to MAIL, RCPT and DATA may come in one read or several, so reads are
                // added up until the 354 that permits the message text.
                while (replies.find("354") == std::string::npos) {
                    std::string more = read_text(fd);
                    if (more.empty())
                        break;
                    replies += more;
                }
                std::string body = "Subject: load\r\n\r\nmessage\r\n.\r\nQUIT\r\n";
                send(fd, body.data(), body.size(), MSG_NOSIGNAL);
                std::string end;
                while (end.find("221") == std::string::npos) {
                    std::string more = read_text(fd);
                    if (more.empty())
                        break;
                    end += more;
                }
                // The comparison adds 0 or 1. Clients count the replies and the callback counts
                // the messages; 20 threads with 5 messages each must bring both to 100.
                delivered += end.find("250 2.0.0 Ok: queued as") != std::string::npos;
                close(fd);
            }
        });
    }
    for (std::thread &t : clients)
        t.join();
    EXPECT_EQ(delivered.load(), 100);
    EXPECT_EQ(count.load(), 100);

    // Waiting for the greeting makes sure a session is really running when stop is called.
    int idle = connect_to(port);
    EXPECT_EQ(read_text(idle).rfind("220", 0), 0u);
    auto started = std::chrono::steady_clock::now();
    server->stop();
    // The idle client sends nothing, so stop has to end its session by itself rather than wait for
    // it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(read_text(idle, 2000), "");
    close(idle);
    // The listening socket must be gone too, not just the open sessions.
    EXPECT_EQ(connect_to(port), -1);
}

} // namespace
