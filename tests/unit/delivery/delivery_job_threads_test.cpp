// Many jobs at once on MAXTHREADS delivery threads, started by the poller's
// scan, while a reader walks the active-jobs list as the status window does:
// the shared state (thread count, active-jobs list, slots' server texts and
// progress lines, failed-server memory, access list, statistics) stays
// consistent, and ThreadSanitizer finds no race.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "core/module_state.h"
#include "core/poller.h"
#include "core/statistics.h"
#include "delivery/job_slot.h"
#include "tests/support/module_support.h"
#include "tests/unit/delivery/delivery_fixture.h"

namespace {

std::atomic<int> g_in_flight{0};
std::atomic<int> g_max_in_flight{0};
HostInterface g_original;
std::thread::id g_scanner;

/* A delivery thread's first job_get_info starts its job; job_unlock ends it. */
thread_local bool t_counted = false;

int TV_CDECL counting_get_info(JobHandle job, JobInfo *info)
{
    if (std::this_thread::get_id() != g_scanner && !t_counted) {
        t_counted = true;
        int now = ++g_in_flight;
        int seen = g_max_in_flight.load();
        while (now > seen && !g_max_in_flight.compare_exchange_weak(seen, now)) {
        }
    }
    return g_original.job_get_info(job, info);
}

int TV_CDECL counting_unlock(JobHandle job)
{
    g_in_flight--;
    return g_original.job_unlock(job);
}

using DeliveryThreads = DeliveryTest;

TEST_F(DeliveryThreads, ManyJobsOnTenThreads)
{
    g_settings.max_threads.store(10);
    g_settings.ssl_mode.store(2);
    set_acl("forbidden.test,1\r\n10.0.0.4,2\r\n");
    for (int s = 1; s <= 4; s++)
        tls_server("10.0.0." + std::to_string(s));
    scripted_server("10.0.0.2").starttls_reply = "454 not now\r\n";
    scripted_server("10.0.0.3").rcpt_default = "450 busy\r\n";

    std::vector<JobHandle> jobs;
    for (int j = 0; j < 60; j++) {
        std::string a = "10.0.0." + std::to_string(1 + j % 4);
        std::string b = "10.0.0." + std::to_string(1 + (j + 1) % 4);
        jobs.push_back(add_job({"r" + std::to_string(j) + "@a.test", "s@forbidden.test",
                                "t" + std::to_string(j) + "@b.test"},
                               {{a, b}, {}, {b}}));
    }
    g_original = scripted_host().table;
    scripted_host().table.job_get_info = counting_get_info;
    scripted_host().table.job_unlock = counting_unlock;
    g_scanner = std::this_thread::get_id();

    /* the status window's walk over the active jobs */
    std::atomic<bool> stop{false};
    std::atomic<long> rows{0};
    std::thread painter([&] {
        while (!stop.load()) {
            csx_EnterCriticalSection(&g_console_lock, SITE_CONSOLE_HISTORY);
            for (ListNode *n = g_active_jobs.first; n; n = n->next) {
                char server[JOBSLOT_SERVER_SIZE];
                bounded_copy(server, sizeof server, job_slot_of(n)->server, 15);
                char line[256];
                progress_newest_line(n, line, sizeof line);
                rows++;
            }
            csx_LeaveCriticalSection(&g_console_lock);
            std::this_thread::yield();
        }
    });

    scan_queue();
    bool idle = wait_delivery_idle(1200, 50);
    stop.store(true);
    painter.join();
    ASSERT_TRUE(idle);

    EXPECT_LE(g_max_in_flight.load(), 10);
    EXPECT_EQ(scripted_stat(STAT_JOBS_PROCESSED), 60);
    EXPECT_EQ(scripted_stat(STAT_FORBIDDEN_SITES), 60);
    for (JobHandle j : jobs) {
        const ScriptedJob &job = scripted_job(j);
        EXPECT_EQ(job.closed, 1) << j;
        EXPECT_EQ(job.unlocked, 1) << j;
        for (const ScriptedRecipient &r : job.recipients)
            EXPECT_NE(r.status, 0) << j << " " << r.address;
    }
    const ScriptedNet &net = scripted_net();
    EXPECT_EQ(net.news, net.disposes);
}

} // namespace
