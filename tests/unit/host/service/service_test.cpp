/*
 * service_test.cpp - the host as a system service: forced polls coalesced to
 * one per interval under a burst of new jobs (threaded), the readiness
 * datagrams that systemd reads, the journal stream's priorities, and the
 * follower of the module's general log through rotation and truncation.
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
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "system/host/service/log_follower.h"
#include "system/host/service/prompt_poll.h"
#include "system/host/service/service_manager.h"

using namespace std::chrono;
using tolvane::host::PromptPoll;

namespace {

/* ForcedPolls - the times of the forced polls one PromptPoll made. */
struct ForcedPolls {
    // Guards at, since the poll callback appends to it while the test's thread asks for the count.
    std::mutex m;
    std::vector<steady_clock::time_point> at;
    size_t count()
    {
        std::lock_guard<std::mutex> hold(m);
        return at.size();
    }
};

// Looks at done about every 5 ms. It is asked before the clock, so a condition that holds already
// returns without a sleep, and one that came true during the last sleep still counts. The false on
// timeout is meant for ASSERT_TRUE, which ends the test there.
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
    // The polls are expected at about 0 and 300 ms; the waits and sleeps below are chosen around
    // this value.
    const milliseconds interval(300);
    PromptPoll prompt(
        [&polls] {
            std::lock_guard<std::mutex> hold(polls.m);
            polls.at.push_back(steady_clock::now());
        },
        interval);
    auto start = steady_clock::now();
    prompt.request();
    // The limit of 200 ms is below the interval of 300 ms, so a first poll put off to the end of
    // an interval fails here.
    ASSERT_TRUE(wait_for([&] { return polls.count() == 1; }, milliseconds(200)));
    EXPECT_LT(polls.at[0] - start, milliseconds(100)) << "the first job waits for nothing";

    /* a burst from several threads within one interval: one more poll, at its end */
    std::vector<std::thread> submitters;
    // Four threads with 50 requests each make the 200 asks; they have to be issued within 300 ms
    // of the first poll to fall into one interval.
    for (int t = 0; t < 4; t++)
        submitters.emplace_back([&prompt] {
            for (int i = 0; i < 50; i++)
                prompt.request();
        });
    for (std::thread &t : submitters)
        t.join();
    ASSERT_TRUE(wait_for([&] { return polls.count() == 2; }, milliseconds(1000)));
    // A surplus third poll would be due 300 ms after the second. Sleeping 400 ms gives it time to
    // show up, which the wait for a count of 2 alone would miss.
    std::this_thread::sleep_for(interval + milliseconds(100));
    EXPECT_EQ(polls.count(), 2u) << "200 asks in a burst cost one forced poll";
    // The times are stamped inside the callback and not where the interval is measured, so the gap
    // may look slightly short; 5 ms are allowed for that.
    EXPECT_GE(polls.at[1] - polls.at[0], interval - milliseconds(5));
    // forced() counts polls made and not requests: 201 requests so far, 2 polls.
    EXPECT_EQ(prompt.forced(), 2);

    /* an ask long after the last poll is served at once again */
    std::this_thread::sleep_for(interval);
    // By now some 700 ms have passed since the second poll (400 and 300 ms of sleep), more than
    // twice the interval, so nothing holds the next request back.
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
        // The inner block ends the life of prompt before the checks, so its destructor is what
        // gets tested. With 30 s as the interval and 5 s as the bound, a destructor that sat out
        // the interval could not pass.
        PromptPoll prompt([&forced] { forced++; }, seconds(30));
        prompt.request();
        ASSERT_TRUE(wait_for([&] { return forced == 1; }, milliseconds(200)));
        prompt.request(); /* due only in 30 s */
    }
    // The pending request is dropped at destruction; it is not served early as a last poll.
    EXPECT_EQ(forced, 1);
    EXPECT_LT(steady_clock::now() - start, seconds(5)) << "the stop does not wait for the interval";
}

