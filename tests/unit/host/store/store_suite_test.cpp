/*
 * store_suite_test.cpp - one behavioural suite for both backends of the
 * queue store, SQLite in a base directory and PostgreSQL on a private server
 * the suite starts on loopback: message data (lines across chunk ends, 8-bit
 * bytes, rewinds), the two searches and the flag bits, leases between
 * processes, what a run applies, finishing and administration, selections,
 * statistics, and many threads at once. Then what only a shared queue has:
 * the lease of another machine that runs out, a run that closes after
 * another host took its job (fenced by its generation), an outcome applied
 * twice, retry times in the database's clock whatever a host's says, the
 * database going away and coming back, the
 * schema's versions and the URL's checks. The sizes as sent and the 8-bit
 * mark, and the addresses aliases expanded, also in a queue made before they
 * were kept.
 */
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/host_interface.h"
#include "system/host/queue/queue_message.h"
#include "system/host/settings/host_settings.h"
#include "system/host/store/job_query.h"
#include "system/host/store/pg_connection.h"
#include "system/host/store/pg_schema.h"
#include "system/host/store/pg_store.h"
#include "system/host/store/queue_store.h"
#include "system/host/store/sqlite_connection.h"
#include "system/host/util/clock.h"
#include "tests/support/pg_server.h"
#include "tests/support/process_helpers.h"

using namespace tolvane::host;

namespace {

const int PG_PORT = 26432;
const char *const PG_DB = "suite";

/* The suite's server, started before the first test and stopped after the last. */
tvtest::PgServer &server()
{
    static tvtest::PgServer s(PG_PORT);
    return s;
}
std::string g_server_problem;

class PgEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_server_problem = server().start();
        if (g_server_problem.empty())
            g_server_problem = server().create_database(PG_DB);
    }
    void TearDown() override { server().stop(); }
};
const auto *const g_env = ::testing::AddGlobalTestEnvironment(new PgEnvironment);

enum class Backend { Sqlite, Postgres };

