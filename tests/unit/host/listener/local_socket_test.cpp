/*
 * local_socket_test.cpp - the local submission socket: a message with the
 * caller's uid from the kernel, the default sender, the refusals (each before
 * the owner sees anything), a client that sends less than it announced, a
 * socket file left behind by a run that died, and one user's idle connections
 * that must not hold another user's submission.
 */
#include <gtest/gtest.h>

#include <thread>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "system/host/listener/local_socket.h"
#include "tests/support/process_helpers.h"

namespace {

namespace ls = tolvane::host::listener;

// Runs a LocalServer on a socket in a fresh directory and records in taken what its accept
// function receives. A test adjusts config before start(), then submits. The tests read taken
// without the mutex, after submit() has returned the reply that the accept function's answer went
// into.
class LocalSocket : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = tvtest::make_temp_dir("/tmp/tv-local-");
        ASSERT_FALSE(dir.empty());
        config.path = dir + "/submit.sock";
        config.hostname = "mx.test";
        // The limits are tiny so that 1001 bytes or three recipients are enough to cross them.
        config.max_message_size = 1000;
        config.max_recipients = 2;
        // Short, because a test below has a client that stalls and waits for the server's answer.
        config.timeout = std::chrono::milliseconds(500);
    }
    void TearDown() override
    {
        // The server is null when a test skipped or failed before start(). Stopping it here
        // matters because taken and mutex are declared after server and so are destroyed before
        // it, while the accept function uses both.
        if (server)
            server->stop();
        tvtest::remove_tree(dir);
    }
    void start()
    {
        std::string error;
        server = ls::LocalServer::start(
            config,
            [this](const ls::Envelope &e, std::string &&data) {
                std::lock_guard<std::mutex> guard(mutex);
                taken.push_back({e, data});
                ls::Accepted a;
                a.ok = true;
                // Counted after the push, so the first message is "J1".
                a.job_id = "J" + std::to_string(taken.size());
                return a;
            },
            &error);
        ASSERT_NE(server, nullptr) << error;
    }
    ls::LocalReply submit(const ls::LocalRequest &request, const std::string &message)
    {
        ls::LocalReply reply;
        std::string error;
        // 1 means that the server answered, be it with acceptance or refusal; the verdict itself
        // is in reply.ok. With no server listening the result is 0.
        EXPECT_EQ(ls::local_submit(config.path, request, message, &reply, &error), 1) << error;
        return reply;
    }
    std::string dir;
    ls::LocalConfig config;
    std::unique_ptr<ls::LocalServer> server;
    std::mutex mutex;
    std::vector<std::pair<ls::Envelope, std::string>> taken;
};

TEST_F(LocalSocket, TakesAMessageWithTheCallersUid)
{
    start();
    ls::LocalRequest r;
    r.recipients = {"b@example.test"};
    r.sender_name = "Cron\tDaemon";
    ls::LocalReply reply = submit(r, "Subject: x\n\nbody\n");
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.job_id, "J1");
    // The first submission left have_sender false and gets the default sender. This one gives
    // "<>", the null sender, which arrives as an empty string, and the next gives a full address,
    // which arrives unchanged.
    r.have_sender = true;
    r.sender = "<>";
    ASSERT_TRUE(submit(r, "x\n").ok);
    r.sender = "www@site.test";
    ASSERT_TRUE(submit(r, "").ok);

    ASSERT_EQ(taken.size(), 3u);
    struct passwd *pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(taken[0].first.sender, std::string(pw->pw_name) + "@mx.test");
    // The tab in the given name has become a space.
    EXPECT_EQ(taken[0].first.sender_name, "Cron Daemon");
    EXPECT_EQ(taken[0].first.origin.local_uid, (long)getuid());
    EXPECT_EQ(taken[0].first.origin.protocol, "local");
    EXPECT_EQ(taken[0].second, "Subject: x\n\nbody\n");
    EXPECT_EQ(taken[1].first.sender, "");
    EXPECT_EQ(taken[2].first.sender, "www@site.test");
    EXPECT_EQ(taken[2].second, "");
}

TEST_F(LocalSocket, RefusesWhatItMustNotTake)
{
    start();
    struct Case {
        const char *name;
        std::vector<std::string> recipients;
        const char *sender; /* nullptr: none */
        std::string message;
        const char *error_part;
    };
    // Each row breaks one rule and keeps the others, so error_part shows which check refused it.
    // The third row has a CR LF inside the address, which would start a new line if it were passed
    // on.
    const Case cases[] = {
        {"no recipients", {}, nullptr, "x\n", "no recipients"},
        {"too many recipients", {"a@x.test", "b@x.test", "c@x.test"}, nullptr, "x\n", "more than"},
        {"a recipient that is no address", {"a@x.test\r\nDATA"}, nullptr, "x\n", "not a mail"},
        {"a bad sender", {"a@x.test"}, "not an address", "x\n", "sender"},
        {"a message over the limit", {"a@x.test"}, nullptr, std::string(1001, 'm'), "larger"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ls::LocalRequest r;
        r.recipients = c.recipients;
        r.have_sender = c.sender != nullptr;
        r.sender = c.sender ? c.sender : "";
        ls::LocalReply reply = submit(r, c.message);
        EXPECT_FALSE(reply.ok);
        // A refusal for good: the same request would fail again, so the client must not be told to
        // retry.
        EXPECT_FALSE(reply.temporary);
        EXPECT_NE(reply.error.find(c.error_part), std::string::npos) << reply.error;
    }

    /* a client that announces more than it sends, then stalls */
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", config.path.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // The request is one line of JSON, then as many message bytes as "size" says. Here 100 are
    // announced and 10 follow. The socket stays open, so the server gets no end of stream and has
    // to give up by its time-out.
    std::string head = R"({"recipients":["a@x.test"],"size":100})"
                       "\nonly ten b";
    ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), (ssize_t)head.size());
    char answer[512] = "";
    ssize_t n = recv(fd, answer, sizeof answer - 1, 0);
    close(fd);
    ASSERT_GT(n, 0);
    nlohmann::json j = nlohmann::json::parse(std::string(answer, (size_t)n), nullptr, false);
    // The default of true makes an answer without "ok" fail the check.
    EXPECT_FALSE(j.value("ok", true)) << answer;
    // Covers the table's cases as well as the stalled client: none of them reached the accept
    // function.
    EXPECT_TRUE(taken.empty());
}

