/*
 * settings_test.cpp - the host's [Host] settings: durations and retry
 * schedules as written in TOLVANE.INI, the wait each attempt gets, and the
 * file read with errors that name the line and the keyword; the rows' defaults
 * and the reload of a running host's settings (without a module: what the
 * module would take is reported as waiting).
 */
#include <gtest/gtest.h>

#include <regex>

#include "system/host/cli/command_table.h"
#include "system/host/queue/retry_policy.h"
#include "system/host/run/reload.h"
#include "system/host/settings/host_setting_rows.h"
#include "system/host/settings/host_settings.h"
#include "tests/unit/host/support/host_test_base.h"

using namespace tolvane::host;

namespace {

// Checks host settings from single values up to a reload. Duration and schedule texts are parsed
// first, then whole TOLVANE.INI files are read into a HostSettings, then the table of setting rows
// is held against the defaults and the reload command's help. The last test works on state shared
// by the process: reload_remember takes a file as the baseline, and each reload_settings compares
// the file on disk with what was last accepted and replaces the live settings. The order of file
// writes and reloads in that test therefore matters, since each step builds on the one before.
TEST(HostSettingsText, DurationsAndSchedules)
{
    struct Case {
        const char *text;
        int ok;
        int64_t seconds;
    } cases[] = {{"90", 1, 90},     {"90s", 1, 90},      {"15m", 1, 900}, {"2h", 1, 7200},
                 {"5d", 1, 432000}, {" 4 H ", 1, 14400}, {"0", 1, 0},     {"x", 0, 0},
                 {"5w", 0, 0},      {"-1", 0, 0},        {"", 0, 0}};
    for (const Case &c : cases) {
        // No case expects -7, so a parse that reports success without storing a value shows up.
        int64_t s = -7;
        EXPECT_EQ(parse_duration(c.text, &s), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(s, c.seconds) << c.text;
        }
    }
    std::vector<int64_t> schedule;
    EXPECT_EQ(parse_schedule("5m,15m,1h", &schedule), 1);
    EXPECT_EQ(schedule, (std::vector<int64_t>{300, 900, 3600}));
    // An empty entry spoils the whole schedule. A wait of 0 is refused here too, although
    // parse_duration takes "0" as a valid duration.
    EXPECT_EQ(parse_schedule("5m,,1h", &schedule), 0);
    EXPECT_EQ(parse_schedule("0", &schedule), 0);

    HostSettings s;
    host_settings_defaults(&s, "/nowhere");
    s.retry_schedule = {300, 900};
    EXPECT_EQ(retry_delay(s, 1), 300);
    EXPECT_EQ(retry_delay(s, 2), 900);
    // Past the end of the schedule the last wait repeats: attempt 7 of a two-entry schedule still
    // gets 900.
    EXPECT_EQ(retry_delay(s, 7), 900);
}

class HostSettingsFile : public HostBase {};

TEST_F(HostSettingsFile, HostSettingsAreReadWithClearErrors)
{
    write("TOLVANE.INI", "[GENERAL]\nMYNAME: me.test\n[Host]\nRETRY_SCHEDULE: 1s, 2s\n"
                         "QUEUE_LIFETIME: 2h\nDELAY_WARNING: 30m\n[TolvaneE]\nPOLL: 1\n");
    HostSettings s;
    std::string error;
    ASSERT_EQ(host_read_settings(base, &s, &error), 1) << error;
    EXPECT_EQ(s.myname, "me.test");
    EXPECT_EQ(s.retry_schedule, (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(s.queue_lifetime, 7200);
    EXPECT_EQ(s.delay_warning, 1800);

    write("TOLVANE.INI", "[Host]\nQUEUE_LIFETIME: forever\n");
    EXPECT_EQ(host_read_settings(base, &s, &error), 0);
    EXPECT_NE(error.find("line 2"), std::string::npos) << error;
    // The value is a good duration, so only the unknown keyword can cause the refusal; a near miss
    // of RETRY_SCHEDULE must not be skipped silently.
    write("TOLVANE.INI", "[Host]\nRETRY: 1m\n");
    EXPECT_EQ(host_read_settings(base, &s, &error), 0);
    EXPECT_NE(error.find("RETRY"), std::string::npos) << error;
}

/* Every row's default reads, and they are the host's defaults; the help of
 * `tolvane reload` names exactly the keys a reload puts in force. */
TEST(HostSettingRows, DefaultsReadAndTheReloadHelpNamesTheLiveKeys)
{
    std::string help = tolvane::host::cli::find_command("reload")->help;
    for (const HostSettingRow &row : host_setting_rows()) {
        HostSettings scratch;
        std::string why;
        // A row without a default has nothing to read, but its key is still checked against the
        // help below.
        if (row.fallback) {
            EXPECT_TRUE(row.read(row.fallback, &scratch, &why)) << row.key << ": " << why;
        }
        // An underscore counts as a word character, so the \b marks keep a key from matching
        // inside a longer one: RETRY would not be found in RETRY_SCHEDULE.
        bool named = std::regex_search(help, std::regex(std::string("\\b") + row.key + "\\b"));
        // Fails both ways: for a live key the help leaves out, and for a key it names that a
        // reload does not put in force.
        EXPECT_EQ(named, row.reload == HostReload::Live) << row.key;
    }
    HostSettings s;
    host_settings_defaults(&s, "/nowhere");
    EXPECT_EQ(s.retry_schedule, (std::vector<int64_t>{300, 900, 1800, 3600, 7200, 14400}));
    EXPECT_EQ(std::make_pair(s.queue_lifetime, s.lease_time),
              std::make_pair(int64_t{432000}, int64_t{120}));
    EXPECT_EQ(s.submission.max_message_size, 64u * 1024 * 1024);
    EXPECT_EQ(std::make_pair(s.local_mail.hop_limit, s.module_server_port), std::make_pair(50, 25));
    EXPECT_EQ(s.local_mail.alias_file, "/etc/aliases");
    EXPECT_FALSE(s.host_id.empty());
}

class HostReload : public HostBase {
protected:
    void TearDown() override
    {
        // The live settings outlast the fixture, so they are dropped here or a later test would
        // start with them.
        put_live_host_settings(nullptr);
        HostBase::TearDown();
    }
};

TEST_F(HostReload, LiveKeysAreInForceRestartKeysNamedAndABadFileChangesNothing)
{
    write("TOLVANE.INI", "[GENERAL]\nMYNAME: me.test\n[Host]\nDEST_CONCURRENCY: 20\n"
                         "LISTEN_MAX_CONNECTIONS: 100\n[TolvaneE]\nPOLL: 30\n");
    reload_remember(base);
    // Holding the shared pointer keeps this snapshot readable after the reload puts another in its
    // place.
    std::shared_ptr<const HostSettings> before = live_host_settings();

    write("TOLVANE.INI", "[GENERAL]\nMYNAME: other.test\n[Host]\nDEST_CONCURRENCY: 3\n"
                         "LISTEN_MAX_CONNECTIONS: 7\nHOP_LIMIT: 9\n[TolvaneE]\nPOLL: 45\n");
    ReloadReport r = reload_settings();
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.applied,
              (std::vector<std::string>{"[Host] DEST_CONCURRENCY: 3", "[Host] HOP_LIMIT: 9"}));
    // An assert, because the entries are indexed right after.
    ASSERT_EQ(r.restart.size(), 3u);
    EXPECT_EQ(r.restart[0], "[GENERAL] MYNAME: other.test: needs a restart");
    EXPECT_EQ(r.restart[1], "[Host] LISTEN_MAX_CONNECTIONS: 7: needs a restart");
    // Only the start of the text is compared; what follows the reason may vary.
    EXPECT_EQ(r.restart[2].rfind("[TolvaneE] POLL: 45: the module did not take it", 0), 0u)
        << r.restart[2]; /* no module in this test */
    std::shared_ptr<const HostSettings> now = live_host_settings();
    EXPECT_EQ(now->dest_concurrency, 3);
    EXPECT_EQ(now->local_mail.hop_limit, 9);
    // Keys reported as needing a restart must keep their old values in the new snapshot as well.
    EXPECT_EQ(now->submission.max_connections, before->submission.max_connections);
    EXPECT_EQ(now->myname, before->myname);
    EXPECT_EQ(before->dest_concurrency, g_host_settings.dest_concurrency); /* snapshots stay */

    write("TOLVANE.INI", "[GENERAL]\nMYNAME: other.test\n[Host]\nDEST_CONCURRENCY: 0\n");
    r = reload_settings();
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("DEST_CONCURRENCY"), std::string::npos) << r.error;
    // The refused file also lacks HOP_LIMIT and other keys, yet nothing of it is applied: the 3
    // from the last good reload stays.
    EXPECT_EQ(live_host_settings()->dest_concurrency, 3);

    write("TOLVANE.INI", "[GENERAL]\nMYNAME: other.test\n[Host]\nLISTEN_MAX_CONNECTIONS: 7\n"
                         "HOP_LIMIT: 9\n[TolvaneE]\nPOLL: 45\n");
    r = reload_settings();
    // Only the missing DEST_CONCURRENCY differs from the last accepted file. Had the refused file
    // become the baseline, HOP_LIMIT would be listed as well.
    EXPECT_EQ(r.applied, std::vector<std::string>{"[Host] DEST_CONCURRENCY taken out"});
    // MYNAME, LISTEN_MAX_CONNECTIONS and POLL read as they did in the accepted reload, so they are
    // not named a second time.
    EXPECT_TRUE(r.restart.empty());
    EXPECT_EQ(live_host_settings()->dest_concurrency, 20);
}

} // namespace
