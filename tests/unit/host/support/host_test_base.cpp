/*
 * host_test_base.cpp - the fixture of host_test_base.h.
 */
#include "tests/unit/host/support/host_test_base.h"

#include "system/host/jobs/job_state.h"
#include "system/host/settings/host_settings.h"
#include "system/host/store/queue_store.h"
#include "tests/support/process_helpers.h"

using namespace tolvane::host;

void HostBase::SetUp()
{
    base = tvtest::make_temp_dir("/tmp/tv-host-");
    ASSERT_FALSE(base.empty());
    host_settings_defaults(&g_host_settings, base);
    g_host_settings.myname = "mail.tolvane.test";
    std::string error;
    ASSERT_EQ(open_queue_store(base, &error), 1) << error;
    g_stopping.store(false);
}

void HostBase::TearDown()
{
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
