/*
 * host_test_base.cpp - the fixture of host_test_base.h.
 */
#include "host_test_base.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

void HostBase::SetUp()
{
    char pattern[] = "/tmp/tv-host-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base = pattern;
    host_settings_defaults(&g_settings, base);
    g_settings.myname = "mail.tolvane.test";
    std::string error;
    ASSERT_EQ(store_open(base, &error), 1) << error;
    g_stopping.store(false);
}

void HostBase::TearDown()
{
    store_close();
    std::string cmd = "rm -rf '" + base + "'";
    (void)system(cmd.c_str());
}

void HostBase::write(const std::string &name, const std::string &content)
{
    std::ofstream(base + "/" + name, std::ios::binary) << content;
}

std::string HostBase::slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
