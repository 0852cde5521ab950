// The queue poller against the scripted host and network: when a poll falls
// due, what a forced poll does while paused or offline, the skip rule and the
// order of the two passes, a refused network, MAXTHREADS, and the status texts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/management.h"
#include "config/settings.h"
#include "core/host_interface.h"
#include "core/module_state.h"
#include "core/poller.h"
#include "delivery/failed_servers.h"
#include "diag/console_history.h"
#include "tests/support/module_support.h"
#include "tests/support/scripted_host.h"
#include "tests/support/scripted_session.h"
#include "ui/status_window.h"

extern "C" uint32_t TV_CDECL _tpmi_state(int32_t, uint32_t);

namespace {

// The time the poller sees, in seconds. It moves when a test stores a new value, so due times can
// be checked exactly and without waiting.
std::atomic<int64_t> g_now{1000};
int64_t fake_clock()
{
    return g_now.load();
}

/* Wrappers around scripted host entries, to watch the order and overlap of
 * what the poller and its delivery threads do. */
HostInterface g_original;
// Guards the two vectors below, which the wrappers append to.
std::mutex g_seen_mutex;
std::vector<JobHandle> g_opened;
std::vector<std::string> g_status_at_scan;
// Tests call the poller on their own thread, so a host call made on another thread comes from a
// delivery.
std::thread::id g_test_thread;
std::atomic<int> g_in_flight{0};
std::atomic<int> g_max_in_flight{0};

// Notes the handle before passing the call on, so that jobs the host refuses to open are recorded
// too.
int TV_CDECL recording_open(JobHandle job)
{
    {
        std::lock_guard<std::mutex> guard(g_seen_mutex);
        g_opened.push_back(job);
    }
    return g_original.job_open(job);
}

int TV_CDECL status_at_scan(int32_t one)
{
    // Stays empty when there is no status window, so each scan still leaves one entry.
    char text[128] = "";
    if (Window *w = g_status_window.load())
        wr_get_dlg_item_text(w, ITEM_STATUS_TEXT, text, sizeof text);
    {
        std::lock_guard<std::mutex> guard(g_seen_mutex);
        g_status_at_scan.push_back(text);
    }
    return g_original.queue_scan_begin(one);
}

int TV_CDECL overlapping_get_info(JobHandle job, JobInfo *info)
{
    // Calls made on the test's thread are not counted, since they do not belong to a delivery
    // thread.
    if (std::this_thread::get_id() != g_test_thread) {
        int now = ++g_in_flight;
        int seen = g_max_in_flight.load();
        // Raises the maximum without a lock. If another thread changes it first, the failed
        // exchange reloads seen: with now at 2 and a 3 just stored, seen becomes 3 and the loop
        // ends without lowering it.
        while (now > seen && !g_max_in_flight.compare_exchange_weak(seen, now)) {
        }
        // Keeps the job in flight long enough for a second delivery, if one were allowed, to
        // overlap and be counted.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return g_original.job_get_info(job, info);
}

int TV_CDECL overlapping_unlock(JobHandle job)
{
    // Counted down before the unlock is passed on, so that a job starting right after it is not
    // taken for an overlap. It balances the count made in overlapping_get_info.
    g_in_flight--;
    return g_original.job_unlock(job);
}

// The poller is driven by hand: a test sets g_now, then calls poller_tick or scan_queue on its own
// thread, and deliveries may run on theirs. Whatever those deliveries do has to be waited for with
// wait_idle before it is checked.
class Poller : public ::testing::Test {
protected:
    void SetUp() override
    {
        scripted_host_reset();
        scripted_net_install();
        reset_settings();
        console_reset();
        failed_server_clear();
        g_online.store(1);
        g_paused.store(0);
        g_force_poll.store(0);
        g_now.store(1000);
        poller_set_clock(fake_clock);
        // Saved before a test swaps table entries for the wrappers. Copied after that, a wrapper
        // would pass its call to itself without end.
        g_original = scripted_host().table;
        g_test_thread = std::this_thread::get_id();
        g_opened.clear();
        g_status_at_scan.clear();
        g_in_flight.store(0);
        g_max_in_flight.store(0);
    }
    void TearDown() override
    {
        // Comes first because running deliveries may still use the clocks, the window and the base
        // directory that are taken away below.
        wait_idle();
        poller_set_clock(nullptr);
        failed_server_set_clock(nullptr);
        // Clears the global and takes the pointer in one step, so that it no longer names the
        // window once that is destroyed.
        if (Window *w = g_status_window.exchange(nullptr))
            wr_destroy_window(w);
        std::filesystem::remove_all(scripted_host().base_dir);
    }
    // wait_idle - until every delivery thread has ended (at most 10 s).
    bool wait_idle() { return wait_delivery_idle(1000, 10); }
    JobHandle add_ready_job(int kind = JOB_FIND_NEVER_TRIED, int32_t flags = 0)
    {
        ScriptedJob &job =
            scripted_add_job("<s@client.test>", {"<r@d.test>"}, "Subject: x\r\n\r\nx\r\n");
        // The recipient already has a server address, and the same address is scripted below, so a
        // delivery has somewhere to connect.
        job.recipients[0].servers[0] = "10.0.0.1";
        job.kind = kind;
        job.flags = flags;
        scripted_server("10.0.0.1");
        return job.handle;
    }
    Window *status_window()
    {
        Window *w = wr_create_window(nullptr, nullptr, nullptr);
        wr_add_item(w, ITEM_STATUS_TEXT, WR_ITEM_STATIC, "Ready");
        g_status_window.store(w);
        return w;
    }
    std::string status_text()
    {
        char text[128] = "";
        wr_get_dlg_item_text(g_status_window.load(), ITEM_STATUS_TEXT, text, sizeof text);
        return text;
    }
};

TEST_F(Poller, FirstPollFallsDueOnceThePollTimeHasPassed)
{
    g_settings.poll.store(30);
    poller_start_up();
    // Start-up at 1000 with a poll time of 30 puts the poll at 1030, but it falls due only once
    // that second has passed: 1030 still gives 0 and 1031 gives 1. The next is counted from the
    // poll itself, 1031 + 30 = 1061.
    for (int t = 1001; t <= 1030; t++) {
        g_now.store(t);
        ASSERT_EQ(poller_tick(), 0) << t;
    }
    EXPECT_EQ(scripted_host().scans_begun, 0);
    g_now.store(1031);
    EXPECT_EQ(poller_tick(), 1);
    EXPECT_EQ(scripted_host().scans_begun, 1);
    EXPECT_EQ(scripted_host().scans_ended, 1);
    EXPECT_EQ(poller_next_poll_time(), 1061);
}

TEST_F(Poller, PollIntervalsBeyondTwoToTheThirtyFirstAreLongNotImmediate)
{
    /* Config.poll takes -1 as 4294967295 seconds; the next poll lies that far
     * ahead, and the next second's check finds nothing due */
    struct Case {
        // The interval is the same 32 bits read as unsigned, so -1 gives 4294967295 and INT32_MIN
        // gives 2147483648. Adding that to the time needs 64 bits; in 32 it would wrap and make
        // the next poll due at once.
        int32_t value;
        int64_t interval;
    } cases[] = {
        {INT32_MAX, 2147483647LL},
        {INT32_MIN, 2147483648LL},
        {-1, 4294967295LL},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.value);
        g_now.store(1000);
        ASSERT_EQ(mv_set(1, 0, 0, "Config.poll", 0, &k.value, 4, 0), MV_DONE);
        poller_start_up();
        EXPECT_EQ(poller_next_poll_time(), 1000 + k.interval);
        g_now.store(1001);
        EXPECT_EQ(poller_tick(), 0);
        // A forced poll also moves the next one, which is now counted from 1001 instead of 1000.
        g_force_poll.store(1);
        EXPECT_EQ(poller_tick(), 1);
        EXPECT_EQ(poller_next_poll_time(), 1001 + k.interval);
        g_now.store(1002);
        EXPECT_EQ(poller_tick(), 0) << "not due again a second later";
    }
}

TEST_F(Poller, StartUpWritesTheBannerThenASeparator)
{
    poller_start_up();
    // A known last line, so that the end of the banner can be checked by counting back from it,
    // however long the notice is.
    format_message("next\n");
    std::vector<std::string> lines = history_lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front(), "Tolvane/32 Transport System, Full SMTP Client Module v4.91.226");
    EXPECT_EQ(lines[lines.size() - 3], "") << "the blank line after the notice";
    EXPECT_EQ(lines[lines.size() - 2], "\x01");
    EXPECT_EQ(lines.back(), "next");
}

