/*
 * unstored_run_test.cpp - a run whose outcome the queue store cannot record
 * (another process holds the database's write lock past the busy time-out,
 * as a full disk refuses a commit) keeps its job leased by this process and is
 * recorded once the store takes writes again: the running host delivers the
 * job once, and it does not stay "in delivery" until a restart.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <string>

#include "system/host/jobs/job_run.h"
#include "system/host/jobs/job_state.h"
#include "system/host/jobs/job_walk.h"
#include "system/host/jobs/unstored_runs.h"
#include "system/host/queue/queue_message.h"
#include "system/host/store/queue_store.h"
#include "tests/unit/host/support/host_test_base.h"

using namespace tolvane::host;

namespace {

class UnstoredRun : public HostBase {};

TEST_F(UnstoredRun, IsKeptWithItsLeaseAndRecordedLater)
{
    std::string error;
    int64_t id = queue_message("s@client.test", {"a@x.test"}, "x\n", JOB_KIND_MESSAGE, &error);
    ASSERT_NE(0, id) << error;
    JobHandle job = (JobHandle)id;
    ASSERT_EQ(1, host_job_open(job));
    host_job_mark_busy(job);
    JobInfo info;
    host_job_get_info(job, &info);
    ASSERT_EQ(1, host_job_next_recipient(job, 1, &info));
    host_job_set_recipient_status(job, RCPT_STATUS_ACCEPTED, 0);

    /* Another connection holds the write lock: the close cannot commit. */
    sqlite3 *other = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open((base + "/queue/queue.db").c_str(), &other));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
    EXPECT_EQ(0, host_job_close(job));
    host_job_unlock(job);
    EXPECT_EQ(1, store_kept_runs()) << "still locked: kept";
    StoreJob held;
    ASSERT_EQ(1, queue_store().load_job(id, &held));
    EXPECT_TRUE(held.lease_live) << "no one may run the job again meanwhile";

    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(0, store_kept_runs());
    StoreJob gone;
    EXPECT_EQ(0, queue_store().load_job(id, &gone)) << "delivered once, and the job left";
}

} // namespace
