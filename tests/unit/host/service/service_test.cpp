/*
 * service_test.cpp - the host as a system service: forced polls coalesced to
 * one per interval under a burst of new jobs (threaded), the readiness
 * datagrams that systemd reads, and the journal stream's priorities.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "system/host/service/prompt_poll.h"
#include "system/host/service/service_manager.h"

using namespace std::chrono;
using tolvane::host::PromptPoll;

namespace {

/* ForcedPolls - the times of the forced polls one PromptPoll made. */
struct ForcedPolls {
    std::mutex m;
    std::vector<steady_clock::time_point> at;
    size_t count()
    {
        std::lock_guard<std::mutex> hold(m);
        return at.size();
    }
};

bool wait_for(const std::function<bool()> &done, milliseconds limit)
{
    auto until = steady_clock::now() + limit;
    while (!done()) {
        if (steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

} // namespace

TEST(PromptPoll, AFirstJobIsServedAtOnceABurstByOnePollPerInterval)
{
    ForcedPolls polls;
    const milliseconds interval(300);
    PromptPoll prompt(
        [&polls] {
            std::lock_guard<std::mutex> hold(polls.m);
            polls.at.push_back(steady_clock::now());
        },
        interval);
    auto start = steady_clock::now();
    prompt.request();
    ASSERT_TRUE(wait_for([&] { return polls.count() == 1; }, milliseconds(200)));
    EXPECT_LT(polls.at[0] - start, milliseconds(100)) << "the first job waits for nothing";

    /* a burst from several threads within one interval: one more poll, at its end */
    std::vector<std::thread> submitters;
    for (int t = 0; t < 4; t++)
        submitters.emplace_back([&prompt] {
            for (int i = 0; i < 50; i++)
                prompt.request();
        });
    for (std::thread &t : submitters)
        t.join();
    ASSERT_TRUE(wait_for([&] { return polls.count() == 2; }, milliseconds(1000)));
    std::this_thread::sleep_for(interval + milliseconds(100));
    EXPECT_EQ(polls.count(), 2u) << "200 asks in a burst cost one forced poll";
    EXPECT_GE(polls.at[1] - polls.at[0], interval - milliseconds(5));
    EXPECT_EQ(prompt.forced(), 2);

    /* an ask long after the last poll is served at once again */
    std::this_thread::sleep_for(interval);
    auto late = steady_clock::now();
    prompt.request();
    ASSERT_TRUE(wait_for([&] { return polls.count() == 3; }, milliseconds(200)));
    EXPECT_LT(polls.at[2] - late, milliseconds(100));
}

TEST(PromptPoll, StopsWithAPollStillPending)
{
    std::atomic<int> forced{0};
    auto start = steady_clock::now();
    {
        PromptPoll prompt([&forced] { forced++; }, seconds(30));
        prompt.request();
        ASSERT_TRUE(wait_for([&] { return forced == 1; }, milliseconds(200)));
        prompt.request(); /* due only in 30 s */
    }
    EXPECT_EQ(forced, 1);
    EXPECT_LT(steady_clock::now() - start, seconds(5)) << "the stop does not wait for the interval";
}

/* A datagram socket as systemd's notification socket. */
class NotifySocket : public ::testing::Test {
protected:
    int fd = -1;
    void TearDown() override
    {
        if (fd >= 0)
            close(fd);
        unsetenv("NOTIFY_SOCKET");
    }
    void bind_to(const std::string &name)
    {
        fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        memcpy(a.sun_path, name.data(), name.size());
        if (name[0] == '@')
            a.sun_path[0] = 0;
        socklen_t size =
            (socklen_t)(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '@' ? 0 : 1));
        ASSERT_EQ(bind(fd, (sockaddr *)&a, size), 0) << strerror(errno);
        setenv("NOTIFY_SOCKET", name.c_str(), 1);
    }
    std::string received()
    {
        char buf[256];
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        return n > 0 ? std::string(buf, (size_t)n) : std::string();
    }
};

TEST_F(NotifySocket, ReadinessAndStopReachAPathOrAnAbstractSocket)
{
    std::string path = "/tmp/tv-notify-" + std::to_string(getpid());
    unlink(path.c_str());
    bind_to(path);
    EXPECT_EQ(tolvane::host::notify_service_manager("READY=1"), 1);
    EXPECT_EQ(received(), "READY=1");
    EXPECT_EQ(tolvane::host::notify_service_manager("STOPPING=1"), 1);
    EXPECT_EQ(received(), "STOPPING=1");
    unlink(path.c_str());
    close(fd);
    fd = -1;

    bind_to("@tv-notify-" + std::to_string(getpid()));
    EXPECT_EQ(tolvane::host::notify_service_manager("READY=1"), 1);
    EXPECT_EQ(received(), "READY=1");
}

TEST_F(NotifySocket, WithoutAServiceManagerNothingIsSent)
{
    unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(tolvane::host::notify_service_manager("READY=1"), 0);
    setenv("NOTIFY_SOCKET", "relative/name", 1);
    EXPECT_EQ(tolvane::host::notify_service_manager("READY=1"), 0);
    setenv("NOTIFY_SOCKET", "/tmp/tv-no-such-notify-socket", 1);
    EXPECT_EQ(tolvane::host::notify_service_manager("READY=1"), 0);
}

TEST(Journal, AttachedOnlyToTheStreamSystemdNamesWithPrioritiesByClass)
{
    struct stat st;
    ASSERT_EQ(fstat(STDERR_FILENO, &st), 0);
    std::string mine = std::to_string((unsigned long long)st.st_dev) + ":" +
                       std::to_string((unsigned long long)st.st_ino);
    setenv("JOURNAL_STREAM", mine.c_str(), 1);
    EXPECT_TRUE(tolvane::host::journal_attached());
    setenv("JOURNAL_STREAM", (mine + "1").c_str(), 1);
    EXPECT_FALSE(tolvane::host::journal_attached()) << "another stream (stderr redirected)";
    unsetenv("JOURNAL_STREAM");
    EXPECT_FALSE(tolvane::host::journal_attached());

    const std::pair<char, int> classes[] = {{'E', 3}, {'W', 4}, {'T', 6}, {'G', 6}, {'I', 6}};
    for (auto [c, priority] : classes)
        EXPECT_EQ(tolvane::host::journal_priority(c), priority) << c;
}
