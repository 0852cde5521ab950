/*
 * host_test_base.cpp - the fixture of host_test_base.h.
 */
#include "host_test_base.h"

#include "tests/support/process_helpers.h"

void HostBase::SetUp()
{
    base = tvtest::make_temp_dir("/tmp/tv-host-");
    ASSERT_FALSE(base.empty());
    host_settings_defaults(&g_settings, base);
    // Set after the defaults, so that they can't replace it; the delivery report tests look for
    // this name.
    g_settings.myname = "mail.tolvane.test";
    std::string error;
    ASSERT_EQ(store_open(base, &error), 1) << error;
    // The flag is global and outlives a test, so each one starts with it cleared.
    g_stopping.store(false);
}

void HostBase::TearDown()
{
    // The store is closed before its directory is deleted.
    store_close();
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