TEST_F(Poller, ForcedPollExpiresFailedServersAndScansOnlyWhenActive)
{
    struct Case {
        const char *name;
        bool online, paused, scans;
    } cases[] = {
        {"online", true, false, true},
        {"paused", true, true, false},
        {"offline", false, false, false},
    };
    g_settings.poll.store(100000);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // The host's count runs on over the cases, so each case is judged by the difference.
        int scans = scripted_host().scans_begun;
        // Marks the server as failed at time 0, which makes the mark very old once the clock is
        // put back and so ready to expire.
        failed_server_set_clock([] { return int64_t{0}; });
        failed_server_mark("10.9.9.9");
        failed_server_set_clock(nullptr);
        g_online.store(k.online);
        g_paused.store(k.paused);
        poller_start_up();
        g_force_poll.store(1);
        // The answer is 1 in all three cases: it says that a poll was served, not that the queue
        // was scanned. Failed servers are expired even while paused or offline.
        EXPECT_EQ(poller_tick(), 1);
        EXPECT_EQ(g_force_poll.load(), 0);
        EXPECT_EQ(failed_server_count(), 0);
        EXPECT_EQ(scripted_host().scans_begun - scans, k.scans ? 1 : 0);
        EXPECT_EQ(poller_tick(), 0) << "served once";
    }
}

