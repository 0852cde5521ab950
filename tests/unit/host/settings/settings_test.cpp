/*
 * settings_test.cpp - the host's [Host] settings: durations and retry
 * schedules as written in TOLVANE.INI, the wait each attempt gets, and the
 * file read with errors that name the line and the keyword.
 */
#include <gtest/gtest.h>

#include "system/host/queue/retry_policy.h"
#include "system/host/settings/host_settings.h"
#include "tests/unit/host/support/host_test_base.h"

using namespace tolvane::host;

namespace {

// Checks how time settings are parsed from text, how a schedule turns into the wait for an
// attempt, and how a settings file is read or refused. Parsers return 1 or 0 and put the value in
// an output argument.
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
        int64_t s = -7;
        EXPECT_EQ(parse_duration(c.text, &s), c.ok) << c.text;
        // The output is compared only after a successful parse; a refused text promises nothing
        // about it.
        if (c.ok) {
            EXPECT_EQ(s, c.seconds) << c.text;
        }
    }
    std::vector<int64_t> schedule;
    EXPECT_EQ(parse_schedule("5m,15m,1h", &schedule), 1);
    EXPECT_EQ(schedule, (std::vector<int64_t>{300, 900, 3600}));
    EXPECT_EQ(parse_schedule("5m,,1h", &schedule), 0);
    // Zero is a valid duration above but is refused as a retry wait.
    EXPECT_EQ(parse_schedule("0", &schedule), 0);

    HostSettings s;
    host_settings_defaults(&s, "/nowhere");
    s.retry_schedule = {300, 900};
    EXPECT_EQ(retry_delay(s, 1), 300);
    EXPECT_EQ(retry_delay(s, 2), 900);
    // Attempts count from 1, and those past the end reuse the last wait: attempt 7 of a two-entry
    // schedule gets 900.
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
    // The space after the comma is accepted.
    EXPECT_EQ(s.retry_schedule, (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(s.queue_lifetime, 7200);
    EXPECT_EQ(s.delay_warning, 1800);

    write("TOLVANE.INI", "[Host]\nQUEUE_LIFETIME: forever\n");
    EXPECT_EQ(host_read_settings(base, &s, &error), 0);
    EXPECT_NE(error.find("line 2"), std::string::npos) << error;
    write("TOLVANE.INI", "[Host]\nRETRY: 1m\n");
    EXPECT_EQ(host_read_settings(base, &s, &error), 0);
    // An unknown keyword in [Host] is an error, not skipped.
    EXPECT_NE(error.find("RETRY"), std::string::npos) << error;
}

} // namespace
