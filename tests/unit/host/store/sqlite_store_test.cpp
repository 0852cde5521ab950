/*
 * sqlite_store_test.cpp - the SQLite queue store's "bounce now", why
 * open_job does not open a job, and runs that many threads close at once
 * (committed together, each applied or refused alone). Its selections of
 * jobs are the suite's, for both backends (store_suite_test.cpp).
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/host_interface.h"
#include "system/host/queue/finish.h"
#include "system/host/queue/queue_message.h"
#include "system/host/store/queue_store.h"
#include "system/host/util/clock.h"
#include "tests/unit/host/support/host_test_base.h"

using namespace tolvane::host;

namespace {

// Drives the queue store through the life of a job: queued by the helper, failed by hand, opened
// or claimed under a lease, and closed by a run. The tests reach the store through queue_store()
// and judge it by return codes and by loading the jobs again. The last test closes runs from many
// threads, each on jobs of its own, and inspects the stored result only after all of them have
// joined.
class SqliteStore : public HostBase {
protected:
    int64_t queue(const std::string &sender, const std::vector<std::string> &rcpts)
    {
        std::string error;
        int64_t id = queue_message(sender, rcpts, "Subject: x\n\nx\n", JOB_KIND_MESSAGE, &error);
        // An EXPECT, since a fatal assert cannot be used in a function that returns a value; after
        // a failure the test goes on with the bad id.
        EXPECT_GT(id, 0) << error;
        return id;
    }
};

TEST_F(SqliteStore, BounceNowFailsThePendingAndTheSweepReports)
{
    int64_t id = queue("s@client.test", {"a@x.test", "b@x.test"});
    EXPECT_EQ(queue_store().fail_pending(id, "bounced by the administrator", unix_time_now()), 2);
    // Nobody is pending any more, so the second call changes nothing and adds no note: the two
    // notes below both come from the first call.
    EXPECT_EQ(queue_store().fail_pending(id, "again", unix_time_now()), 0);
    StoreJob j;
    ASSERT_EQ(queue_store().load_job(id, &j), 1);
    for (const StoreRecipient &r : j.recipients)
        EXPECT_EQ(r.state, RCPT_FAILED) << r.address;
    ASSERT_EQ(j.notes.size(), 2u);
    EXPECT_EQ(j.notes[0].text, "bounced by the administrator");
    EXPECT_EQ(queue_sweep(), 1); /* one report; the job leaves */
    EXPECT_EQ(queue_store().load_job(id, &j), 0);
    std::vector<StoreJob> left;
    queue_store().list_jobs(&left);
    // The job left is the report queued by the sweep, not the original, which no longer loads.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].kind, JOB_KIND_REPORT);
}

TEST_F(SqliteStore, OpenJobSaysWhyNot)
{
    int64_t open = queue("s@client.test", {"a@x.test"});
    int64_t held = queue("s@client.test", {"a@x.test"});
    ASSERT_EQ(queue_store().set_held(held, 1), 1);
    StoreJob j;
    EXPECT_EQ(queue_store().open_job(open, 60, &j), OpenResult::Opened);
    EXPECT_EQ(j.id, open);
    EXPECT_EQ(j.recipients.size(), 1u);
    // The lease from the first open still runs, so even the same process cannot open the job
    // again.
    EXPECT_EQ(queue_store().open_job(open, 60, &j), OpenResult::TakenElsewhere);
    EXPECT_EQ(queue_store().open_job(held, 60, &j), OpenResult::Held);
    EXPECT_EQ(queue_store().open_job(held + 100, 60, &j), OpenResult::NoSuchJob);
    std::vector<StoreJob> claimed;
    // Jobs that cannot be had are passed over, not treated as an error: one is leased, the other
    // held, so the count is 0.
    EXPECT_EQ(queue_store().claim_jobs({open, held}, 60, &claimed), 0);
    queue_store().release_lease(open);
    // Giving back the lease frees only the first job; the hold on the other is unaffected.
    EXPECT_EQ(queue_store().claim_jobs({open, held}, 60, &claimed), 1);
    ASSERT_EQ(claimed.size(), 1u);
    EXPECT_EQ(claimed[0].id, open);
}

/* Closed at the same moment, the runs share a transaction: one whose job is
 * gone is refused while the others of its batch are applied, a run that
 * leaves a recipient pending keeps its job, and a settled one removes it. */
TEST_F(SqliteStore, RunsClosedTogetherAreAppliedOrRefusedEachAlone)
{
    const int threads = 16, per_thread = 8;
    std::vector<int64_t> ids;
    for (int i = 0; i < threads * per_thread; i++)
        ids.push_back(queue("s@client.test", {"a@x.test", "b@x.test"}));
    std::atomic<int> wrong{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&, t] {
            for (int i = 0; i < per_thread; i++) {
                // Each thread has its own slice of ids, so no job is closed twice: thread 2 at i =
                // 3 takes index 2 * 8 + 3 = 19.
                int64_t id = ids[(size_t)t * per_thread + (size_t)i];
                StoreJob j;
                if (queue_store().load_job(id, &j, false) != 1) {
                    wrong++;
                    continue;
                }
                bool keep = id % 2 == 0; /* b stays pending */
                RunRecord run;
                for (size_t r = 0; r < j.recipients.size(); r++) {
                    RecipientUpdate u;
                    u.recipient_id = j.recipients[r].id;
                    u.state_set = true;
                    // For an even id the second recipient stays pending, which must keep the job;
                    // for an odd id both are delivered and the job may go.
                    u.state = keep && r == 1 ? RCPT_PENDING : RCPT_DELIVERED;
                    u.attempts = 1;
                    u.last_try = unix_time_now();
                    run.recipients.push_back(u);
                }
                // The text carries the job's id, so a note stored under another job of the same
                // batch is noticed at the end.
                run.notes.push_back({0, NOTE_RECIPIENT, 1, "run of " + std::to_string(id)});
                run.remove_when_settled = true;
                // Starts at neither 0 nor 1, so a call that leaves it unset counts as wrong.
                int removed = -1;
                if (queue_store().apply_run(id, run, &removed) != 1 || removed != (keep ? 0 : 1))
                    wrong++;
                RunRecord gone;
                gone.remove_when_settled = true;
                // No job has this id. After an odd job removed still holds 1, so the refused run
                // must set it back to 0 itself.
                if (queue_store().apply_run(id + 1000000, gone, &removed) != RUN_JOB_GONE ||
                    removed != 0)
                    wrong++;
            }
        });
    }
    for (auto &t : pool)
        t.join();
    // Read after the joins, when no thread can still add to it.
    EXPECT_EQ(wrong.load(), 0);
    for (int64_t id : ids) {
        StoreJob j;
        int found = queue_store().load_job(id, &j);
        if (id % 2 != 0) {
            EXPECT_EQ(found, 0) << "job " << id << " settled and left";
            continue;
        }
        // Ends the test when a kept job is missing, before its recipients are indexed.
        ASSERT_EQ(found, 1) << "job " << id;
        EXPECT_EQ(j.recipients[0].state, RCPT_DELIVERED);
        EXPECT_EQ(j.recipients[1].state, RCPT_PENDING);
        // Exactly one note: a run applied twice would leave two.
        ASSERT_EQ(j.notes.size(), 1u) << "job " << id;
        EXPECT_EQ(j.notes[0].text, "run of " + std::to_string(id));
    }
}

} // namespace