class Store : public ::testing::TestWithParam<Backend> {
protected:
    std::string base;
    void SetUp() override
    {
        base = tvtest::make_temp_dir("/tmp/tv-store-");
        ASSERT_FALSE(base.empty());
        host_settings_defaults(&g_host_settings, base);
        g_host_settings.host_id = "suite-host";
        if (GetParam() == Backend::Postgres) {
            ASSERT_EQ(g_server_problem, "") << "the PostgreSQL server could not be started";
            g_host_settings.queue_database = server().url(PG_DB);
            /* every test begins with an empty queue in the same database */
            server().exec(PG_DB, "DO $$ BEGIN IF to_regclass('jobs') IS NOT NULL THEN"
                                 " TRUNCATE jobs, stat_sets CASCADE; END IF; END $$");
        }
        std::string error;
        ASSERT_EQ(create_queue_store(base, &error), 1) << error;
    }
    void TearDown() override
    {
        set_clock_skew_for_tests(0);
        close_queue_store();
        tvtest::remove_tree(base);
    }
    QueueStore &store() { return queue_store(); }
    /* Selection - a query and the jobs it must select, of how many in all. */
    struct Selection {
        const char *name;
        JobQuery query;
        std::vector<int64_t> ids;
        int64_t total;
    };
    /* expect_selections - each query selects its jobs, in order, and counts all. */
    template <size_t N>
    void expect_selections(const Selection (&cases)[N])
    {
        for (const Selection &c : cases) {
            JobPage page;
            ASSERT_EQ(store().select_jobs(c.query, &page), 1) << c.name;
            std::vector<int64_t> got;
            for (const StoreJob &j : page.jobs)
                got.push_back(j.id);
            EXPECT_EQ(got, c.ids) << c.name;
            EXPECT_EQ(page.total, c.total) << c.name;
        }
    }
    int64_t add(const std::vector<std::string> &rcpts, const std::string &data = "x\n",
                const std::string &sender = "s@client.test")
    {
        std::string error;
        int64_t id = queue_message(sender, rcpts, data, JOB_KIND_MESSAGE, &error);
        EXPECT_GT(id, 0) << error;
        return id;
    }
    StoreJob load(int64_t id)
    {
        StoreJob j;
        EXPECT_EQ(store().load_job(id, &j), 1) << "job " << id;
        return j;
    }
    /* read_all - the data through a reader with a small buffer */
    static std::string read_all(MessageReader &reader, int32_t size)
    {
        std::string out;
        std::vector<char> buffer((size_t)size);
        int32_t n;
        while ((n = reader.read_line(buffer.data(), size)) > 0)
            out.append(buffer.data(), (size_t)n);
        return out;
    }
    /* outcome - one recipient's change as the queue's policy gives it */
    static RecipientUpdate outcome(int64_t rcpt, int state, int attempts,
                                   std::optional<int64_t> next_try = std::nullopt)
    {
        RecipientUpdate u;
        u.recipient_id = rcpt;
        u.state_set = true;
        u.state = state;
        u.attempts = attempts;
        u.next_try = next_try;
        u.last_try = unix_time_now();
        return u;
    }
    /* in_child - run what in a forked process with its own store; its exit code */
    int in_child(const std::function<bool()> &what, int *child_pid = nullptr,
                 bool wait_for_end = true)
    {
        close_queue_store();
        pid_t pid = fork();
        if (pid == 0) {
            std::string error;
            bool ok = open_queue_store(base, &error) && what();
            if (!wait_for_end)
                pause();
            _exit(ok ? 0 : 1);
        }
        std::string error;
        EXPECT_EQ(open_queue_store(base, &error), 1) << error;
        if (child_pid)
            *child_pid = pid;
        if (!wait_for_end)
            return -1;
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

INSTANTIATE_TEST_SUITE_P(Backends, Store, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         [](const ::testing::TestParamInfo<Backend> &info) {
                             return info.param == Backend::Sqlite ? "Sqlite" : "Postgres";
                         });

TEST_P(Store, MessageDataComesBackByteForByte)
{
    /* lines across every chunk end, 8-bit bytes, CR LF and LF, a last line
     * without LF (no bare CR: queueing would re-encode the message) */
    std::string big;
    for (int i = 0; big.size() < 1300 * 1024; i++)
        big += "line " + std::to_string(i) + " \xe4\xf6\xfc" + std::string((size_t)(i % 97), 'x') +
               (i % 2 ? "\r\n" : "\n");
    big += "no line end";
    struct Case {
        const char *name;
        std::string data;
    } cases[] = {{"empty", ""}, {"small", "Subject: s\n\nbody\n"}, {"big", big}};
    for (const Case &c : cases) {
        int64_t id = add({"a@x.test", "b@y.test"}, c.data);
        StoreJob j = load(id);
        EXPECT_EQ(j.size, (int64_t)c.data.size()) << c.name;
        ASSERT_EQ(j.recipients.size(), 2u);
        EXPECT_EQ(j.recipients[0].address, "a@x.test");
        EXPECT_EQ(j.recipients[1].address, "b@y.test");
        std::unique_ptr<MessageReader> r = store().open_message(j);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(read_all(*r, 7), c.data) << c.name; /* long lines come in pieces */
        ASSERT_EQ(r->rewind(), 1);
        EXPECT_EQ(read_all(*r, 4096), c.data) << c.name << " after a rewind";
        std::string whole;
        EXPECT_EQ(store().read_message(j, &whole), 1);
        EXPECT_EQ(whole, c.data) << c.name;
    }
    std::vector<StoreJob> all;
    ASSERT_EQ(store().list_jobs(&all), 1);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_LT(all[0].id, all[1].id); /* oldest first */
}

TEST_P(Store, SizeAsSentAndThe8BitMarkAlsoAfterAnUpgrade)
{
    int64_t plain = add({"a@x.test"}, "Subject: s\n\nbody");
    int64_t eight = add({"a@x.test"}, "Subject: s\r\n\r\n\xe4\r\n");
    struct Expected {
        int64_t id;
        int64_t size, wire_size;
        bool eight_bit;
    };
    auto check = [&](const std::vector<Expected> &jobs, const char *when) {
        for (const Expected &e : jobs) {
            StoreJob j = load(e.id);
            EXPECT_EQ(j.size, e.size) << when;
            EXPECT_EQ(j.wire_size, e.wire_size) << when;
            EXPECT_EQ(j.eight_bit, e.eight_bit) << when;
            EXPECT_EQ(store().job_flags(e.id), e.eight_bit ? JOB_FLAG_8BIT : 0) << when;
        }
    };
    check({{plain, 16, 20, false}, {eight, 17, 17, true}}, "new");
    /* a batch claim and the flags of many say the same */
    std::vector<StoreJob> claimed;
    ASSERT_EQ(store().claim_jobs({plain, eight}, 60, &claimed), 2);
    EXPECT_EQ(claimed[0].wire_size, 20);
    EXPECT_FALSE(claimed[0].eight_bit);
    EXPECT_EQ(claimed[1].wire_size, 17);
    EXPECT_TRUE(claimed[1].eight_bit);
    std::vector<int32_t> flags;
    ASSERT_EQ(store().job_flags_many({plain, eight}, &flags), 1);
    EXPECT_EQ(flags, (std::vector<int32_t>{0, JOB_FLAG_8BIT}));
    store().release_lease(plain);
    store().release_lease(eight);

    /* a queue of the schema before: the columns come with the next open, a
     * job queued before keeps its stored size and has no 8-bit mark */
    close_queue_store();
    if (GetParam() == Backend::Postgres) {
        ASSERT_EQ(server().exec(PG_DB, "ALTER TABLE jobs DROP COLUMN wire_size,"
                                       " DROP COLUMN eight_bit;"
                                       "UPDATE tv_schema SET version=1"),
                  "");
    } else {
        SqliteConnection db;
        std::string error;
        ASSERT_EQ(db.open(base + "/queue/queue.db", &error), 1) << error;
        ASSERT_TRUE(db.exec("ALTER TABLE jobs DROP COLUMN wire_size;"
                            "ALTER TABLE jobs DROP COLUMN eight_bit"))
            << db.error_text();
    }
    std::string error;
    ASSERT_EQ(open_queue_store(base, &error), 1) << error;
    int64_t later = add({"a@x.test"}, "\xff\n");
    check({{plain, 16, 16, false}, {eight, 17, 17, false}, {later, 2, 3, true}}, "upgraded");
}

/* a copy that aliases sent on keeps, beside each recipient, the address it
 * came to; a queue made before has none, and gets the column on its next open */
TEST_P(Store, OriginalAddressesAlsoAfterAnUpgrade)
{
    std::string error;
    const std::vector<std::string> to = {"a@x.test", "b@x.test", "c@x.test"};
    const std::vector<std::string> orig = {"alias@here.test", "", "other@here.test"};
    int64_t copy = queue_message("s@here.test", to, "x\n", JOB_KIND_MESSAGE, &error, nullptr,
                                 nullptr, "", &orig);
    ASSERT_GT(copy, 0) << error;
    int64_t plain = add({"d@x.test"});
    auto originals = [&](const StoreJob &j) {
        std::vector<std::string> found;
        for (const StoreRecipient &r : j.recipients)
            found.push_back(r.orig_address);
        return found;
    };
    EXPECT_EQ(originals(load(copy)), orig);
    EXPECT_EQ(originals(load(plain)), std::vector<std::string>{""});
    std::vector<StoreJob> claimed; /* a batch claim reads its recipients on its own */
    ASSERT_EQ(store().claim_jobs({copy}, 60, &claimed), 1);
    ASSERT_EQ(claimed.size(), 1u);
    EXPECT_EQ(originals(claimed[0]), orig);
    store().release_lease(copy);

    close_queue_store();
    if (GetParam() == Backend::Postgres) {
        ASSERT_EQ(server().exec(PG_DB, "ALTER TABLE recipients DROP COLUMN orig_address;"
                                       "UPDATE tv_schema SET version=7"),
                  "");
    } else {
        SqliteConnection db;
        ASSERT_EQ(db.open(base + "/queue/queue.db", &error), 1) << error;
        ASSERT_TRUE(db.exec("ALTER TABLE recipients DROP COLUMN orig_address")) << db.error_text();
    }
    ASSERT_EQ(open_queue_store(base, &error), 1) << error;
    EXPECT_EQ(originals(load(copy)), (std::vector<std::string>{"", "", ""}));
    int64_t later =
        queue_message("s@here.test", {"e@x.test"}, "x\n", JOB_KIND_MESSAGE, &error, nullptr,
                      nullptr, "", &orig); /* more originals than recipients: the first counts */
    ASSERT_GT(later, 0) << error;
    EXPECT_EQ(originals(load(later)), std::vector<std::string>{"alias@here.test"});
}

TEST_P(Store, SearchKindsFlagsAndAdministration)
{
    int64_t fresh = add({"a@x.test"});
    int64_t tried = add({"b@x.test"});
    int64_t rcpt = load(tried).recipients[0].id;
    int64_t later = unix_time_now() + 600;
    RunRecord run;
    run.recipients.push_back(outcome(rcpt, RCPT_PENDING, 1, later));
    ASSERT_EQ(store().apply_run(tried, run, nullptr), 1);

    std::vector<int64_t> ids;
    ASSERT_EQ(store().find_jobs(JOB_FIND_NEVER_TRIED, unix_time_now(), &ids), 1);
    EXPECT_EQ(ids, std::vector<int64_t>{fresh});
    store().find_jobs(JOB_FIND_RETRY_DUE, unix_time_now(), &ids);
    EXPECT_TRUE(ids.empty());
    store().find_jobs(JOB_FIND_RETRY_DUE, later, &ids);
    EXPECT_EQ(ids, std::vector<int64_t>{tried});
    ASSERT_EQ(store().make_due(tried, "y.test"), 1); /* another domain's recipients only */
    store().find_jobs(JOB_FIND_RETRY_DUE, unix_time_now(), &ids);
    EXPECT_TRUE(ids.empty());
    ASSERT_EQ(store().make_due(tried, "X.test"), 1); /* its own domain, case ignored */
    store().find_jobs(JOB_FIND_RETRY_DUE, unix_time_now(), &ids);
    EXPECT_EQ(ids, std::vector<int64_t>{tried});
    ASSERT_EQ(store().make_due(tried, ""), 1);

    EXPECT_EQ(store().job_flags(fresh), 0);
    EXPECT_EQ(store().job_flags(0x7ffffff0), -1);
    EXPECT_EQ(store().set_held(fresh, 1), 1);
    EXPECT_EQ(store().job_flags(fresh), JOB_FLAG_HELD);
    StoreJob j;
    EXPECT_EQ(store().open_job(fresh, 60, &j), OpenResult::Held);
    EXPECT_EQ(store().set_held(fresh, 0), 1);
    EXPECT_EQ(store().set_held(0x7ffffff0, 1), 0);
    EXPECT_EQ(store().open_job(0x7ffffff0, 60, &j), OpenResult::NoSuchJob);

    /* bounce now: every pending recipient fails with the note, once */
    EXPECT_EQ(store().fail_pending(tried, "bounced by the administrator", unix_time_now()), 1);
    EXPECT_EQ(store().fail_pending(tried, "again", unix_time_now()), 0);
    StoreJob bounced = load(tried);
    EXPECT_EQ(bounced.recipients[0].state, RCPT_FAILED);
    ASSERT_EQ(bounced.notes.size(), 1u);
    EXPECT_EQ(bounced.notes[0].text, "bounced by the administrator");
    EXPECT_EQ(bounced.notes[0].recipient_id, rcpt);

    /* finishing: unreported failures and all-final jobs, not while leased */
    store().jobs_needing_finish(&ids);
    EXPECT_EQ(ids, std::vector<int64_t>{tried});
    ASSERT_EQ(store().take_lease(tried, 60), 1);
    store().jobs_needing_finish(&ids);
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(store().mark_reported({rcpt}), 1);
    EXPECT_EQ(load(tried).recipients[0].reported, 1);
    EXPECT_EQ(store().delete_job(tried), 1);
    EXPECT_EQ(store().load_job(tried, &j), 0);
    EXPECT_EQ(store().delete_job(tried), 0);
}

TEST_P(Store, LeasesBetweenProcesses)
{
    int64_t id = add({"a@x.test"});
    StoreJob j;
    ASSERT_EQ(store().open_job(id, 60, &j), OpenResult::Opened);
    EXPECT_TRUE(j.lease_live);
    EXPECT_EQ(j.lease_host, "suite-host");
    EXPECT_EQ(store().take_lease(id, 60), 0); /* this process has it already */
    /* another process sees it taken and cannot take it */
    EXPECT_EQ(in_child([id] {
                  StoreJob c;
                  return queue_store().job_flags(id) == JOB_FLAG_TAKEN_ELSEWHERE &&
                         queue_store().open_job(id, 60, &c) == OpenResult::TakenElsewhere &&
                         queue_store().take_lease(id, 60) == 0;
              }),
              0);
    std::vector<int64_t> lost;
    ASSERT_EQ(store().renew_leases({{id, j.lease_generation}}, 60, &lost), 1);
    EXPECT_TRUE(lost.empty());
    ASSERT_EQ(store().release_lease(id), 1);
    EXPECT_EQ(store().job_flags(id), 0);

    /* a process that dies holding the lease: released by the next start */
    int child = 0;
    in_child([id] { return queue_store().take_lease(id, 600) == 1; }, &child, false);
    ASSERT_TRUE(tvtest::wait_until([&] { return store().job_flags(id) != 0; }, 10000, 20));
    EXPECT_EQ(store().job_flags(id), JOB_FLAG_TAKEN_ELSEWHERE);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(store().job_flags(id), 0); /* its owner is gone */
    EXPECT_EQ(store().release_dead_leases(), 1);
    EXPECT_EQ(store().open_job(id, 60, &j), OpenResult::Opened);
}

TEST_P(Store, ARenewalKeepsTheJobsInHandAndLetsTheOthersGo)
{
    int64_t in_hand = add({"a@x.test"});
    int64_t forgotten = add({"b@x.test"});
    int64_t fresh = add({"c@x.test"});
    int64_t never_mine = add({"d@x.test"});
    StoreJob a, b, c;
    ASSERT_EQ(store().open_job(in_hand, 4, &a), OpenResult::Opened);
    ASSERT_EQ(store().open_job(forgotten, 4, &b), OpenResult::Opened);
    /* over half a lease later (in whole seconds): a lease taken a moment ago
     * is not the renewal's to drop */
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));
    ASSERT_EQ(store().open_job(fresh, 4, &c), OpenResult::Opened);
    std::vector<int64_t> lost;
    ASSERT_EQ(store().renew_leases({{in_hand, a.lease_generation}, {never_mine, 7}}, 4, &lost), 1);
    EXPECT_EQ(lost, std::vector<int64_t>{never_mine});
    /* the job in hand is held on, the forgotten one free for any process */
    EXPECT_EQ(in_child([&] {
                  StoreJob x;
                  return queue_store().open_job(in_hand, 60, &x) == OpenResult::TakenElsewhere &&
                         queue_store().open_job(fresh, 60, &x) == OpenResult::TakenElsewhere &&
                         queue_store().open_job(forgotten, 60, &x) == OpenResult::Opened;
              }),
              0);
    EXPECT_TRUE(load(in_hand).lease_live);
}

