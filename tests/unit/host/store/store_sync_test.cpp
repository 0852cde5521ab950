/*
 * store_sync_test.cpp - the queue store under many threads at once: jobs
 * queued and delivered concurrently share the log's fsync (sync_durable),
 * reuse the kept prepared statements, and every finished job leaves with its
 * data file; a reopened store works with statements of its own.
 */
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "system/host/jobs/job_run.h"
#include "system/host/jobs/job_state.h"
#include "system/host/jobs/job_walk.h"
#include "system/host/queue/queue_message.h"
#include "system/host/settings/host_settings.h"
#include "system/host/store/queue_store.h"
#include "tests/support/process_helpers.h"
#include "tests/unit/host/support/host_test_base.h"

using namespace tolvane::host;

namespace {

class StoreSync : public HostBase {
protected:
    /* data_files - the number of message files (NAME.msg; the envelope
     * NAME.env beside each is not counted) left in the queue once the store
     * has deleted the data of the jobs that left */
    int data_files()
    {
        queue_store().settle_removed_data();
        int n = 0;
        DIR *d = opendir((base + "/queue/data").c_str());
        if (!d)
            return -1;
        while (struct dirent *e = readdir(d))
            n += e->d_name[0] != '.' && strstr(e->d_name, ".msg") != nullptr;
        closedir(d);
        return n;
    }
};

/* deliver - one whole run of a job whose only recipient the server accepts */
bool deliver(JobHandle job)
{
    if (!host_job_open(job))
        return false;
    host_job_mark_busy(job);
    JobInfo info;
    host_job_get_info(job, &info);
    if (!host_job_next_recipient(job, 1, &info))
        return false;
    host_job_set_recipient_status(job, RCPT_STATUS_ACCEPTED, 0);
    bool closed = host_job_close(job) == 1;
    host_job_unlock(job);
    return closed;
}

TEST_F(StoreSync, ThreadsQueueAndDeliverTogether)
{
    const int threads = 8, per_thread = 40;
    std::atomic<int> queued{0}, delivered{0}, failures{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&, t] {
            for (int i = 0; i < per_thread; i++) {
                std::string error;
                std::string rcpt = "u" + std::to_string(t * per_thread + i) + "@x.test";
                int64_t id = queue_message("s@client.test", {rcpt}, "Subject: s\n\nbody\n",
                                           JOB_KIND_MESSAGE, &error);
                if (!id) {
                    failures++;
                    continue;
                }
                queued++;
                if (deliver((JobHandle)id))
                    delivered++;
                else
                    failures++;
            }
        });
    }
    for (auto &t : pool)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(queued.load(), threads * per_thread);
    EXPECT_EQ(delivered.load(), threads * per_thread);
    std::vector<StoreJob> left;
    ASSERT_EQ(queue_store().list_jobs(&left), 1);
    EXPECT_TRUE(left.empty());
    EXPECT_EQ(data_files(), 0);
    EXPECT_EQ(queue_store().sync_durable(), 1);
}

TEST_F(StoreSync, AReopenedStoreKeepsWorking)
{
    std::string error;
    int64_t first = queue_message("s@client.test", {"a@x.test"}, "x\n", JOB_KIND_MESSAGE, &error);
    ASSERT_NE(first, 0) << error;
    close_queue_store();
    EXPECT_EQ(queue_store().sync_durable(), 0); /* nothing open */
    ASSERT_EQ(open_queue_store(base, &error), 1) << error;
    int64_t second = queue_message("s@client.test", {"b@x.test"}, "y\n", JOB_KIND_MESSAGE, &error);
    ASSERT_NE(second, 0) << error;
    StoreJob job;
    ASSERT_EQ(queue_store().load_job(first, &job), 1);
    ASSERT_EQ(job.recipients.size(), 1u);
    EXPECT_EQ(job.recipients[0].address, "a@x.test");
    EXPECT_TRUE(deliver((JobHandle)second));
    EXPECT_EQ(queue_store().load_job(second, &job), 0);
    EXPECT_EQ(data_files(), 1);
}

} // namespace
