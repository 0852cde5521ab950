/*
 * local_socket_test.cpp - the local submission socket: a message with the
 * caller's uid from the kernel, the default sender, the refusals (each before
 * the owner sees anything), a client that sends less than it announced, and a
 * socket file left behind by a run that died.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "system/host/listener/local_socket.h"
#include "tests/support/process_helpers.h"

namespace {

namespace ls = tolvane::host::listener;

// Gives each test its own directory and socket path. No server runs until a test calls start(), so
// a test can first prepare what lies at that path.
class LocalSocket : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = tvtest::make_temp_dir("/tmp/tv-local-");
        ASSERT_FALSE(dir.empty());
        config.path = dir + "/submit.sock";
        config.hostname = "mx.test";
        // Small enough to overstep cheaply: 1001 bytes or three recipients are already too much.
        config.max_message_size = 1000;
        config.max_recipients = 2;
        // Bounds how long the stalled client in RefusesWhatItMustNotTake keeps that test waiting.
        config.timeout = std::chrono::milliseconds(500);
    }
    void TearDown() override
    {
        // The accept function uses this fixture's members and the socket lies in dir, so the
        // server is stopped while both still exist. The pointer is null when a test failed before
        // start() or start() itself failed.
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
                // The number is the count of messages taken so far, so the first job is "J1".
                a.job_id = "J" + std::to_string(taken.size());
                return a;
            },
            &error);
        // A fatal assertion in a helper leaves just the helper; the calling test carries on with a
        // null server.
        ASSERT_NE(server, nullptr) << error;
    }
    // A result of 1 means that the exchange with the server took place, not that the message was
    // accepted: a refusal also gives 1 and shows in reply.ok. With nobody listening the result is
    // 0.
    ls::LocalReply submit(const ls::LocalRequest &request, const std::string &message)
    {
        ls::LocalReply reply;
        std::string error;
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
    // The tab has to arrive as a space, as the check on sender_name below shows.
    r.sender_name = "Cron\tDaemon";
    ls::LocalReply reply = submit(r, "Subject: x\n\nbody\n");
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.job_id, "J1");
    // have_sender tells "no sender given", which yields the default, from a given one. "<>" is
    // given and becomes the empty sender, not the default.
    r.have_sender = true;
    r.sender = "<>";
    ASSERT_TRUE(submit(r, "x\n").ok);
    r.sender = "www@site.test";
    ASSERT_TRUE(submit(r, "").ok);

    ASSERT_EQ(taken.size(), 3u);
    // The default sender is the login name of the uid running the test, joined to config.hostname.
    struct passwd *pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(taken[0].first.sender, std::string(pw->pw_name) + "@mx.test");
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
    // The recipient with CR LF and "DATA" inside checks that an address cannot carry a further
    // protocol line. The last message is one byte over the limit of 1000.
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
        // These refusals are permanent: sending the same request again would not help.
        EXPECT_FALSE(reply.temporary);
        EXPECT_NE(reply.error.find(c.error_part), std::string::npos) << reply.error;
    }

    /* a client that announces more than it sends, then stalls */
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", config.path.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // The request is one line of JSON followed by the message. It announces 100 bytes but 10
    // follow, and the connection stays open, so it is the 500 ms timeout that has to end the
    // server's wait.
    std::string head = R"({"recipients":["a@x.test"],"size":100})"
                       "\nonly ten b";
    ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), (ssize_t)head.size());
    char answer[512] = "";
    ssize_t n = recv(fd, answer, sizeof answer - 1, 0);
    close(fd);
    ASSERT_GT(n, 0);
    nlohmann::json j = nlohmann::json::parse(std::string(answer, (size_t)n), nullptr, false);
    // The fallback is true, so an answer without an "ok" member fails the check.
    EXPECT_FALSE(j.value("ok", true)) << answer;
    // Covers the whole test: neither the table's cases nor the stalled client reached the accept
    // function.
    EXPECT_TRUE(taken.empty());
}

// Goes through three states of the path: no file, a file without a server, and a file with a live
// server.
TEST_F(LocalSocket, ASocketLeftBehindIsReplacedALiveOneIsNot)
{
    ls::LocalRequest r;
    r.recipients = {"a@x.test"};
    ls::LocalReply reply;
    std::string error;
    EXPECT_EQ(ls::local_submit(config.path, r, "x\n", &reply, &error), 0); /* nobody listens */

    /* a socket file whose server is gone */
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", config.path.c_str());
    // bind() creates the socket file and close() leaves it there, which is what a process that
    // died leaves behind.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    close(fd);
    start();
    EXPECT_TRUE(submit(r, "x\n").ok);

    std::string second_error;
    // The first server still runs on the same path, so this start has to give null and say why
    // instead of taking the path over.
    auto second = ls::LocalServer::start(
        config, [](const ls::Envelope &, std::string &&) { return ls::Accepted(); }, &second_error);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(second_error.find("another host"), std::string::npos) << second_error;
}

} // namespace
