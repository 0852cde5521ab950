// The console's HTTP server on loopback: requests with their fields, kept-alive
// and pipelined requests, malformed and oversized requests, slow clients that
// never finish a head while others are answered, the bound per client address,
// and handlers that are slow or throw.
#include "system/host/console/server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using tolvane::host::HttpRequest;
using tolvane::host::HttpResponse;
using tolvane::host::HttpServer;
using tolvane::host::ServerLimits;

namespace {

// The server runs inside the test process on a port the system picks, and the tests write raw
// bytes to it, so that they can send broken, partial or joined requests. The usual path is
// round_trip: connect, send, then read until the server closes. A request sent that way should ask
// for the close or be refused, or the read lasts its full time limit. The fixture's handler echoes
// the parsed fields in the body, so the reply also shows how the request was understood.
int connect_to(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that would
// end the test process. A failed ASSERT leaves only this helper; the calling test goes on.
void send_all(int fd, const std::string &bytes)
{
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
}

// read_until_closed - everything the server sends until it closes (or ms pass).
std::string read_until_closed(int fd, int ms = 3000)
{
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        // Waiting in slices of 50 ms lets the loop look at its deadline even when nothing arrives.
        // A close by the server also wakes poll, and recv then gives 0. On a time-out the caller
        // gets what came so far.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

// round_trip - one request on a new connection that asks to be closed.
std::string round_trip(int port, const std::string &request)
{
    int fd = connect_to(port);
    EXPECT_GE(fd, 0);
    send_all(fd, request);
    std::string reply = read_until_closed(fd);
    close(fd);
    return reply;
}

int count_of(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

class Server : public ::testing::Test {
protected:
    // Port 0 lets the system choose a free port, so the real one is asked for once the server
    // runs. Limits must be passed here, since the server takes them when it is made. A failed
    // ASSERT returns from this method only.
    void start(ServerLimits limits = {})
    {
        server = std::make_unique<HttpServer>(limits);
        std::string error;
        ASSERT_TRUE(server->listen("127.0.0.1", 0, &error)) << error;
        ASSERT_TRUE(server->start(
            [this](const HttpRequest &req, HttpResponse &res) {
                handled++;
                // Sleeping 600 ms keeps one worker busy long enough for another request to be sent
                // and answered meanwhile.
                if (req.path == "/slow")
                    std::this_thread::sleep_for(std::chrono::milliseconds(600));
                if (req.path == "/throw")
                    throw std::runtime_error("boom");
                res.content_type = "text/plain";
                // Written out as it stands, this value would end its line and add a Set-Cookie
                // header of its own. Each normal reply carries it, next to a good header that must
                // survive.
                res.headers.emplace_back("X-Bad", "a\r\nSet-Cookie: x=1");
                res.headers.emplace_back("X-Good", "yes");
                res.body = req.method + " " + req.path + " id=" + req.param("id") +
                           " name=" + req.param("name") + " peer=" + req.peer;
            },
            [](const HttpRequest &head) -> size_t { return head.path == "/big" ? 100 : 10; },
            &error))
            << error;
        port = server->port();
    }
    void TearDown() override
    {
        if (server)
            server->stop();
    }
    std::unique_ptr<HttpServer> server;
    int port = 0;
    std::atomic<int> handled{0};
};

TEST_F(Server, AnswersWithItsFieldsAndKeepsConnectionsForPipelinedRequests)
{
    start();
    // Escapes are decoded in the path and in the query: %20 becomes a blank, %2F a slash, and + in
    // a query value a blank.
    std::string reply = round_trip(port, "GET /a%20b?id=4%2F2&name=x+y HTTP/1.1\r\nHost: h\r\n"
                                         "Connection: close\r\n\r\n");
    // rfind with position 0 can match only at the very start, so a result of 0 means the reply
    // begins with this text.
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("GET /a b id=4/2 name=x y peer=127.0.0.1"), std::string::npos);
    EXPECT_NE(reply.find("X-Good: yes\r\n"), std::string::npos);
    EXPECT_EQ(reply.find("Set-Cookie"), std::string::npos)
        << "a header with a line break is dropped";
    EXPECT_NE(reply.find("Connection: close"), std::string::npos);

    int fd = connect_to(port);
    // Three requests go out in one write. The first body is exactly the 9 bytes id=7&name, so the
    // next byte must be read as the G of GET; a miscount would spoil the second request. Only the
    // last asks for a close, which ends the read below.
    send_all(fd, "POST /f HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                 "Content-Length: 9\r\n\r\nid=7&name"
                 "GET /g HTTP/1.1\r\n\r\n"
                 "GET /h HTTP/1.1\r\nConnection: close\r\n\r\n");
    reply = read_until_closed(fd);
    close(fd);
    EXPECT_EQ(count_of(reply, "HTTP/1.1 200 OK"), 3) << reply;
    EXPECT_LT(reply.find("POST /f id=7"), reply.find("GET /g"));
    EXPECT_LT(reply.find("GET /g"), reply.find("GET /h"));
}

TEST_F(Server, RefusesWhatItCannotUseAndClosesTheConnection)
{
    start();
    // The request over the limit announces 11 bytes where this route allows 10 and sends none of
    // them, so the 413 has to come from the head alone. None of the requests asks for a close: if
    // a refusal kept the connection open, round_trip would wait out its 3 seconds.
    struct {
        const char *name;
        std::string request;
        const char *status;
    } cases[] = {
        {"no version", "GET /\r\n\r\n", "400"},
        {"relative target", "GET x HTTP/1.1\r\n\r\n", "400"},
        {"bad header", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", "400"},
        {"folded header", "GET / HTTP/1.1\r\n folded: x\r\n\r\n", "400"},
        {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
         "400"},
        {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "411"},
        {"body over the route's limit", "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n", "413"},
        {"head too large", "GET / HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", "431"},
        {"handler throws", "GET /throw HTTP/1.1\r\n\r\n", "500"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string reply = round_trip(port, c.request);
        // The version and its blank take 9 characters and the status 3, so the first 12 hold both.
        EXPECT_EQ(reply.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << reply;
    }
    // The route limit is chosen by path: 50 bytes fit the 100 of /big but would exceed the 10 of
    // other paths.
    std::string reply =
        round_trip(port, "POST /big HTTP/1.1\r\nContent-Length: 50\r\nConnection: close\r\n\r\n" +
                             std::string(50, 'b'));
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << "a route with a larger limit";
}

TEST_F(Server, SlowClientsTimeOutWhileOthersAreAnswered)
{
    ServerLimits limits;
    // A line comes about every 100 ms, so these clients are never idle for 400 ms. Only a limit on
    // the time for the whole head can end them; one that restarted with each line would not.
    limits.head_ms = 400;
    // With one worker held by /slow, the other must be free for /quick. If unfinished heads
    // occupied workers, the eight slow clients would take both.
    limits.workers = 2;
    start(limits);
    // eight clients that send one header line at a time, never the end
    std::vector<int> slow;
    for (int i = 0; i < 8; i++) {
        slow.push_back(connect_to(port));
        send_all(slow.back(), "GET / HTTP/1.1\r\n");
    }
    std::atomic<bool> done{false};
    std::thread dribble([&] {
        for (int round = 0; round < 10 && !done; round++) {
            for (int fd : slow)
                send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // a slow handler takes one worker
    std::thread slow_handler(
        [&] { round_trip(port, "GET /slow HTTP/1.1\r\nConnection: close\r\n\r\n"); });
    // This gives /slow time to reach its worker before /quick is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string reply = round_trip(port, "GET /quick HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u);
    for (int fd : slow) {
        // A poll with no waiting time finds neither data nor a close, so /quick was answered
        // before the first head timed out.
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0) << "answered while every slow client still waits";
    }
    for (int fd : slow) {
        std::string got = read_until_closed(fd, 3000);
        EXPECT_EQ(got.rfind("HTTP/1.1 408", 0), 0u) << "the whole head is bounded: " << got;
    }
    done = true;
    dribble.join(); // it writes to the slow clients' sockets: close them only after it ended
    slow_handler.join();
    for (int fd : slow)
        close(fd);
}

TEST_F(Server, OneClientAddressHoldsOnlySoManyConnections)
{
    ServerLimits limits;
    limits.per_client = 2;
    start(limits);
    // Both connections stay silent: they count against the address from the moment they are
    // accepted, without a request.
    int a = connect_to(port), b = connect_to(port);
    // The pause lets the server accept both before the third arrives; the one after close(a) lets
    // it notice the close.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string third = round_trip(port, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(third.rfind("HTTP/1.1 503", 0), 0u) << third;
    EXPECT_NE(third.find("this address holds 2 connections already"), std::string::npos)
        << "a refusal says why: " << third;
    close(a);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string again = round_trip(port, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(again.rfind("HTTP/1.1 200", 0), 0u) << "a closed connection frees its place";
    close(b);
}

TEST_F(Server, ProgramsKeepingConnectionsOpenLeaveTheBrowsersTheirOwnBudget)
{
    ServerLimits limits;
    // This limit counts connections by kind within one address. In this test a Bearer header marks
    // a program and a cookie a browser.
    limits.per_client_kind = 2;
    start(limits);
    const std::string program = "GET / HTTP/1.1\r\nAuthorization: Bearer t\r\n\r\n";
    // A kept-alive connection does not close, so read_until_closed would wait for its full time
    // here. This reads until peer=, the last field of the echoed body, for at most 60 slices of 50
    // ms, about 3 seconds.
    auto answered = [](int fd) {
        std::string got;
        for (int i = 0; i < 60 && got.find("peer=") == std::string::npos; i++) {
            pollfd p{fd, POLLIN, 0};
            char buffer[4096];
            ssize_t n = poll(&p, 1, 50) > 0 ? recv(fd, buffer, sizeof buffer, 0) : 0;
            if (n > 0)
                got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    };
    int kept[2];
    // Each reply is awaited before going on: the kind of a connection shows only in its headers,
    // so both must have been read before the third request is counted.
    for (int &fd : kept) { // keep-alive connections of a program, answered and held
        fd = connect_to(port);
        send_all(fd, program);
        EXPECT_EQ(answered(fd).rfind("HTTP/1.1 200", 0), 0u);
    }
    std::string third = round_trip(port, program);
    EXPECT_EQ(third.rfind("HTTP/1.1 503", 0), 0u) << third;
    EXPECT_NE(third.find("holds 2 connections of programs already"), std::string::npos) << third;
    std::string browser =
        round_trip(port, "GET / HTTP/1.1\r\nCookie: c=1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(browser.rfind("HTTP/1.1 200", 0), 0u) << "the browser has places of its own";
    close(kept[0]);
    std::string again;
    // The server notices the close in its own time, so the request is tried up to 50 times, 20 ms
    // apart. Each try asks for a close, so that it does not keep a place from the next one.
    for (int i = 0; i < 50 && again.rfind("HTTP/1.1 200", 0) != 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        again = round_trip(port, "GET / HTTP/1.1\r\nAuthorization: Bearer t\r\n"
                                 "Connection: close\r\n\r\n");
    }
    EXPECT_EQ(again.rfind("HTTP/1.1 200", 0), 0u) << "a closed connection frees its place";
    close(kept[1]);
}

} // namespace