TEST_P(Store, ABatchClaimTakesOnlyWhatIsFree)
{
    int64_t free1 = add({"a@x.test", "b@x.test"}, "the first\n");
    int64_t held = add({"c@x.test"});
    int64_t taken = add({"d@x.test"});
    int64_t free2 = add({"e@x.test"}, "the second\n");
    ASSERT_EQ(store().set_held(held, 1), 1);
    int child = 0;
    in_child([taken] { return queue_store().take_lease(taken, 600) == 1; }, &child, false);
    ASSERT_TRUE(tvtest::wait_until([&] { return store().job_flags(taken) != 0; }, 10000, 20));
    /* a message of more than a chunk, whose data is not read with the claim */
    std::string big_data(600 * 1024, 'b');
    for (size_t i = 99; i < big_data.size(); i += 100)
        big_data[i] = '\n';
    int64_t big = add({"f@x.test"}, big_data);
    std::vector<StoreJob> claimed;
    EXPECT_EQ(store().claim_jobs({free2, held, taken, 0x7ffffff0, free1, big}, 60, &claimed), 3);
    EXPECT_EQ(store().job_flags(taken), JOB_FLAG_TAKEN_ELSEWHERE);
    std::vector<int32_t> flags;
    ASSERT_EQ(store().job_flags_many({free1, held, taken, 0x7ffffff0}, &flags), 1);
    EXPECT_EQ(flags, (std::vector<int32_t>{0, JOB_FLAG_HELD, JOB_FLAG_TAKEN_ELSEWHERE, -1}));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_EQ(claimed.size(), 3u);
    EXPECT_EQ(claimed[0].id, free2) << "in the order asked";
    EXPECT_EQ(claimed[1].id, free1);
    ASSERT_EQ(claimed[1].recipients.size(), 2u);
    EXPECT_EQ(claimed[1].recipients[1].address, "b@x.test");
    EXPECT_TRUE(claimed[0].lease_live);
    /* each claimed job reads its own data */
    for (const StoreJob &j : claimed) {
        std::unique_ptr<MessageReader> r = store().open_message(j);
        ASSERT_TRUE(r);
        std::string expected = j.id == big     ? big_data
                               : j.id == free1 ? "the first\n"
                                               : "the second\n";
        EXPECT_EQ(read_all(*r, 4096), expected) << "job " << j.id;
    }
    StoreJob j;
    EXPECT_EQ(store().open_job(free1, 60, &j), OpenResult::TakenElsewhere) << "claimed already";
}

