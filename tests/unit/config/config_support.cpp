// The fixture of the settings, writer and management tests.
#include "tests/unit/config/config_support.h"

#include "config/settings.h"
#include "diag/console_history.h"
#include "tests/support/scripted_host.h"
#include "tests/support/scripted_session.h"
#include "tests/unit/diag/diag_support.h"

// Gives each test a fresh scripted host, scripted network, settings and console history, and
// afterwards clears the settings and history before g_net goes back to the real library.
void ConfigTest::SetUp()
{
    ensure_module_locks();
    scripted_host_reset();
    scripted_net_install();
    reset_settings();
    console_reset();
}

void ConfigTest::TearDown()
{
    reset_settings();
    console_reset();
    scripted_net_restore();
}

std::string ConfigTest::in_base(const std::string &name) const
{
    return scripted_host().base_dir + "/" + name;
}

void ConfigTest::write_ini(const std::string &content) const
{
    write_whole_file(in_base("TOLVANE.INI"), content);
}

std::string text_of(const TextSetting &setting)
{
    // Null stands for unset, which the tests must be able to tell from a setting that holds an
    // empty text.
    const char *text = setting_text(setting);
    return text ? text : "<unset>";
}
