/*
 * admin_test.cpp - the administrator's actions on a queue with jobs in every
 * state: the selection (a table of conditions and the jobs they select, and of
 * selections that cannot be used), hold and release, delete without a report,
 * bounce with one, retry of one domain's recipients, and delete and bounce of
 * a job that another process is delivering: refused after the wait with the
 * hold given back, done once the lease comes back within it.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "platform/host_interface.h"
#include "system/host/queue/admin.h"
#include "system/host/queue/retry_policy.h"
#include "system/host/settings/host_settings.h"
#include "system/host/store/queue_store.h"
#include "system/host/util/clock.h"
#include "tests/support/process_helpers.h"
#include "tests/unit/host/support/host_test_base.h"

using namespace tolvane::host;

namespace {

class QueueAdmin : public HostBase {
protected:
    // job_flags is negative for a job the store does not have, while a job without flags gives 0,
    // so 0 has to count as existing.
    bool exists(int64_t id) { return queue_store().job_flags(id) >= 0; }
    /* outcome - one run gives the recipient at index r the status. */
    void outcome(int64_t id, size_t r, int status)
    {
        RunOutcome o;
        // The index follows the order in which the addresses were queued, while a run is recorded
        // under the recipient's own id. A failed ASSERT here leaves only this helper, not the test
        // that called it.
        o.recipient_id = load(id).recipients[r].id;
        o.status = status;
        ASSERT_EQ(record_run(id, {o}, {}, g_host_settings, unix_time_now()), 1);
    }
    /* age - the job arrived seconds ago. */
    void age(int64_t id, int64_t seconds)
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open((base + "/queue/queue.db").c_str(), &db), SQLITE_OK);
        // The arrival time is moved back in the database itself, through a separate connection
        // that is closed again before the store is next used.
        std::string sql = "UPDATE jobs SET created=" + std::to_string(unix_time_now() - seconds) +
                          " WHERE id=" + std::to_string(id);
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    std::string host_log() { return slurp(base + "/logs/tolvane.log"); }
};

/* Another process that delivers a job: it holds the job's lease until told. */
struct OtherDelivery {
    pid_t pid = 0;
    // -1 stands for a pipe that was never made: close in the destructor then fails without
    // touching a descriptor that is in use.
    int go[2] = {-1, -1};