TEST_P(Store, ARunThatSettlesTheJobRemovesItAtOnce)
{
    const int D = RCPT_DELIVERED, F = RCPT_FAILED, P = RCPT_PENDING, NONE = -1;
    struct Case {
        const char *name;
        std::vector<int> before; /* the states stored before the run */
        std::vector<int> run;    /* the run's states; NONE: not in the run */
        bool removed;
    } cases[] = {
        {"every recipient delivered", {P, P}, {D, D}, true},
        {"one still pending", {P, P}, {D, P}, false},
        {"a failure not reported yet", {P, P}, {D, F}, false},
        {"the rest final before", {D, P}, {NONE, D}, true},
        {"a final recipient stays final", {D, P}, {P, D}, true},
        {"a pending one not in the run", {P, P}, {D, NONE}, false},
    };
    for (const Case &c : cases) {
        std::vector<std::string> rcpts;
        for (size_t i = 0; i < c.before.size(); i++)
            rcpts.push_back("r" + std::to_string(i) + "@x.test");
        int64_t id = add(rcpts);
        StoreJob j = load(id);
        RunRecord before;
        for (size_t i = 0; i < c.before.size(); i++)
            if (c.before[i] != P)
                before.recipients.push_back(outcome(j.recipients[i].id, c.before[i], 1));
        ASSERT_EQ(store().apply_run(id, before, nullptr), 1) << c.name;
        RunRecord run;
        for (size_t i = 0; i < c.run.size(); i++)
            if (c.run[i] != NONE)
                run.recipients.push_back(outcome(j.recipients[i].id, c.run[i], 2, 999));
        run.notes.push_back({j.recipients[0].id, NOTE_RECIPIENT, 5, "the run's note"});
        run.remove_when_settled = true;
        int removed = -1;
        ASSERT_EQ(store().apply_run(id, run, &removed), 1) << c.name;
        EXPECT_EQ(removed, c.removed ? 1 : 0) << c.name;
        StoreJob after;
        EXPECT_EQ(store().load_job(id, &after), c.removed ? 0 : 1) << c.name;
        if (c.removed)
            continue;
        for (size_t i = 0; i < c.run.size(); i++) {
            int expected = c.before[i] != P || c.run[i] == NONE ? c.before[i] : c.run[i];
            EXPECT_EQ(after.recipients[i].state, expected) << c.name << ", recipient " << i;
        }
        ASSERT_EQ(after.notes.size(), 1u) << c.name;
        EXPECT_EQ(after.notes[0].text, "the run's note");
    }
}

TEST_P(Store, ARunChangesOnlyPendingRecipientsAndRemovesASettledJob)
{
    int64_t id = add({"a@x.test", "b@x.test", "c@x.test"});
    StoreJob j = load(id);
    int64_t a = j.recipients[0].id, b = j.recipients[1].id, c = j.recipients[2].id;
    RunRecord first;
    first.recipients.push_back(outcome(a, RCPT_DELIVERED, 1));
    first.recipients.push_back(outcome(b, RCPT_PENDING, 1, 12345));
    RecipientUpdate servers;
    servers.recipient_id = c;
    servers.servers_set = true;
    servers.servers[0] = "127.0.0.2";
    servers.servers[1] = "127.0.0.3";
    first.recipients.push_back(servers);
    for (int i = 0; i < 3; i++)
        first.notes.push_back(
            {i == 2 ? 0 : b, NOTE_RECIPIENT, 100 + i, "note " + std::to_string(i) + " \xff\xfe"});
    first.remove_when_settled = true;
    int removed = -1;
    ASSERT_EQ(store().apply_run(id, first, &removed), 1);
    EXPECT_EQ(removed, 0);
    j = load(id);
    EXPECT_EQ(j.recipients[0].state, RCPT_DELIVERED);
    EXPECT_EQ(j.recipients[1].attempts, 1);
    EXPECT_EQ(j.recipients[1].next_try, 12345);
    EXPECT_EQ(j.recipients[2].servers[0], "127.0.0.2");
    EXPECT_EQ(j.recipients[2].servers[1], "127.0.0.3");
    EXPECT_EQ(j.recipients[2].state, RCPT_PENDING);
    ASSERT_EQ(j.notes.size(), 3u);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(j.notes[i].text.rfind("note " + std::to_string(i), 0), 0u) << "in order";
    EXPECT_EQ(j.notes[2].recipient_id, 0);

    /* a final recipient stays final; an unset next try is kept */
    RunRecord second;
    second.recipients.push_back(outcome(a, RCPT_FAILED, 2));
    second.recipients.push_back(outcome(b, RCPT_FAILED, 2));
    second.recipients.push_back(outcome(c, RCPT_DELIVERED, 1));
    second.remove_when_settled = true;
    ASSERT_EQ(store().apply_run(id, second, &removed), 1);
    EXPECT_EQ(removed, 0) << "b's failure is not reported yet";
    j = load(id);
    EXPECT_EQ(j.recipients[0].state, RCPT_DELIVERED);
    EXPECT_EQ(j.recipients[1].state, RCPT_FAILED);
    EXPECT_EQ(j.recipients[1].next_try, 12345);

    /* the report of b commits with its mark; then the job settles */
    NewJob report;
    report.sender = "";
    report.recipients = {"s@client.test"};
    report.kind = JOB_KIND_REPORT;
    report.reported = {b};
    std::string error;
    int64_t r = store().add_job(report, "report\n", &error);
    ASSERT_GT(r, 0) << error;
    EXPECT_EQ(load(id).recipients[1].reported, 1);
    EXPECT_EQ(load(r).kind, JOB_KIND_REPORT);
    RunRecord last;
    last.remove_when_settled = true;
    ASSERT_EQ(store().apply_run(id, last, &removed), 1);
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(store().load_job(id, &j), 0);
    EXPECT_EQ(store().apply_run(id, last, &removed), RUN_JOB_GONE);
}

TEST_P(Store, SelectionsMatchPageAndCount)
{
    int64_t j1 = add({"a@One.test"}, "x\n", "Alice@client.test");
    int64_t j2 = add({"b@two.test", "c@one.test"}, "x\n", "bob@client.test");
    int64_t j3 = add({"50%_off@three.test"}, "x\n", "carol@client.test");
    ASSERT_EQ(store().set_held(j3, 1), 1);
    RunRecord run; /* c@one.test of j2 was tried once */
    run.recipients.push_back(outcome(load(j2).recipients[1].id, RCPT_PENDING, 1, 0));
    ASSERT_EQ(store().apply_run(j2, run, nullptr), 1);
    const Selection cases[] = {
        {"domain, case ignored",
         [] {
             JobQuery q;
             q.recipient_domain = "one.TEST";
             return q;
         }(),
         {j1, j2},
         2},
        {"sender",
         [] {
             JobQuery q;
             q.sender = "alice@CLIENT.test";
             return q;
         }(),
         {j1},
         1},
        {"search with wildcards of its own",
         [] {
             JobQuery q;
             q.search = "50%_";
             return q;
         }(),
         {j3},
         1},
        {"no wildcard meaning",
         [] {
             JobQuery q;
             q.search = "%";
             return q;
         }(),
         {j3},
         1},
        {"held",
         [] {
             JobQuery q;
             q.held = 1;
             return q;
         }(),
         {j3},
         1},
        {"not held, newest first, one page",
         [] {
             JobQuery q;
             q.held = 0;
             q.newest_first = true;
             q.limit = 1;
             return q;
         }(),
         {j2},
         2},
        {"second page",
         [] {
             JobQuery q;
             q.limit = 2;
             q.offset = 2;
             return q;
         }(),
         {j3},
         3},
        {"state",
         [] {
             JobQuery q;
             q.recipient_state = RCPT_DELIVERED;
             return q;
         }(),
         {},
         0},
        {"a recipient tried, in a domain",
         [] {
             JobQuery q;
             q.recipient_domain = "one.test";
             q.recipient_tried = 1;
             return q;
         }(),
         {j2},
         1},
        {"tried and the domain: one and the same recipient",
         [] {
             JobQuery q;
             q.recipient_domain = "two.test";
             q.recipient_tried = 1;
             return q;
         }(),
         {},
         0},
        {"never tried",
         [] {
             JobQuery q;
             q.recipient_tried = 0;
             return q;
         }(),
         {j1, j2, j3},
         3},
    };
    ASSERT_NO_FATAL_FAILURE(expect_selections(cases));
}

