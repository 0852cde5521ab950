/*
 * host_test_base.cpp - the fixture of host_test_base.h.
 */
#include "tests/unit/host/support/host_test_base.h"

#include "system/host/jobs/destinations.h"
#include "system/host/jobs/job_state.h"
#include "system/host/queue/queue_message.h"
#include "system/host/settings/host_settings.h"
#include "system/host/store/queue_store.h"
#include "tests/support/process_helpers.h"

using namespace tolvane::host;

// Points the process-wide host settings and the queue store at a new temporary directory before a
// test and closes and deletes the store afterwards, so tests can share these globals only one
// after another. Messages enter through queue_message, while load and reports read straight from
// the store, so a test compares what was really stored. A failed assertion in SetUp makes the test
// framework skip the test body.
void HostBase::SetUp()
{
    base = tvtest::make_temp_dir("/tmp/tv-host-");
    ASSERT_FALSE(base.empty());
    host_settings_defaults(&g_host_settings, base);
    g_host_settings.myname = "mail.tolvane.test";
    std::string error;
    ASSERT_EQ(open_queue_store(base, &error), 1) << error;
    g_stopping.store(false);
    /* each test starts with no destination lowered by an earlier test's runs */
    destination_reset();
}

void HostBase::TearDown()
{
    // The store goes first, so that it is not still open on files that are being deleted.
    close_queue_store();
    tvtest::remove_tree(base);
}

void HostBase::write(const std::string &name, const std::string &content)
{
    tvtest::write_file(base + "/" + name, content);
}

std::string HostBase::slurp(const std::string &path)
{
    return tvtest::read_file(path);
}

const char *const HOST_TEST_MESSAGE = "From: Sender <s@client.test>\nSubject: test\n\nbody line\n";

int64_t HostBase::queue(const std::vector<std::string> &rcpts, const std::string &sender,
                        const std::string &data)
{
    std::string error;
    int64_t id = queue_message(sender, rcpts, data, JOB_KIND_MESSAGE, &error);
    // A fatal assertion cannot be used in a function that returns a value, so a failure is
    // recorded and the id still goes back to the test.
    EXPECT_GT(id, 0) << error;
    return id;
}

StoreJob HostBase::load(int64_t id)
{
    StoreJob j;
    EXPECT_EQ(queue_store().load_job(id, &j), 1) << "job " << id;
    return j;
}

std::vector<StoreJob> HostBase::reports()
{
    std::vector<StoreJob> all, out;
    queue_store().list_jobs(&all);
    for (StoreJob &j : all)
        if (j.kind == JOB_KIND_REPORT)
            out.push_back(j);
    return out;
}