TEST_F(Poller, SkipRuleAndOrderOfPasses)
{
    scripted_host().table.job_open = recording_open;
    // Added first but expected last, which shows that the order comes from the two passes and not
    // from the order in the queue.
    JobHandle retry = add_ready_job(JOB_FIND_RETRY_DUE);
    JobHandle held = add_ready_job(JOB_FIND_NEVER_TRIED, JOB_FLAG_HELD);
    JobHandle elsewhere = add_ready_job(JOB_FIND_NEVER_TRIED, JOB_FLAG_TAKEN_ELSEWHERE);
    JobHandle unknown = add_ready_job(JOB_FIND_NEVER_TRIED, -1);
    JobHandle refused = add_ready_job();
    scripted_job(refused).refuse_open = true;
    JobHandle fresh = add_ready_job();

    scan_queue();
    // The scan returns while deliveries may still be running, and the jobs are closed by those.
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(g_opened, (std::vector<JobHandle>{refused, fresh, retry}))
        << "never-tried jobs first; flagged jobs are not even opened";
    for (JobHandle j : {held, elsewhere, unknown, refused}) {
        EXPECT_EQ(scripted_job(j).marked_busy, 0) << j;
        EXPECT_EQ(scripted_job(j).closed, 0) << j;
    }
    for (JobHandle j : {fresh, retry}) {
        EXPECT_EQ(scripted_job(j).marked_busy, 1) << j;
        EXPECT_EQ(scripted_job(j).closed, 1) << j;
    }
    const ScriptedNet &net = scripted_net();
    EXPECT_EQ(net.after_arguments.back(), 0) << "the scan's own use of the network ends";
    // Each use of the network that was begun has also been ended, by the scan and by the
    // deliveries alike.
    EXPECT_EQ(net.befores, net.afters);
}

TEST_F(Poller, RefusedNetworkHandsTheJobBackAndEndsTheScan)
{
    JobHandle first = add_ready_job();
    JobHandle second = add_ready_job();
    scripted_net().before_result = 0;
    scan_queue();
    // The job is marked busy before the network is asked for, so a refusal has to undo that by
    // deferring it. The second job is not opened at all, but the scan is still ended properly.
    EXPECT_EQ(scripted_job(first).marked_busy, 1);
    EXPECT_EQ(scripted_job(first).deferred, 1) << "not left marked busy";
    EXPECT_EQ(scripted_job(second).opened, 0);
    EXPECT_EQ(g_active_jobs.count, 0) << "its slot is gone";
    EXPECT_EQ(g_running_threads, 0);
    EXPECT_EQ(scripted_host().scans_ended, 1);
    // A refused start must not be matched by an end, or the network's use count would drop below
    // what was taken.
    EXPECT_TRUE(scripted_net().after_arguments.empty());
}

TEST_F(Poller, MaxThreadsOneRunsThreeJobsOneAfterAnother)
{
    g_settings.max_threads.store(1);
    scripted_host().table.job_get_info = overlapping_get_info;
    scripted_host().table.job_unlock = overlapping_unlock;
    JobHandle jobs[] = {add_ready_job(), add_ready_job(), add_ready_job()};
    scan_queue();
    ASSERT_TRUE(wait_idle());
    // Exactly 1 shows both that no two deliveries overlapped and that the wrapper saw deliveries
    // at all. The closed counts below show that the jobs over the limit waited and were not
    // dropped.
    EXPECT_EQ(g_max_in_flight.load(), 1);
    for (JobHandle j : jobs)
        EXPECT_EQ(scripted_job(j).closed, 1) << j;
}

TEST_F(Poller, StatusTextFollowsThePollsAndTheOnlineState)
{
    replace_text_setting(g_settings.host, "mail.host.test");
    g_settings.poll.store(30);
    // The text "*Active*" is replaced before the tick returns, so it has to be caught from inside
    // the scan.
    scripted_host().table.queue_scan_begin = status_at_scan;
    status_window();
    poller_start_up();
    EXPECT_EQ(status_text(), "mail.host.test");

    g_now.store(2000);
    ASSERT_EQ(poller_tick(), 1);
    EXPECT_EQ(g_status_at_scan, std::vector<std::string>{"*Active*"});
    // Polled at 2000 with a poll time of 30, so the next is at 2030. The text is in local time,
    // hence localtime_r here; in UTC it would read 0:33:50, with no leading zero on the hour.
    time_t next = 2030;
    struct tm clock {};
    localtime_r(&next, &clock);
    char idle[64];
    snprintf(idle, sizeof idle, "Idle, next poll: %d:%02d:%02d", clock.tm_hour, clock.tm_min,
             clock.tm_sec);
    EXPECT_EQ(status_text(), idle);

    _tpmi_state(1, STATE_OFFLINE);
    // Nothing is due, yet the tick still brings the text up to date with the new state.
    EXPECT_EQ(poller_tick(), 0);
    EXPECT_EQ(status_text(), "Offline");
    g_force_poll.store(1);
    EXPECT_EQ(poller_tick(), 1);
    EXPECT_EQ(status_text(), "Offline");
    _tpmi_state(1, STATE_ONLINE);
    poller_tick();
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the time open.
    EXPECT_EQ(status_text().rfind("Idle, next poll: ", 0), 0u);
}

} // namespace
