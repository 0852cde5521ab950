/*
 * timed_store_test.cpp - the store's calls counted and timed (timed_store.h):
 * each call of the process's store is counted once under its operation, a
 * failure as the interface's contract names it (and a call that throws) is
 * counted as one while answers that are no failure are not, the debug line
 * is written only when asked for, and /metrics holds the figures.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "system/host/services/host_log.h"
#include "system/host/services/statistics.h"
#include "system/host/settings/host_settings.h"
#include "system/host/store/queue_store.h"
#include "system/host/store/sqlite_store.h"
#include "system/host/store/timed_store.h"
#include "tests/unit/host/support/host_test_base.h"

using namespace tolvane::host;

namespace {

// Checks work on differences: a test copies an operation's figures, makes the call, copies them
// again and compares the two. The figures are reached through a free function rather than a store
// object, so the same helper serves the process's store and a TimedStore built inside a test. The
// log test switches g_log_debug and searches the host log, while the metrics test compares the
// exported text with figures read just before it.
const int64_t NO_SUCH_JOB = 999999;

class TimedStoreTest : public HostBase {
protected:
    // The operation's numeric value is the index into the figures. The entry is returned by value,
    // so a "before" copy stays as it was while later calls are counted.
    static StoreOpFigures figures(StoreOp op) { return store_op_figures()[(size_t)op]; }
};

TEST_F(TimedStoreTest, EachCallCountsOnceAndFailuresByTheContract)
{
    int64_t id = queue({"bob@example.test"});
    StoreJob job;
    std::vector<int32_t> flags;
    struct Case {
        const char *what;
        StoreOp op;
        std::function<void()> call;
        uint64_t failures;
    };
    // The lambdas hold id, job and flags by reference, so these must outlive the table.
    const Case cases[] = {
        {"a job loaded", StoreOp::load_job, [&] { EXPECT_EQ(queue_store().load_job(id, &job), 1); },
         0},
        {"no such job to load", StoreOp::load_job,
         [&] { EXPECT_EQ(queue_store().load_job(NO_SUCH_JOB, &job), 0); }, 1},
        {"no such job to open is an answer", StoreOp::open_job,
         [&] { EXPECT_EQ(queue_store().open_job(NO_SUCH_JOB, 60, &job), OpenResult::NoSuchJob); },
         0},
        {"flags of no job are an answer", StoreOp::job_flags,
         [&] { EXPECT_EQ(queue_store().job_flags(NO_SUCH_JOB), -1); }, 0},
        {"the flags of many, once", StoreOp::job_flags_many,
         [&] {
             // Three ids go into a single call, so the count must rise by 1, not by 3.
             EXPECT_EQ(queue_store().job_flags_many({id, id, id}, &flags), 1);
         },
         0},
        {"a hold of no job", StoreOp::set_held,
         [&] { EXPECT_EQ(queue_store().set_held(NO_SUCH_JOB, 1), 0); }, 1},
    };
    for (const Case &c : cases) {
        StoreOpFigures before = figures(c.op);
        c.call();
        StoreOpFigures after = figures(c.op);
        // Only the growth is compared, because earlier calls in the process may already have been
        // counted under the same operation.
        EXPECT_EQ(after.calls - before.calls, 1u) << c.what;
        EXPECT_EQ(after.failures - before.failures, c.failures) << c.what;
        EXPECT_GE(after.total_ns, before.total_ns) << c.what;
        // The longest single call is itself part of the sum, so this holds however many calls came
        // before.
        EXPECT_LE(after.max_ns, after.total_ns) << c.what;
    }
    /* a store closed under the process: each call fails */
    close_queue_store();
    StoreOpFigures before = figures(StoreOp::load_job);
    // The same id loaded with 1 in the first case, so the 0 here comes from the closed store and
    // not from a missing job.
    EXPECT_EQ(queue_store().load_job(id, &job), 0);
    EXPECT_EQ(figures(StoreOp::load_job).failures - before.failures, 1u);
}

/* A backend whose load_job throws, as one that runs out of memory does. */
class ThrowingStore : public SqliteQueueStore {
public:
    int load_job(int64_t, StoreJob *, bool) override { throw std::runtime_error("no memory"); }
};

TEST_F(TimedStoreTest, ACallThatThrowsIsAFailureAndStillThrows)
{
    // The backend is never opened: its load_job throws before it would need a database.
    TimedStore timed(std::make_unique<ThrowingStore>());
    StoreOpFigures before = figures(StoreOp::load_job);
    StoreJob job;
    EXPECT_THROW((void)timed.load_job(1, &job), std::runtime_error);
    StoreOpFigures after = figures(StoreOp::load_job);
    EXPECT_EQ(after.calls - before.calls, 1u);
    EXPECT_EQ(after.failures - before.failures, 1u);
}

TEST_F(TimedStoreTest, ADebugLinePerCallOnlyWhenAsked)
{
    const std::string log = base + "/" + g_host_settings.host_log;
    StoreJob job;
    EXPECT_EQ(queue_store().load_job(NO_SUCH_JOB, &job), 0);
    // The whole log is searched, so this check has to come before debug is switched on.
    EXPECT_EQ(slurp(log).find("store: "), std::string::npos);

    g_log_debug.store(true);
    EXPECT_EQ(queue_store().load_job(NO_SUCH_JOB, &job), 0);
    EXPECT_EQ(queue_store().job_flags(NO_SUCH_JOB), -1);
    // The flag is global, so it is switched back before the log is read and checked.
    g_log_debug.store(false);
    std::string lines = slurp(log);
    EXPECT_NE(lines.find("store: load_job took "), std::string::npos) << lines;
    EXPECT_NE(lines.find(" ms, failed"), std::string::npos) << lines;
    EXPECT_NE(lines.find("store: job_flags took "), std::string::npos) << lines;
}

TEST_F(TimedStoreTest, MetricsHoldTheFiguresOfTheOperationsCalled)
{
    // The host label expected below is taken from this setting, so it is set before the text is
    // made.
    g_host_settings.host_id = "mail1";
    StoreJob job;
    EXPECT_EQ(queue_store().load_job(NO_SUCH_JOB, &job), 0);
    // Read after the call and before the export, with no store call between, so the exact numbers
    // must agree.
    StoreOpFigures f = figures(StoreOp::load_job);
    std::string text = stats_prometheus();
    const std::string labels = "{host=\"mail1\",operation=\"load_job\"} ";
    // The newline after a number makes the match exact: a count of 1 is not found in a line ending
    // in 12. The sum line stops before its value, which is a measured time.
    const std::vector<std::string> lines = {
        "# TYPE tolvane_store_operation_seconds summary\n",
        "# TYPE tolvane_store_operation_seconds_max gauge\n",
        "# TYPE tolvane_store_operation_failures_total counter\n",
        "tolvane_store_operation_seconds_count" + labels + std::to_string(f.calls) + "\n",
        "tolvane_store_operation_failures_total" + labels + std::to_string(f.failures) + "\n",
        "tolvane_store_operation_seconds_sum" + labels};
    for (const std::string &line : lines)
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    /* an operation never called has no lines */
    EXPECT_EQ(text.find("operation=\"recover_lost_data\""), std::string::npos) << text;
}

} // namespace