/* A datagram socket as systemd's notification socket. */
class NotifySocket : public ::testing::Test {
protected:
    // -1 means no socket is open. bind_to overwrites fd without closing it, so a test that binds
    // twice closes the first socket itself.
    int fd = -1;
    void TearDown() override
    {
        if (fd >= 0)
            close(fd);
        // The environment belongs to the whole process; a name left here would reach the tests
        // that run after this one.
        unsetenv("NOTIFY_SOCKET");
    }
    // Binds a datagram socket and then names it in NOTIFY_SOCKET. A leading '@' stands for Linux's
    // abstract namespace, where the first byte of sun_path is NUL; the variable keeps the '@', as
    // an environment string cannot hold a NUL. The name has to fit in sun_path, for a path with
    // its NUL.
    void bind_to(const std::string &name)
    {
        fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        memcpy(a.sun_path, name.data(), name.size());
        if (name[0] == '@')
            a.sun_path[0] = 0;
        // In an abstract address every byte within the length is part of the name, so no closing
        // NUL may be counted: "@ab" gives the offset plus 3. The path "/ab" gives the offset plus
        // 4, its NUL included.
        socklen_t size =
            (socklen_t)(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '@' ? 0 : 1));
        ASSERT_EQ(bind(fd, (sockaddr *)&a, size), 0) << strerror(errno);
        setenv("NOTIFY_SOCKET", name.c_str(), 1);
    }
    // Takes one datagram per call. MSG_DONTWAIT turns a missing one into an empty string, so the
    // comparison fails where a blocking recv would hang the test.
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
    // A socket file left by an earlier run with the same process id would make bind fail with
    // EADDRINUSE.
    unlink(path.c_str());
    bind_to(path);
    EXPECT_EQ(tolvane::host::notify_service_manager("READY=1"), 1);
    EXPECT_EQ(received(), "READY=1");
    EXPECT_EQ(tolvane::host::notify_service_manager("STOPPING=1"), 1);
    EXPECT_EQ(received(), "STOPPING=1");
    // Closing a Unix socket does not remove its path, so the file is unlinked by hand; the
    // abstract name bound next disappears with its socket.
    unlink(path.c_str());
    close(fd);
    fd = -1;

    bind_to("@tv-notify-" + std::to_string(getpid()));
    EXPECT_EQ(tolvane::host::notify_service_manager("READY=1"), 1);
    EXPECT_EQ(received(), "READY=1");
}

TEST_F(NotifySocket, WithoutAServiceManagerNothingIsSent)
{
    // Three ways to get 0: no variable, a name that starts with neither '/' nor '@', and a path
    // where no socket exists. No socket is bound here; the fixture serves to clear the variable
    // afterwards.
    unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(tolvane::host::notify_service_manager("READY=1"), 0);
    setenv("NOTIFY_SOCKET", "relative/name", 1);
    EXPECT_EQ(tolvane::host::notify_service_manager("READY=1"), 0);
    setenv("NOTIFY_SOCKET", "/tmp/tv-no-such-notify-socket", 1);
    EXPECT_EQ(tolvane::host::notify_service_manager("READY=1"), 0);
}

TEST(Journal, AttachedOnlyToTheStreamSystemdNamesWithPrioritiesByClass)
{
    // systemd puts the device and inode of the journal stream into JOURNAL_STREAM as
    // "device:inode" in decimal. Building that text from this process's own stderr makes the match
    // succeed wherever stderr leads.
    struct stat st;
    ASSERT_EQ(fstat(STDERR_FILENO, &st), 0);
    std::string mine = std::to_string((unsigned long long)st.st_dev) + ":" +
                       std::to_string((unsigned long long)st.st_ino);
    setenv("JOURNAL_STREAM", mine.c_str(), 1);
    EXPECT_TRUE(tolvane::host::journal_attached());
    // The added digit changes the inode and leaves the device alone (inode 52 becomes 521), so
    // both numbers have to be compared.
    setenv("JOURNAL_STREAM", (mine + "1").c_str(), 1);
    EXPECT_FALSE(tolvane::host::journal_attached()) << "another stream (stderr redirected)";
    unsetenv("JOURNAL_STREAM");
    EXPECT_FALSE(tolvane::host::journal_attached());

    // The numbers are syslog levels: 3 is err, 4 warning and 6 info.
    const std::pair<char, int> classes[] = {{'E', 3}, {'W', 4}, {'T', 6}, {'G', 6}, {'I', 6}};
    for (auto [c, priority] : classes)
        EXPECT_EQ(tolvane::host::journal_priority(c), priority) << c;
}