/* What the selections above leave out: every job, a domain apart from its
 * subdomains, a part of a recipient's address, a failed recipient with its
 * note, an age. */
TEST_P(Store, SelectionsOfEveryJobFailuresNotesAndAge)
{
    int64_t j1 = add({"bob@one.test", "carl@two.test"}, "x\n", "a@x.test");
    int64_t j2 = add({"fay@sub.one.test"}, "x\n", "c@x.test");
    ASSERT_EQ(store().fail_pending(j2, "bounced by the administrator", unix_time_now()), 1);
    auto q = [](auto set) {
        JobQuery query;
        set(query);
        return query;
    };
    const Selection cases[] = {
        {"everything", JobQuery{}, {j1, j2}, 2},
        {"a domain, not its subdomains",
         q([](JobQuery &x) { x.recipient_domain = "one.test"; }),
         {j1},
         1},
        {"a recipient's part", q([](JobQuery &x) { x.search = "carl"; }), {j1}, 1},
        {"a failed recipient", q([](JobQuery &x) { x.recipient_state = RCPT_FAILED; }), {j2}, 1},
        {"older than an hour",
         q([](JobQuery &x) { x.created_before = unix_time_now() - 3600; }),
         {},
         0},
    };
    ASSERT_NO_FATAL_FAILURE(expect_selections(cases));
    JobPage one;
    JobQuery with_notes;
    with_notes.sender = "c@x.test";
    with_notes.with_notes = true;
    ASSERT_EQ(store().select_jobs(with_notes, &one), 1);
    ASSERT_EQ(one.jobs.size(), 1u);
    ASSERT_EQ(one.jobs[0].notes.size(), 1u);
    EXPECT_EQ(one.jobs[0].recipients.size(), 1u);
}

TEST_P(Store, TheQueueTableSortsByEachColumnAndTheTallyCountsAsTheReference)
{
    /* four jobs that each column puts in another order; arrival times apart */
    auto message = [](const std::string &subject, size_t body) {
        return (subject.empty() ? "" : "Subject: " + subject + "\n") + "\n" +
               std::string(body, 'x');
    };
    set_clock_skew_for_tests(-4000);
    int64_t j1 =
        add({"b@Two.test", "\"q@r\"@THREE.test."}, message("beta", 100), "carol@client.test");
    set_clock_skew_for_tests(-700);
    int64_t j2 =
        add({"a@one.test", "z@two.test"}, message(" Alpha\n  folded", 300), "alice@client.test");
    set_clock_skew_for_tests(-100);
    int64_t j3 = add({"c@one.test"}, message("", 10), "Bob@client.test");
    set_clock_skew_for_tests(0);
    int64_t j4 = add({"d@three.test", "e"}, message("Gamma", 200), "dave@client.test");
    ASSERT_EQ(store().set_held(j3, 1), 1);
    int64_t now = unix_time_now();
    RunRecord deferred; /* a@one.test tried and deferred, with a note */
    StoreJob two = load(j2);
    deferred.recipients.push_back(outcome(two.recipients[0].id, RCPT_PENDING, 1, now + 600));
    deferred.notes.push_back({two.recipients[0].id, NOTE_RECIPIENT, now - 5, "421 busy"});
    ASSERT_EQ(store().apply_run(j2, deferred, nullptr), 1);
    RunRecord failed; /* d@three.test failed, its report not yet sent */
    StoreJob four = load(j4);
    failed.recipients.push_back(outcome(four.recipients[0].id, RCPT_FAILED, 1));
    failed.notes.push_back({four.recipients[0].id, NOTE_RECIPIENT, now - 1, "550 no such user"});
    ASSERT_EQ(store().apply_run(j4, failed, nullptr), 1);
    EXPECT_EQ(job_state_name(job_state_of(load(j1))), std::string("new"));
    EXPECT_EQ(job_state_name(job_state_of(load(j2))), std::string("deferred"));
    EXPECT_EQ(job_state_name(job_state_of(load(j3))), std::string("held"));
    EXPECT_EQ(job_state_name(job_state_of(load(j4))), std::string("failed"));

    auto sorted = [&](int order, bool descending, size_t offset = 0) {
        JobQuery q;
        q.order = order;
        q.descending = descending;
        q.offset = offset;
        JobPage page;
        EXPECT_EQ(store().select_jobs(q, &page), 1);
        std::vector<int64_t> ids;
        for (const StoreJob &j : page.jobs)
            ids.push_back(j.id);
        return ids;
    };
    const struct {
        int order;
        std::vector<int64_t> ids; /* ascending; ties by id */
    } orders[] = {
        {JOB_ORDER_ID, {j1, j2, j3, j4}},        {JOB_ORDER_SENDER, {j2, j3, j1, j4}},
        {JOB_ORDER_RECIPIENT, {j2, j1, j3, j4}}, {JOB_ORDER_SUBJECT, {j3, j2, j1, j4}},
        {JOB_ORDER_SIZE, {j3, j1, j4, j2}},      {JOB_ORDER_AGE, {j4, j3, j2, j1}},
        {JOB_ORDER_STATE, {j3, j4, j2, j1}},     {JOB_ORDER_ERROR, {j1, j3, j2, j4}},
    };
    for (const auto &o : orders) {
        EXPECT_EQ(sorted(o.order, false), o.ids) << "order " << o.order;
        if (o.order == JOB_ORDER_ERROR) /* two without a note: the ties stay by id */
            EXPECT_EQ(sorted(o.order, true), (std::vector<int64_t>{j4, j2, j3, j1}));
        else
            EXPECT_EQ(sorted(o.order, true), std::vector<int64_t>(o.ids.rbegin(), o.ids.rend()))
                << "order " << o.order << " turned round";
        EXPECT_EQ(sorted(o.order, false, 3), std::vector<int64_t>{o.ids[3]}) << "a later page";
    }

    /* the tally: what counting every job whole says, in a few statements;
     * domains named as the hand-out names them (the last '@', no trailing dot) */
    const std::vector<int64_t> ages = {0, 300, 1200};
    QueueTally tally, reference;
    ASSERT_EQ(store().tally_queue(ages, now, &tally), 1);
    ASSERT_EQ(store().QueueStore::tally_queue(ages, now, &reference), 1);
    EXPECT_EQ(tally.jobs, 4);
    EXPECT_EQ(tally.held_jobs, 1);
    auto row = [](const DomainTally &d) {
        std::string out = d.domain + " " + std::to_string(d.fresh) + "/" +
                          std::to_string(d.deferred) + "/" + std::to_string(d.failed) + "/" +
                          std::to_string(d.settled) + " by age";
        for (int64_t n : d.pending_by_age)
            out += " " + std::to_string(n);
        return out + " '" + d.last_note + "' " + std::to_string(d.last_note_time);
    };
    std::vector<std::string> got, want;
    for (const DomainTally &d : tally.domains)
        got.push_back(row(d));
    for (const DomainTally &d : reference.domains)
        want.push_back(row(d));
    EXPECT_EQ(got, want);
    EXPECT_EQ(got,
              (std::vector<std::string>{
                  " 1/0/0/0 by age 1 0 0 '' 0",
                  "one.test 1/1/0/0 by age 1 1 0 '421 busy' " + std::to_string(now - 5),
                  "three.test 1/0/1/0 by age 0 0 1 '550 no such user' " + std::to_string(now - 1),
                  "two.test 2/0/0/0 by age 0 1 1 '' 0"}));

    /* a queue made before subjects were kept: the column comes with the next
     * open; the jobs queued before sort as without a Subject */
    close_queue_store();
    if (GetParam() == Backend::Postgres) {
        ASSERT_EQ(server().exec(PG_DB, "ALTER TABLE jobs DROP COLUMN subject;"
                                       "UPDATE tv_schema SET version=5"),
                  "");
    } else {
        SqliteConnection db;
        std::string error;
        ASSERT_EQ(db.open(base + "/queue/queue.db", &error), 1) << error;
        ASSERT_TRUE(db.exec("ALTER TABLE jobs DROP COLUMN subject")) << db.error_text();
    }
    std::string error;
    ASSERT_EQ(open_queue_store(base, &error), 1) << error;
    int64_t later = add({"f@one.test"}, message("Aardvark", 1));
    EXPECT_EQ(sorted(JOB_ORDER_SUBJECT, false), (std::vector<int64_t>{j1, j2, j3, j4, later}))
        << "the older jobs first, by id, then the one with a Subject";
}