    bool start(const std::string &base, int64_t id)
    {
        int ready[2];
        if (pipe(ready) != 0 || pipe(go) != 0)
            return false;
        // The caller must have closed its queue store by now, since an open SQLite connection must
        // not be carried across a fork. The child opens a store of its own and takes the lease
        // under its own pid.
        pid = fork();
        if (pid == 0) {
            std::string error;
            char ok =
                (open_queue_store(base, &error) && queue_store().take_lease(id, 120)) ? '1' : '0';
            if (write(ready[1], &ok, 1) != 1)
                _exit(1);
            char c;
            // The child blocks here with the lease held until finish writes a byte.
            if (read(go[0], &c, 1) == 1)
                queue_store().release_lease(id);
            // _exit ends the child without the exit handlers and destructors it inherited, so it
            // neither goes on with the tests nor runs the parent's cleanup.
            _exit(0);
        }
        char ok = 0;
        // The parent waits for the child's '1', so the lease is held once start returns true.
        // After a failed fork pid is -1 and the read is not tried.
        bool started = pid > 0 && read(ready[0], &ok, 1) == 1 && ok == '1';
        close(ready[0]);
        close(ready[1]);
        return started;
    }
    void finish()
    {
        char c = 'x';
        if (write(go[1], &c, 1) == 1)
            waitpid(pid, nullptr, 0);
        // 0 tells the destructor that no child is left to kill and reap.
        pid = 0;
    }
    ~OtherDelivery()
    {
        if (pid > 0) {
            // A test that stopped early leaves the child blocked in its read, so it is killed and
            // then reaped.
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(go[0]);
        close(go[1]);
    }
};

TEST_F(QueueAdmin, SelectionsPickTheJobsTheyName)
{
    int64_t fresh = queue({"bob@dest.test"}, "ann@x.test");
    int64_t mixed = queue({"dan@other.test", "eve@dest.test"}, "carl@x.test");
    outcome(mixed, 0, RCPT_STATUS_RETRY); /* dan deferred, eve never tried */
    int64_t held = queue({"fay@third.test"}, "ann@x.test");
    ASSERT_EQ(queue_store().set_held(held, 1), 1);
    int64_t old = queue({"hal@third.test", "ida@dest.test"}, "gus@x.test");
    // 7200 seconds put this job beyond the 3600 asked for in the table, while the others have only
    // just arrived.
    age(old, 7200);
    outcome(old, 1, RCPT_STATUS_FAILED); /* a failure not reported yet */
    int64_t busy = queue({"kim@third.test"}, "jo@x.test");
    ASSERT_EQ(queue_store().take_lease(busy, 120), 1);

    struct Row {
        const char *what;
        AdminSelection selection;
        std::vector<int64_t> expected;
    };
    auto sel = [](const char *domain, const char *sender, const char *state, int64_t age) {
        AdminSelection s;
        s.domain = domain;
        s.sender = sender;
        s.state = state;
        s.min_age = age;
        return s;
    };
    AdminSelection all;
    all.all = true;
    AdminSelection named;
    named.ids = {job_id_text(held), "1"};
    // Jobs come back in the order they were queued, except that identifiers keep the order given.
    // The old job counts as pending because of hal and as failed because of ida. The mixed job has
    // a deferred recipient and one at dest.test, but these are two different recipients, so both
    // conditions together do not select it.
    const std::vector<Row> rows = {
        {"a domain", sel("dest.test", "", "", 0), {fresh, mixed, old}},
        {"a domain in capitals", sel("DEST.test", "", "", 0), {fresh, mixed, old}},
        {"a domain is not a suffix", sel("test", "", "", 0), {}},
        {"a sender", sel("", "ANN@x.test", "", 0), {fresh, held}},
        {"deferred", sel("", "", "deferred", 0), {mixed}},
        {"deferred in a domain: one recipient meets both", sel("dest.test", "", "deferred", 0), {}},
        {"deferred in the other domain", sel("other.test", "", "deferred", 0), {mixed}},
        {"pending", sel("", "", "pending", 0), {fresh, mixed, held, old, busy}},
        {"held", sel("", "", "held", 0), {held}},
        {"failed", sel("", "", "failed", 0), {old}},
        {"delivering", sel("", "", "delivering", 0), {busy}},
        {"older than an hour", sel("", "", "", 3600), {old}},
        {"everything", all, {fresh, mixed, held, old, busy}},
        {"identifiers", named, {held, fresh}},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(admin_selection_problem(row.selection), "") << row.what;
        std::vector<int64_t> ids;
        std::string error;
        ASSERT_EQ(admin_select(row.selection, &ids, &error), 1) << row.what << ": " << error;
        EXPECT_EQ(ids, row.expected) << row.what;
    }
    queue_store().release_lease(busy);

    AdminSelection missing;
    missing.ids = {"7777"};
    std::vector<int64_t> ids;
    std::string error;
    EXPECT_EQ(admin_select(missing, &ids, &error), 0);
    EXPECT_NE(error.find("no job 7777"), std::string::npos) << error;
}

TEST_F(QueueAdmin, SelectionsThatCannotBeUsedSayWhy)
{
    // The selection called nothing keeps its defaults, which must not be taken to mean every job;
    // that needs the all flag.
    AdminSelection nothing, both, bad_id, zero_id, bad_state, negative;
    both.ids = {"2a"};
    both.domain = "dest.test";
    bad_id.ids = {"12g"};
    zero_id.ids = {"0"};
    bad_state.state = "frozen";
    negative.min_age = -5;
    const std::vector<std::pair<AdminSelection, const char *>> rows = {
        {nothing, "name the jobs"},     {both, "not both"},
        {bad_id, "'12g' is not a job"}, {zero_id, "'0' is not a job"},
        {bad_state, "not 'frozen'"},    {negative, "cannot be negative"},
    };
    for (const auto &[selection, piece] : rows)
        EXPECT_NE(admin_selection_problem(selection).find(piece), std::string::npos)
            << piece << ": " << admin_selection_problem(selection);
}

TEST_F(QueueAdmin, HoldKeepsAJobFromDeliveryUntilReleased)
{
    int64_t id = queue({"bob@dest.test"}, "ann@x.test");
    AdminOutcome out = admin_apply(AdminAction::Hold, id, "tester", 0);
    EXPECT_TRUE(out.done);
    EXPECT_EQ(out.text, "held");
    EXPECT_EQ(queue_store().job_flags(id) & JOB_FLAG_HELD, JOB_FLAG_HELD);
    StoreJob job;
    // The hold is tested at the call that opens a job for delivery. It answers Held and opens
    // nothing, so no lease is given back here, unlike after the Opened below.
    EXPECT_EQ(queue_store().open_job(id, 120, &job), OpenResult::Held);
    EXPECT_EQ(admin_apply(AdminAction::Hold, id, "tester", 0).text, "was held already");

    out = admin_apply(AdminAction::Release, id, "tester", 0);
    EXPECT_TRUE(out.done);
    EXPECT_EQ(out.text, "released");
    EXPECT_EQ(queue_store().open_job(id, 120, &job), OpenResult::Opened);
    queue_store().release_lease(id);
    std::string log = host_log();
    EXPECT_NE(log.find("queue: hold of job " + job_id_text(id) +
                       " (from ann@x.test, 1 recipient) asked by tester: held"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("queue: release of job " + job_id_text(id)), std::string::npos) << log;
}

TEST_F(QueueAdmin, DeleteRemovesTheJobAndItsDataWithoutAReport)
{
    int64_t id = queue({"bob@dest.test", "cid@dest.test"}, "ann@x.test");
    outcome(id, 0, RCPT_STATUS_RETRY);
    // The path is read while the job still exists, since load could not give it after the delete.
    std::string data = base + "/queue/" + load(id).data_file;
    ASSERT_EQ(access(data.c_str(), F_OK), 0) << data;
    AdminOutcome out = admin_apply(AdminAction::Delete, id, "tester", 0);
    EXPECT_TRUE(out.done);
    EXPECT_EQ(out.text, "deleted");
    EXPECT_FALSE(exists(id));
    EXPECT_TRUE(tvtest::wait_until([&] { return access(data.c_str(), F_OK) != 0; }, 5000))
        << "the data goes once the removal is durable";
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(admin_apply(AdminAction::Delete, id, "tester", 0).text, "is not in the queue");
}

TEST_F(QueueAdmin, BounceFailsThePendingRecipientsAndReportsThem)
{
    int64_t id = queue({"bob@dest.test", "cid@dest.test", "dee@dest.test"}, "ann@x.test");
    // The three recipients end up delivered, deferred and never tried. Bounce fails the two that
    // are still pending, which gives the 2 in the text, and leaves bob's result as it was.
    outcome(id, 0, RCPT_STATUS_ACCEPTED);
    outcome(id, 1, RCPT_STATUS_RETRY);
    AdminOutcome out = admin_apply(AdminAction::Bounce, id, "tester", 0);
    EXPECT_TRUE(out.done) << out.text;
    EXPECT_EQ(out.text, "bounced: 2 recipients failed; a non-delivery report goes to ann@x.test");
    EXPECT_FALSE(exists(id)) << "every recipient is final";
    std::vector<StoreJob> r = reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].recipients[0].address, "ann@x.test");
    std::string report;
    ASSERT_EQ(queue_store().read_message(r[0], &report), 1);
    EXPECT_NE(report.find("Final-Recipient: rfc822; cid@dest.test"), std::string::npos);
    EXPECT_NE(report.find("Final-Recipient: rfc822; dee@dest.test"), std::string::npos);
    EXPECT_EQ(report.find("Final-Recipient: rfc822; bob@dest.test"), std::string::npos)
        << "the delivered recipient is not reported";
    EXPECT_NE(report.find("deleted by the administrator"), std::string::npos) << report;