TEST_F(LocalSocket, ASocketLeftBehindIsReplacedALiveOneIsNot)
{
    ls::LocalRequest r;
    r.recipients = {"a@x.test"};
    ls::LocalReply reply;
    std::string error;
    // At this point there is not even a socket file.
    EXPECT_EQ(ls::local_submit(config.path, r, "x\n", &reply, &error), 0); /* nobody listens */

    /* a socket file whose server is gone */
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", config.path.c_str());
    // bind creates the file and close does not remove it, which leaves a path that nobody listens
    // on, as after a crash.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    close(fd);
    start();
    EXPECT_TRUE(submit(r, "x\n").ok);

    std::string second_error;
    // The first server still runs on this path, so the second must be turned down and must not
    // take the file over.
    auto second = ls::LocalServer::start(
        config, [](const ls::Envelope &, std::string &&) { return ls::Accepted(); }, &second_error);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(second_error.find("another host"), std::string::npos) << second_error;
}

/* connect_unix - a connected socket to path (non-blocking), or -1 when the
 * server's backlog stayed full for two seconds. */
int connect_unix(const std::string &path)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    // 200 tries 10 ms apart make the two seconds.
    for (int tries = 0; tries < 200; tries++) {
        // Non-blocking, so a full backlog makes connect fail with EAGAIN at once and the loop can
        // count its tries.
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return -1;
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
            return fd;
        // Read before close, which may change errno.
        bool full = errno == EAGAIN;
        close(fd);
        if (!full)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

/* Another local user (nobody) opens many connections, sends a byte on each
 * and waits: at most a few of them are served at once, a bounded number wait,
 * the rest are told at once to try again later, and a submission of another
 * user goes through at once (it used to wait behind all of them for their
 * time-outs). */
TEST_F(LocalSocket, OneUsersIdleConnectionsDoNotHoldAnothersSubmission)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    struct passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // Search permission for others lets the child, running as nobody, reach the socket inside dir.
    ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
    // Far above the 3 seconds allowed below, so a submission that had to wait for an idle
    // connection to time out would show.
    config.timeout = std::chrono::milliseconds(20000);
    config.request_timeout = std::chrono::milliseconds(10000);
    start();

    const int idle = 100;
    // The pipe carries the counts and also holds the parent back until the child has opened its
    // connections.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    // Only the forking thread exists in the child, so the server keeps running in the parent
    // alone.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        // The group goes first: once the uid is given up, the process may no longer change its
        // gid.
        if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)
            _exit(1);
        std::vector<int> fds;
        for (int i = 0; i < idle; i++) {
            int fd = connect_unix(config.path);
            if (fd >= 0 && send(fd, "{", 1, MSG_NOSIGNAL) == 1)
                fds.push_back(fd);
        }
        /* the connections answered within half a second were refused at once */
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        int refused = 0;
        for (int fd : fds) {
            char answer[256];
            // A connection still held has no answer yet; MSG_DONTWAIT then returns -1 and it is
            // not counted as refused.
            ssize_t n = recv(fd, answer, sizeof answer - 1, MSG_DONTWAIT);
            if (n > 0 &&
                std::string(answer, (size_t)n).find("try again later") != std::string::npos)
                refused++;
        }
        int counts[2] = {(int)fds.size(), refused};
        (void)!write(report[1], counts, sizeof counts);
        std::this_thread::sleep_for(std::chrono::seconds(30)); /* holds the rest; killed */
        // _exit skips destructors and the test framework, which must run in the parent only.
        _exit(0);
    }
    // With the parent's copy of the write end closed, a child that exits early makes the read
    // below return 0 instead of blocking for good.
    close(report[1]);
    int counts[2] = {0, 0};
    ASSERT_EQ(read(report[0], counts, sizeof counts), (ssize_t)sizeof counts);
    close(report[0]);

    ls::LocalRequest r;
    r.recipients = {"b@example.test"};
    auto begun = std::chrono::steady_clock::now();
    ls::LocalReply reply = submit(r, "x\n");
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    // Ends the child before the checks, so none is left behind whichever of them fails.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    EXPECT_EQ(counts[0], idle) << "every connection is accepted";
    // Connections being served or waiting got no refusal; the 32 is the allowance for the waiting
    // ones.
    EXPECT_GE(counts[1], idle - config.max_connections_per_uid - 32) << "the rest refused at once";
    EXPECT_TRUE(reply.ok) << reply.error;
    EXPECT_LT(seconds, 3.0);
    // Only the parent's message arrived, with root's uid; the idle connections never became
    // messages.
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].first.origin.local_uid, 0);
}

} // namespace