TEST_P(Store, StatisticsSetsCountersAndSums)
{
    int64_t set = store().stats_set("TolvaneE");
    ASSERT_GT(set, 0);
    EXPECT_EQ(store().stats_set("TolvaneE"), set);
    ASSERT_EQ(store().stats_counter(set, 4000, "Messages delivered"), 1);
    ASSERT_EQ(store().stats_add(set, 4000, 5), 1);
    ASSERT_EQ(store().stats_counter(set, 4000, "Messages delivered"), 1); /* value kept */
    ASSERT_EQ(store().stats_add(set, 4000, 2), 1);
    EXPECT_EQ(store().stats_add(set, 4999, 1), 0); /* no such counter */
    std::vector<StatSet> sets;
    ASSERT_EQ(store().stats_list(&sets), 1);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].host, "suite-host");
    ASSERT_EQ(sets[0].counters.size(), 1u);
    EXPECT_EQ(sets[0].counters[0].value, 7);
    ASSERT_EQ(store().stats_list_cluster(&sets), 1);
    EXPECT_EQ(sets.size(), 1u);
}

TEST_P(Store, ThreadsQueueTakeAndSettleTogether)
{
    const int threads = 8, per_thread = 25;
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&, t] {
            for (int i = 0; i < per_thread; i++) {
                std::string error;
                NewJob job;
                job.sender = "s@client.test";
                job.recipients = {"u" + std::to_string(t * 100 + i) + "@x.test"};
                int64_t id = queue_store().add_job(job, "Subject: s\n\nbody\n", &error);
                StoreJob j;
                if (!id || queue_store().open_job(id, 60, &j) != OpenResult::Opened) {
                    failures++;
                    continue;
                }
                RunRecord run;
                run.recipients.push_back(outcome(j.recipients[0].id, RCPT_DELIVERED, 1));
                run.remove_when_settled = true;
                int removed = 0;
                if (!queue_store().apply_run(id, run, &removed) || removed != 1)
                    failures++;
            }
        });
    }
    for (auto &t : pool)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    std::vector<StoreJob> left;
    ASSERT_EQ(store().list_jobs(&left), 1);
    EXPECT_TRUE(left.empty());
}

/* ---- what only a queue shared by hosts has ---- */

class SharedStore : public Store {
protected:
    PgQueueStore &pg() { return static_cast<PgQueueStore &>(queue_store_backend()); }
    /* lease_of_another_host - a lease row of another machine's process on
     * the job, with a new generation as a take-over draws */
    void lease_of_another_host(int64_t id, int seconds)
    {
        std::string job = std::to_string(id);
        ASSERT_EQ(server().exec(PG_DB, "INSERT INTO leases(job_id, host, machine, pid, start,"
                                       " expiry, generation) VALUES(" +
                                           job +
                                           ", 'other-host', 'other-machine', 1, 1, tv_now() + " +
                                           std::to_string(seconds) +
                                           ", nextval('lease_generations')) ON CONFLICT(job_id)"
                                           " DO UPDATE SET host=excluded.host, machine=excluded."
                                           "machine, pid=1, start=1, expiry=excluded.expiry,"
                                           " generation=excluded.generation;"
                                           "UPDATE jobs SET lease_gen=(SELECT generation FROM"
                                           " leases WHERE job_id=" +
                                           job + ") WHERE id=" + job),
                  "");
    }
    std::string host_log() { return tvtest::read_file(base + "/logs/tolvane.log"); }
};

INSTANTIATE_TEST_SUITE_P(Postgres, SharedStore, ::testing::Values(Backend::Postgres),
                         [](const ::testing::TestParamInfo<Backend> &) { return "Postgres"; });

TEST_P(SharedStore, ALeaseOfAnotherMachineCountsUntilItExpires)
{
    int64_t id = add({"a@x.test"});
    lease_of_another_host(id, 2);
    StoreJob j;
    EXPECT_EQ(store().job_flags(id), JOB_FLAG_TAKEN_ELSEWHERE);
    EXPECT_EQ(store().open_job(id, 60, &j), OpenResult::TakenElsewhere);
    EXPECT_EQ(store().release_dead_leases(), 0); /* not this machine's to judge */
    std::vector<StoreJob> all;
    store().list_jobs(&all);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].lease_host, "other-host");
    /* the other host stopped renewing: the job comes back */
    ASSERT_TRUE(tvtest::wait_until([&] { return store().job_flags(id) == 0; }, 5000, 100));
    EXPECT_EQ(store().open_job(id, 60, &j), OpenResult::Opened);
    EXPECT_EQ(load(id).lease_host, "suite-host");
}