/* A log file that a writer appends to, and what a LogFollower handed over. */
class FollowedLog : public ::testing::Test {
protected:
    // path stays at the first file, while name is what the follower is told to read; m guards name
    // and lines, which its callbacks use.
    std::string dir, path, name;
    std::mutex m;
    std::vector<std::string> lines;
    void SetUp() override
    {
        char tmpl[] = "/tmp/tv-follow-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Only the directory is made here. The log does not exist until a test appends to it, so a
        // follower can also be started without a file.
        path = name = dir + "/general.log";
    }
    void TearDown() override
    {
        // rmdir removes only an empty directory, so a test that creates a file under another name
        // has to add it to this list.
        for (const char *f : {"/general.log", "/general.log.1", "/next.log"})
            unlink((dir + f).c_str());
        rmdir(dir.c_str());
    }
    // Mode "a" creates a missing file, which is how a new log appears after a rename. Closing
    // flushes the text, so a round() called next finds it.
    void append(const std::string &file, const std::string &text)
    {
        FILE *f = fopen(file.c_str(), "a");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    }
    std::vector<std::string> got()
    {
        std::lock_guard<std::mutex> hold(m);
        return lines;
    }
    /* follower - one whose own rounds come every interval. */
    std::unique_ptr<tolvane::host::LogFollower> follower(milliseconds interval = hours(1))
    {
        // Both callbacks lock m, which is not recursive, so a test must release m before it calls
        // round(). With the default of an hour the follower's own rounds stay out of the way and
        // the test decides when reading happens.
        return std::make_unique<tolvane::host::LogFollower>(
            [this] {
                std::lock_guard<std::mutex> hold(m);
                return name;
            },
            [this](const std::string &line) {
                std::lock_guard<std::mutex> hold(m);
                lines.push_back(line);
            },
            interval);
    }
};

TEST_F(FollowedLog, StartsAtTheEndAndHandsOverWholeLinesAsTheyCome)
{
    append(path, "T 20260101 000000 1 written before the start\n");
    auto f = follower(milliseconds(20));
    // This append follows the constructor at once, so the starting position must be fixed by the
    // time the constructor returns. Only the first line is complete; the piece without LF is held
    // back, and the count stays at 1 until the rest arrives.
    append(path, "E 20260101 000001 2 an error\nW 20260101 000002 2 half a ");
    ASSERT_TRUE(wait_for([&] { return got().size() == 1; }, milliseconds(3000)));
    append(path, "line\r\n");
    ASSERT_TRUE(wait_for([&] { return got().size() == 2; }, milliseconds(3000)));
    EXPECT_EQ(got(), (std::vector<std::string>{"E 20260101 000001 2 an error",
                                               "W 20260101 000002 2 half a line"}));
}

TEST_F(FollowedLog, FollowsRotationTruncationAndANewName)
{
    auto f = follower();
    append(path, "one\n");
    f->round(); /* no file at the start: a file that comes is read whole */
    /* logrotate moves the file; the writer adds a line to it, then opens a new one */
    ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
    // The follower has read "one" from the file now called general.log.1. A single round has to
    // finish that file with "two" before it starts the new one with "three".
    append(path + ".1", "two\n");
    append(path, "three\n");
    f->round();
    /* copytruncate: the file is cut, then written again */
    ASSERT_EQ(truncate(path.c_str(), 0), 0);
    // "three\n" left the reading position at 6, and the file now holds the 5 bytes of "four\n". It
    // is shorter than what was read, so reading must start again at its beginning.
    append(path, "four\n");
    f->round();
    /* a name with a date field moves on */
    {
        std::lock_guard<std::mutex> hold(m);
        name = dir + "/next.log";
    }
    // Written before the round that learns of the new name: the old file is read to its end first,
    // then next.log from its start.
    append(path, "the old name's last\n");
    append(dir + "/next.log", "five\n");
    f->round();
    append(path, "not followed any more\n");
    f->round();
    EXPECT_EQ(got(), (std::vector<std::string>{"one", "two", "three", "four", "the old name's last",
                                               "five"}));

    /* a line longer than the bound comes in pieces */
    append(dir + "/next.log", std::string(tolvane::host::LogFollower::kLineMax + 10, 'x') + "\n");
    // One line of kLineMax + 10 characters adds two entries to the six above: a full piece, then
    // the 10 characters left.
    f->round();
    ASSERT_EQ(got().size(), 8u);
    EXPECT_EQ(got()[6].size(), tolvane::host::LogFollower::kLineMax);
    EXPECT_EQ(got()[7], std::string(10, 'x'));
}