    /* a job of the null sender (a report itself) leaves without one */
    out = admin_apply(AdminAction::Bounce, r[0].id, "tester", 0);
    EXPECT_TRUE(out.done);
    EXPECT_EQ(out.text, "bounced: 1 recipient failed; the null sender gets no report");
    EXPECT_TRUE(reports().empty());
}

TEST_F(QueueAdmin, RetryOfADomainMakesOnlyItsRecipientsDue)
{
    int64_t id = queue({"bob@dest.test", "cid@other.test"}, "ann@x.test");
    outcome(id, 0, RCPT_STATUS_RETRY);
    outcome(id, 1, RCPT_STATUS_RETRY);
    int64_t now = unix_time_now();
    // The time must lie in the future at first, or the check below that bob is due would pass
    // without the retry having done anything.
    ASSERT_GT(load(id).recipients[0].next_try, now);
    AdminOutcome out = admin_apply(AdminAction::Retry, id, "tester", 0, "DEST.test");
    EXPECT_TRUE(out.done);
    EXPECT_EQ(out.text, "due now for DEST.test");
    StoreJob job = load(id);
    EXPECT_LE(job.recipients[0].next_try, unix_time_now());
    EXPECT_GT(job.recipients[1].next_try, now) << "the other domain keeps its schedule";
    std::vector<int64_t> due;
    queue_store().find_jobs(JOB_FIND_RETRY_DUE, unix_time_now(), &due);
    // The job is found, and only once, though just one of its two recipients is due.
    EXPECT_EQ(due, std::vector<int64_t>{id});

    ASSERT_EQ(queue_store().set_held(id, 1), 1);
    // Without a domain the retry covers all recipients, so cid becomes due as well. The hold stays
    // in force: the times change, but the text says that a release is still needed.
    out = admin_apply(AdminAction::Retry, id, "tester", 0);
    EXPECT_EQ(out.text, "due now, but held: release it to deliver it");
    EXPECT_LE(load(id).recipients[1].next_try, unix_time_now());
}