TEST_P(SharedStore, ADueClaimTakesTheNextFreeJobsInOneStep)
{
    int64_t a = add({"a@x.test"}, "the data\n");
    int64_t held = add({"h@x.test"});
    int64_t taken = add({"t@x.test"});
    int64_t b = add({"b@y.test", "b2@x.test"});
    int64_t c = add({"c@Y.Test>"});
    int64_t d = add({"d@z.test"});
    ASSERT_EQ(store().set_held(held, 1), 1);
    lease_of_another_host(taken, 60);
    auto claim = [&](int kind, size_t limit, std::vector<std::string> skip_domains = {},
                     std::vector<int64_t> skip_ids = {}, int64_t after_id = 0) {
        DueClaim ask;
        ask.kind = kind;
        ask.now = unix_time_now();
        ask.limit = limit;
        ask.after_id = after_id;
        ask.skip_domains = std::move(skip_domains);
        ask.skip_ids = std::move(skip_ids);
        std::vector<StoreJob> claimed;
        int n = store().claim_due(ask, 60, &claimed);
        std::vector<int64_t> ids;
        for (const StoreJob &j : claimed)
            ids.push_back(j.id);
        EXPECT_EQ(n, (int)ids.size());
        return std::make_pair(ids, claimed);
    };
    auto [first, jobs] = claim(JOB_FIND_NEVER_TRIED, 2);
    EXPECT_EQ(first, (std::vector<int64_t>{a, b})) << "oldest first, held and taken passed over";
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_TRUE(jobs[0].lease_live);
    EXPECT_GT(jobs[0].lease_generation, 0);
    EXPECT_TRUE(jobs[0].has_data);
    EXPECT_EQ(jobs[0].data, "the data\n");
    ASSERT_EQ(jobs[1].recipients.size(), 2u);
    EXPECT_EQ(jobs[1].recipients[1].address, "b2@x.test");
    StoreJob j;
    EXPECT_EQ(store().open_job(a, 60, &j), OpenResult::TakenElsewhere) << "claimed already";
    /* this process's own leases count as taken too, before the limit */
    EXPECT_EQ(claim(JOB_FIND_NEVER_TRIED, 1, {"y.test"}).first, (std::vector<int64_t>{d}))
        << "a destination passed over, as the host names it";
    EXPECT_EQ(claim(JOB_FIND_NEVER_TRIED, 5, {}, {c}).first, std::vector<int64_t>{});
    EXPECT_EQ(claim(JOB_FIND_NEVER_TRIED, 5, {}, {}, c).first, std::vector<int64_t>{})
        << "a later batch walks on from where the last one ended";
    EXPECT_EQ(claim(JOB_FIND_NEVER_TRIED, 5).first, (std::vector<int64_t>{c}));
    /* retries: due by the database's clock */
    int64_t later = add({"l@x.test"});
    int64_t due = add({"r@x.test"});
    for (int64_t id : {later, due}) {
        ASSERT_EQ(store().open_job(id, 60, &j), OpenResult::Opened);
        RunRecord run;
        run.lease_generation = j.lease_generation;
        run.recipients.push_back(outcome(j.recipients[0].id, RCPT_PENDING, 1,
                                         unix_time_now() + (id == due ? -10 : 600)));
        ASSERT_EQ(store().apply_run(id, run, nullptr), RUN_STORED);
        ASSERT_EQ(store().release_lease(id), 1);
    }
    EXPECT_EQ(claim(JOB_FIND_RETRY_DUE, 5).first, (std::vector<int64_t>{due}));
    EXPECT_EQ(claim(JOB_FIND_NEVER_TRIED, 5).first, std::vector<int64_t>{});
}

TEST_P(SharedStore, ARunUnderALostLeaseWritesOnlyItsDeliveries)
{
    /* fenced by the generation it ran under, and by the unexpired lease of
     * another process for a run without one */
    for (bool fenced : {true, false}) {
        int64_t id = add({"a@x.test", "b@x.test"});
        StoreJob j;
        ASSERT_EQ(store().open_job(id, 60, &j), OpenResult::Opened);
        EXPECT_GT(j.lease_generation, 0);
        lease_of_another_host(id, 60); /* this host was cut off; another one took the job */
        RunRecord run;
        run.recipients.push_back(outcome(j.recipients[0].id, RCPT_DELIVERED, 1));
        run.recipients.push_back(outcome(j.recipients[1].id, RCPT_FAILED, 1));
        run.notes.push_back({j.recipients[1].id, NOTE_RECIPIENT, 5, "late"});
        run.remove_when_settled = true;
        run.lease_generation = fenced ? j.lease_generation : 0;
        int removed = -1;
        ASSERT_EQ(store().apply_run(id, run, &removed), RUN_FENCED);
        EXPECT_EQ(removed, 0);
        StoreJob after = load(id);
        EXPECT_EQ(after.recipients[0].state, RCPT_DELIVERED) << "a late delivery is a fact";
        EXPECT_EQ(after.recipients[1].state, RCPT_PENDING) << "the other host decides the rest";
        EXPECT_EQ(after.recipients[1].attempts, 0);
        EXPECT_TRUE(after.notes.empty());
        /* the lease is the other's: a renewal of this one's says lost */
        std::vector<int64_t> lost;
        ASSERT_EQ(store().renew_leases({{id, j.lease_generation}}, 60, &lost), 1);
        EXPECT_EQ(lost, std::vector<int64_t>{id});
    }
    EXPECT_NE(host_log().find("another process took the job"), std::string::npos);
}

TEST_P(SharedStore, AnOutcomeAppliedAgainChangesNothingTwice)
{
    /* the answer to the commit was lost: the run is applied again */
    int64_t id = add({"a@x.test", "b@x.test"});
    StoreJob j;
    ASSERT_EQ(store().open_job(id, 60, &j), OpenResult::Opened);
    RunRecord run;
    run.recipients.push_back(outcome(j.recipients[0].id, RCPT_DELIVERED, 1));
    run.recipients.push_back(outcome(j.recipients[1].id, RCPT_PENDING, 1, 12345));
    run.notes.push_back({j.recipients[1].id, NOTE_RECIPIENT, 5, "deferred"});
    run.remove_when_settled = true;
    run.lease_generation = j.lease_generation;
    int removed = -1;
    ASSERT_EQ(store().apply_run(id, run, &removed), RUN_STORED);
    ASSERT_EQ(store().apply_run(id, run, &removed), RUN_STORED);
    EXPECT_EQ(removed, 0);
    StoreJob after = load(id);
    EXPECT_EQ(after.notes.size(), 1u) << "the notes once";
    EXPECT_EQ(after.recipients[1].attempts, 1);
    /* a lease that ran out with no one taking the job over is still this run's */
    ASSERT_EQ(store().release_lease(id), 1);
    ASSERT_EQ(store().open_job(id, 1, &j), OpenResult::Opened);
    ASSERT_TRUE(tvtest::wait_until([&] { return store().job_flags(id) == 0; }, 5000, 100));
    RunRecord last;
    last.recipients.push_back(outcome(j.recipients[1].id, RCPT_DELIVERED, 2));
    last.remove_when_settled = true;
    last.lease_generation = j.lease_generation;
    ASSERT_EQ(store().apply_run(id, last, &removed), RUN_STORED);
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(store().apply_run(id, last, &removed), RUN_JOB_GONE) << "once more: gone";
}

TEST_P(SharedStore, RetryTimesAreTheDatabasesWhateverAHostsClockSays)
{
    int64_t id = add({"a@x.test"});
    StoreJob j;
    ASSERT_EQ(store().open_job(id, 60, &j), OpenResult::Opened);
    /* a host whose clock is ten minutes ahead defers the recipient by 60 s */
    set_clock_skew_for_tests(600);
    ASSERT_EQ(store().load_job(id, &j), 1); /* the store sees the database's clock again */
    RunRecord run;
    run.recipients.push_back(outcome(j.recipients[0].id, RCPT_PENDING, 1, unix_time_now() + 60));
    run.lease_generation = j.lease_generation;
    ASSERT_EQ(store().apply_run(id, run, nullptr), RUN_STORED);
    std::vector<int64_t> ids;
    ASSERT_EQ(store().find_jobs(JOB_FIND_RETRY_DUE, unix_time_now(), &ids), 1);
    EXPECT_TRUE(ids.empty()) << "not due by its own clock";
    int64_t skewed_next = load(id).recipients[0].next_try;
    /* a host with the right clock sees the same moment, and the same due search */
    set_clock_skew_for_tests(0);
    ASSERT_EQ(store().load_job(id, &j), 1);
    EXPECT_NEAR((double)j.recipients[0].next_try, (double)(unix_time_now() + 60), 2.0);
    EXPECT_NEAR((double)(skewed_next - 600), (double)j.recipients[0].next_try, 2.0);
    ASSERT_EQ(store().find_jobs(JOB_FIND_RETRY_DUE, unix_time_now(), &ids), 1);
    EXPECT_TRUE(ids.empty()) << "not due ten minutes early";
    ASSERT_EQ(store().find_jobs(JOB_FIND_RETRY_DUE, unix_time_now() + 61, &ids), 1);
    EXPECT_EQ(ids, std::vector<int64_t>{id});
}

std::atomic<int> g_new_jobs_signalled{0};

TEST_P(SharedStore, AJobQueuedByAnotherHostIsSignalledAtOnce)
{
    store().watch_new_jobs([] { g_new_jobs_signalled++; });
    PgQueueStore other; /* another host's store on the same database */
    std::string error;
    ASSERT_EQ(other.open(base, &error), 1) << error;
    NewJob job;
    job.sender = "s@client.test";
    job.recipients = {"a@x.test"};
    /* the watcher's LISTEN may come a moment after the start: queue until heard */
    int before = g_new_jobs_signalled.load();
    EXPECT_TRUE(tvtest::wait_until(
        [&] {
            EXPECT_GT(other.add_job(job, "x\n", &error), 0) << error;
            return tvtest::wait_until([&] { return g_new_jobs_signalled.load() > before; }, 500,
                                      10);
        },
        10000, 0));
    other.close();
    store().watch_new_jobs(nullptr);
}

TEST_P(SharedStore, TheDatabaseAwayAndBackLosesNothing)
{
    int64_t id = add({"a@x.test"});
    StoreJob j;
    ASSERT_EQ(store().open_job(id, 60, &j), OpenResult::Opened);
    int64_t set = store().stats_set("TolvaneE");
    ASSERT_EQ(store().stats_counter(set, 4000, "delivered"), 1);
    server().stop();
    /* every call fails at once, none waits or spins */
    int64_t before = unix_time_now();
    std::vector<int64_t> ids;
    for (int i = 0; i < 50; i++)
        EXPECT_EQ(store().find_jobs(JOB_FIND_NEVER_TRIED, unix_time_now(), &ids), 0);
    StoreJob other;
    EXPECT_EQ(store().open_job(id, 60, &other), OpenResult::Failed);
    std::string error;
    NewJob late;
    late.sender = "s@client.test";
    late.recipients = {"z@x.test"};
    EXPECT_EQ(store().add_job(late, "z\n", &error), 0);
    EXPECT_NE(error, "");
    EXPECT_LE(unix_time_now() - before, 3);
    /* a run that closes meanwhile is refused, for its caller to keep; a
     * count is kept by the store */
    RunRecord run;
    run.recipients.push_back(outcome(j.recipients[0].id, RCPT_DELIVERED, 1));
    run.remove_when_settled = true;
    run.lease_generation = j.lease_generation;
    int removed = -1;
    EXPECT_EQ(store().apply_run(id, run, &removed), RUN_NOT_STORED);
    EXPECT_EQ(removed, 0);
    EXPECT_EQ(store().stats_add(set, 4000, 3), 1);
    EXPECT_EQ(pg().deferred_count(), 1u);
    ASSERT_EQ(server().start(), "");
    /* back: the run goes in under the lease it was delivered under, and the
     * first call that reaches the database adds the count */
    ASSERT_TRUE(tvtest::wait_until(
        [&] { return store().apply_run(id, run, &removed) == RUN_STORED; }, 20000, 200));
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(pg().deferred_count(), 0u);
    StoreJob gone;
    EXPECT_EQ(store().load_job(id, &gone), 0) << "delivered and removed";
    std::vector<StatSet> sets;
    store().stats_list(&sets);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].counters[0].value, 3);
    std::string log = host_log();
    EXPECT_NE(log.find("unreachable"), std::string::npos) << log;
    EXPECT_NE(log.find("reachable again"), std::string::npos) << log;
}

TEST_P(SharedStore, SchemaVersionsAndUrls)
{
    int64_t id = add({"a@x.test"});
    std::string error;
    close_queue_store();
    ASSERT_EQ(create_queue_store(base, &error), 1) << "init again: " << error;
    StoreJob j;
    EXPECT_EQ(store().load_job(id, &j), 1) << "an init keeps the jobs";
    close_queue_store();
    /* a database of a newer program is refused, and one without a queue named */
    ASSERT_EQ(server().exec(PG_DB, "UPDATE tv_schema SET version=99"), "");
    EXPECT_EQ(open_queue_store(base, &error), 0);
    EXPECT_NE(error.find("version 99"), std::string::npos) << error;
    ASSERT_EQ(
        server().exec(PG_DB, "UPDATE tv_schema SET version=" + std::to_string(PG_SCHEMA_VERSION)),
        "");
    ASSERT_EQ(server().create_database("empty"), "");
    g_host_settings.queue_database = server().url("empty");
    EXPECT_EQ(open_queue_store(base, &error), 0);
    EXPECT_NE(error.find("tolvane init --queue"), std::string::npos) << error;
    g_host_settings.queue_database = "postgresql://postgres@127.0.0.1:1/none";
    EXPECT_EQ(open_queue_store(base, &error), 0);
    EXPECT_NE(error.find("cannot reach the queue database"), std::string::npos) << error;
    g_host_settings.queue_database = server().url(PG_DB);
    ASSERT_EQ(open_queue_store(base, &error), 1) << error;

    struct Url {
        const char *url;
        bool ok;
    } urls[] = {
        {"postgresql://tolvane@db.example.org/queue", true},
        {"postgres://tolvane@db.example.org:5433/queue?passfile=/etc/tolvane/pgpass", true},
        {"postgresql://tolvane:secret@db.example.org/queue", false},
        {"postgresql://db.example.org/queue?password=secret", false},
        {"mysql://db.example.org/queue", false},
        {"postgresql://db.example.org/queue?nosuchoption=1", false},
    };
    for (const Url &u : urls)
        EXPECT_EQ(queue_url_problem(u.url).empty(), u.ok) << u.url;
    EXPECT_EQ(queue_url_shown("postgresql://tolvane:secret@db/q"), "postgresql://tolvane@db/q");
}

} // namespace