TEST_F(QueueAdmin, AJobBeingDeliveredIsNotDeletedOrBouncedUnderTheDelivery)
{
    int64_t id = queue({"bob@dest.test"}, "ann@x.test");
    close_queue_store(); /* the child opens a store of its own */
    OtherDelivery other;
    ASSERT_TRUE(other.start(base, id));
    std::string error;
    // The store is opened again only after the fork, so parent and child each have their own
    // connection to the same database.
    ASSERT_EQ(open_queue_store(base, &error), 1) << error;

    for (AdminAction action : {AdminAction::Delete, AdminAction::Bounce}) {
        // The wait of 1 second runs out because the child keeps its lease. Delete goes first and
        // must leave the job whole, so that Bounce meets the same state.
        AdminOutcome out = admin_apply(action, id, "tester", 1);
        EXPECT_FALSE(out.done);
        EXPECT_NE(out.text.find("is being delivered by pid " + std::to_string(other.pid)),
                  std::string::npos)
            << out.text;
        EXPECT_TRUE(exists(id));
        EXPECT_EQ(load(id).held, 0) << "the hold taken for the wait is given back";
        EXPECT_EQ(load(id).recipients[0].state, RCPT_PENDING);
    }
    EXPECT_TRUE(reports().empty());

    /* the delivery ends within the wait: the delete follows it */
    std::thread finisher([&other] {
        // 300 ms is well inside the 10 seconds the delete may wait, so the lease normally comes
        // back while the delete is waiting for it.
        usleep(300 * 1000);
        other.finish();
    });
    AdminOutcome out = admin_apply(AdminAction::Delete, id, "tester", 10);
    // The thread uses other by reference, so it is joined before other can go out of scope.
    finisher.join();
    EXPECT_TRUE(out.done) << out.text;
    EXPECT_FALSE(exists(id));
}

} // namespace
