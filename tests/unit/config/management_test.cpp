// The management variables: the registration record, names and their lookup,
// sizes and forms, the minimums, text and file variables, "Config.acl" in both
// directions, and the command "Config.Save".
#include <cstring>
#include <string>

#include "config/management.h"
#include "config/settings.h"
#include "core/host_interface.h"
#include "delivery/access_list.h"
#include "tests/support/scripted_host.h"
#include "tests/support/scripted_session.h"
#include "tests/unit/config/config_support.h"
#include "tests/unit/diag/diag_support.h"

namespace {

// The host's registry as the module sees it: what it registered and relayed.
ManagementRegistration g_registered;
// What the fake registry answers, which the module keeps as its registration handle; 0 stands for
// a refusal. SetUp does not reset it, so a test that changes it has to put 5 back.
intptr_t g_register_answer = 5;
std::vector<std::pair<intptr_t, intptr_t>> g_relayed; // (handle, value)

// Keeps its own copy of the record, so the test can inspect it without relying on the caller's
// storage after the call.
intptr_t TV_STDCALL fake_register(const ManagementRegistration *record)
{
    std::memcpy(&g_registered, record, sizeof g_registered);
    return g_register_answer;
}

// Doubling the value makes a relayed answer recognisable, as 21 comes back as 42. The -1 exposes a
// relay that passes something other than 1 as its second argument.
intptr_t TV_STDCALL fake_relay(intptr_t handle, int32_t one, intptr_t value)
{
    g_relayed.emplace_back(handle, value);
    return one == 1 ? value * 2 : -1;
}

class Management : public ConfigTest {
protected:
    void SetUp() override
    {
        // The base set-up comes first because it resets the scripted host, whose table is changed
        // below.
        ConfigTest::SetUp();
        std::memset(&registry_, 0, sizeof registry_);
        registry_.mgmt_register = fake_register;
        registry_.mgmt_relay = fake_relay;
        // The table holds a pointer into this fixture, so it is valid only while the current test
        // runs.
        scripted_host().table.management_registry = &registry_;
        g_relayed.clear();
        // The live list is shared by the process and would otherwise carry rules over from an
        // earlier test.
        live_acl_load(in_base("none.acl").c_str()); // an empty live list
    }

    int32_t get(const char *name, void *data, uint32_t size, uint32_t form = MGMT_FORM_NATIVE)
    {
        // The leading arguments and the one after the name are the same in all these tests; name,
        // buffer, size and form are what vary.
        return mv_get(1, 0, 0, name, 0, data, size, form);
    }
    int32_t set(const char *name, const void *data, uint32_t size, uint32_t form = MGMT_FORM_NATIVE)
    {
        return mv_set(1, 0, 0, name, 0, data, size, form);
    }
    // Passes the address of its own parameter, which is good only during the call, so mv_set has
    // to copy the number.
    int32_t set_int(const char *name, int32_t value) { return set(name, &value, sizeof value); }
    int32_t set_text(const char *name, const char *text)
    {
        // In text form the size may be 0, since the terminator gives the length.
        return set(name, text, 0, MGMT_FORM_TEXT);
    }
    int32_t get_int(const char *name, int32_t *value) { return get(name, value, sizeof *value); }
    int32_t read_int(const char *name)
    {
        // A filler that no test expects, so a get that reports success without writing the value
        // is caught.
        int32_t value = 0x5a5a5a5a;
        EXPECT_EQ(get_int(name, &value), MV_DONE) << name;
        return value;
    }

    ManagementInterface registry_;
};

// zero_bytes - every byte of a field is zero.
bool zero_bytes(const void *p, size_t n)
{
    const unsigned char *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i])
            return false;
    return true;
}

TEST_F(Management, RegistersItsRecordWithTheRegistry)
{
    // Filled with non-zero bytes, so the checks below fail if the record never reaches the
    // registry, instead of reading leftovers.
    std::memset(&g_registered, 0xee, sizeof g_registered);
    g_register_answer = 5;
    EXPECT_EQ(register_management(), 1);
    EXPECT_EQ(g_registration_handle, 5);

    const ManagementRegistration &r = g_registered;
    EXPECT_EQ(r.version, 0x00080005u);
    EXPECT_EQ(r.record_size, sizeof(ManagementRegistration));
    EXPECT_EQ(r.flags, 128u);
    EXPECT_STREQ(r.short_name, "TOLVANEE");
    // The name takes 8 bytes; everything from byte 8 to the end of the field must be zero, not
    // just the terminator.
    EXPECT_TRUE(zero_bytes(r.short_name + 8, sizeof r.short_name - 8));
    EXPECT_STREQ(r.long_name, "TOLVANEE");
    EXPECT_TRUE(zero_bytes(r.long_name + 8, sizeof r.long_name - 8));
    EXPECT_TRUE(zero_bytes(r.reserved298, sizeof r.reserved298));
    EXPECT_TRUE(zero_bytes(r.unused330, sizeof r.unused330));
    EXPECT_EQ(r.unused358, nullptr);
    EXPECT_TRUE(zero_bytes(r.reserved366, sizeof r.reserved366));
    EXPECT_EQ(r.relay, &mv_relay);
    EXPECT_EQ(r.accept, &mv_accept);
    EXPECT_EQ(r.get, &mv_get);
    EXPECT_EQ(r.describe, &mv_describe);
    EXPECT_EQ(r.set, &mv_set);
    EXPECT_EQ(r.command, &mv_command);

    // The relay passes its third argument with the handle; accept says yes.
    EXPECT_EQ(mv_relay(0, 0, 21, 0), 42);
    // An assertion that stops the test, because the next line indexes the vector. The pair shows
    // that the relay used the handle 5 stored at registration.
    ASSERT_EQ(g_relayed.size(), 1u);
    EXPECT_EQ(g_relayed[0], std::make_pair(intptr_t{5}, intptr_t{21}));
    EXPECT_EQ(mv_accept(0, 0, 0), 1);

    // A zero handle from the registry makes register_management report failure.
    g_register_answer = 0;
    EXPECT_EQ(register_management(), 0);
    g_register_answer = 5;
}

TEST_F(Management, NamesAreLookedUpWithoutRegardToCase)
{
    // The table ends at the null entry, and a miss gives that entry's index. With two names this
    // is 2, for an unknown name and a null one alike.
    const char *const table[] = {"ALPHA", "Beta", nullptr};
    EXPECT_EQ(find_name(table, "alpha"), 0);
    EXPECT_EQ(find_name(table, "BETA"), 1);
    EXPECT_EQ(find_name(table, "gamma"), 2);
    EXPECT_EQ(find_name(table, nullptr), 2);

    for (const char *name : {"Config.maxthreads", "CONFIG.MAXTHREADS", "config.MaxThreads"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(set_int(name, 6), MV_DONE);
        EXPECT_EQ(g_settings.max_threads.load(), 6);
        EXPECT_EQ(read_int(name), 6);
        // Puts another value back, so the next spelling must really store 6 and cannot pass on
        // what the last one left.
        set_int(name, 10);
    }

    int32_t value = 0;
    char record[MV_DESCRIPTION_SIZE];
    // Near misses: no prefix, the prefix alone, unknown names after it, a missing dot, a name one
    // letter short and a cut prefix. They show that the whole name has to match, not a part of it.
    for (const char *name : {"maxthreads", "Config.", "Config.switch", "Config.SERVER_PORT",
                             "Config.myname", "Configmaxthreads", "Config.maxthread", "Conf"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(get_int(name, &value), MV_NO_SUCH_VARIABLE);
        EXPECT_EQ(set_int(name, 1), MV_NO_SUCH_VARIABLE);
        // Filled with a pattern to show that describing clears the whole record even though it
        // finds nothing.
        std::memset(record, 0x77, sizeof record);
        EXPECT_EQ(mv_describe(1, 0, 0, name, 0, record), MV_NO_SUCH_VARIABLE);
        EXPECT_TRUE(zero_bytes(record, sizeof record));
    }
    // A name that get and set both know is still refused here, so a caller cannot use describe to
    // test whether a variable exists.
    EXPECT_EQ(mv_describe(1, 0, 0, "Config.poll", 0, record), MV_NO_SUCH_VARIABLE);
    EXPECT_EQ(get_int(nullptr, &value), MV_NO_SUCH_VARIABLE);
}

TEST_F(Management, IntegerSizesFormsAndMinimums)
{
    int32_t value = 0;
    int64_t wide = 3;
    uint16_t narrow = 0;
    // Two bytes cannot take the 32-bit value, which get reports as a small buffer. In native form
    // set refuses both 8 and 0 bytes, with a different code.
    EXPECT_EQ(get("Config.maxthreads", &narrow, sizeof narrow), MV_BUFFER_TOO_SMALL);
    EXPECT_EQ(set("Config.maxthreads", &wide, sizeof wide), MV_BAD_SIZE);
    EXPECT_EQ(set("Config.maxthreads", &value, 0), MV_BAD_SIZE);
    // Sizes are judged as signed numbers: 0x80000004 is -2147483644, so it is a bad size and not a
    // very large buffer.
    EXPECT_EQ(get("Config.maxthreads", &value, 0x80000004u), MV_BAD_SIZE); // negative size
    EXPECT_EQ(set_text("Config.maxthreads", "7"), MV_DONE);                // text form, size 0
    EXPECT_EQ(g_settings.max_threads.load(), 7);

    // as_text chooses whether the text or the native column is written; the other is a
    // placeholder. The value is always read back in native form, so read_back shows what was
    // stored after any minimum or narrowing.
    struct Case {
        const char *name;
        bool as_text;
        int32_t native;
        const char *text;
        int32_t read_back;
    } cases[] = {
        {"Config.poll", true, 0, "3", 5},
        {"Config.poll", true, 0, "-1", -1}, // 4294967295 is not below 5 unsigned
        {"Config.poll", false, 4, nullptr, 5},
        {"Config.poll", false, 120, nullptr, 120},
        {"Config.poll", true, 0, "none", 5},
        {"Config.maxthreads", false, 0, nullptr, 1},
        {"Config.maxthreads", false, -3, nullptr, 1},
        {"Config.maxthreads", true, 0, "12 threads", 12},
        {"Config.esmtp", false, 257, nullptr, 1},
        {"Config.log_verbose", false, 255, nullptr, -1},
        {"Config.returnlines", false, 40, nullptr, 40},
        {"Config.dns_timeout", true, 0, "9", 9},
        {"Config.dns_retries", false, 2, nullptr, 2},
        {"Config.transcripts", false, 0, nullptr, 0},
        {"Config.sslmode", false, 1, nullptr, 1},
    };
    // Minimums apply silently: poll "3" becomes 5 with MV_DONE, and so does "none", which has no
    // digits. maxthreads compares signed, so -3 becomes 1, unlike poll's -1. 257 (0x101) reads
    // back as 1 and 255 (0xff) as -1, which is what storing in one signed byte gives. "12 threads"
    // stops at the first non-digit.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) +
                     (c.as_text ? " text " + std::string(c.text) : " native"));
        // Every row must be accepted, even where the value is adjusted, so a caller learns the
        // real value only by reading it back.
        ASSERT_EQ(c.as_text ? set_text(c.name, c.text) : set_int(c.name, c.native), MV_DONE);
        EXPECT_EQ(read_int(c.name), c.read_back);
    }
}

TEST_F(Management, NetworkSettingsGoToTheLibraryAtOnce)
{
    // The scripted network records the last value handed to the library, so this checks that the
    // setting is passed on at once and not just stored.
    ASSERT_EQ(set_int("Config.timeout", 75), MV_DONE);
    EXPECT_EQ(scripted_net().global_timeout, 75);
    EXPECT_EQ(read_int("Config.timeout"), 75);

    // Log path and log mode are separate variables of one library call, so the path is checked
    // after the mode was set, to see that it was not lost.
    ASSERT_EQ(set_text("Config.session_logging", "sessions"), MV_DONE);
    ASSERT_EQ(set_int("Config.session_logmode", 2), MV_DONE);
    EXPECT_EQ(scripted_net().log_path, "sessions");
    EXPECT_EQ(read_int("Config.session_logmode"), 2);
    // Five bytes take four characters of "sessions" and the terminator. The filler makes a missing
    // terminator visible.
    char buffer[5];
    std::memset(buffer, 'x', sizeof buffer);
    ASSERT_EQ(get("Config.session_logging", buffer, sizeof buffer), MV_DONE);
    EXPECT_STREQ(buffer, "sess"); // at most size - 1 characters
}

TEST_F(Management, TextVariables)
{
    char buffer[32];
    // Reading an unset text gives MV_DONE and leaves the buffer alone, so a caller has to
    // initialise it or it will take old contents for the value.
    std::strcpy(buffer, "untouched");
    EXPECT_EQ(get("Config.helo", buffer, sizeof buffer), MV_DONE);
    EXPECT_STREQ(buffer, "untouched"); // unset: nothing copied

    ASSERT_EQ(set_text("Config.helo", "client.example.org"), MV_DONE);
    ASSERT_EQ(get("Config.helo", buffer, sizeof buffer), MV_DONE);
    EXPECT_STREQ(buffer, "client.example.org");
    // Seven bytes hold six characters and the terminator, which cuts the name just before its
    // first dot. The cut is not reported.
    ASSERT_EQ(get("Config.helo", buffer, 7), MV_DONE);
    EXPECT_STREQ(buffer, "client");
    ASSERT_EQ(set_text("Config.helo", ""), MV_DONE);
    EXPECT_EQ(text_of(g_settings.helo), "<unset>"); // the module is MYNAME again

    // Unlike helo, these two keep an empty text as a value of its own instead of becoming unset.
    ASSERT_EQ(set_text("Config.nameservers", ""), MV_DONE);
    EXPECT_EQ(text_of(g_settings.nameservers), "");
    ASSERT_EQ(set_text("Config.host", ""), MV_DONE);
    EXPECT_EQ(text_of(g_settings.host), "");
    // In native form the size counts: 4 covers "tmp" and its terminator.
    ASSERT_EQ(set("Config.scratch", "tmp", 4), MV_DONE);
    EXPECT_EQ(text_of(g_settings.scratch), "tmp");
    // As a signed number this size is negative, so it is refused before the buffer is used.
    EXPECT_EQ(get("Config.host", buffer, 0x80000000u), MV_BAD_SIZE);
    EXPECT_EQ(set("Config.host", nullptr, 0), MV_BAD_SIZE);
}

TEST_F(Management, FileVariablesAsPaths)
{
    char buffer[64];
    EXPECT_EQ(get("Config.logfile", buffer, 0), MV_BAD_SIZE);
    // The size of 0 that text form accepts on the next line is refused in native form.
    EXPECT_EQ(set("Config.logfile", "x.log", 0, MGMT_FORM_NATIVE), MV_BAD_SIZE);
    ASSERT_EQ(set("Config.logfile", "general-log.txt", 0, MGMT_FORM_TEXT), MV_DONE);
    EXPECT_EQ(text_of(g_settings.logfile), "general-log.txt");

    // The filler shows where writing stops. A size of 10 gives 8 characters here, one fewer than
    // the other text variables would.
    std::memset(buffer, 'x', sizeof buffer);
    ASSERT_EQ(get("Config.logfile", buffer, 10), MV_DONE);
    EXPECT_STREQ(buffer, "general-"); // at most size - 2 characters
    // Index 10 is the first byte beyond the size given, so it must keep its filler.
    EXPECT_EQ(buffer[10], 'x');
    ASSERT_EQ(get("Config.logfile", buffer, sizeof buffer), MV_DONE);
    EXPECT_STREQ(buffer, "general-log.txt");

    std::strcpy(buffer, "untouched");
    ASSERT_EQ(get("Config.failfile", buffer, sizeof buffer), MV_DONE);
    EXPECT_STREQ(buffer, "untouched");
}

TEST_F(Management, FileVariablesAsFileContents)
{
    char name[TV_PATH_MAX];
    // In file form get hands out the name of a file with the contents. It reports not found both
    // when no path is set and, as below, when the path names no file.
    EXPECT_EQ(get("Config.logfile", name, sizeof name, MGMT_FORM_FILE), MV_FILE_NOT_FOUND); // unset
    std::string log = in_base("te.log");
    ASSERT_EQ(set("Config.logfile", log.c_str(), 0, MGMT_FORM_TEXT), MV_DONE);
    EXPECT_EQ(get("Config.logfile", name, sizeof name, MGMT_FORM_FILE),
              MV_FILE_NOT_FOUND); // no file

    write_whole_file(log, "line one\nline two\n");
    ASSERT_EQ(get("Config.logfile", name, sizeof name, MGMT_FORM_FILE), MV_DONE);
    // The name is that of a separate copy, so the reader gets the contents without being handed
    // the log's own path.
    EXPECT_NE(std::string(name), log);
    EXPECT_EQ(read_whole_file(name), "line one\nline two\n");

    char small[8];
    // Eight bytes cannot hold the name of the copy. This is an error here, whereas a path that is
    // too long for the buffer is simply cut in native form.
    EXPECT_EQ(get("Config.logfile", small, sizeof small, MGMT_FORM_FILE), MV_BUFFER_TOO_SMALL);

    std::string source = in_base("new-content.txt");
    write_whole_file(source, "replaced\n");
    // The text names a source file, whose contents replace those of the configured file. The
    // setting itself is not pointed at the source.
    EXPECT_EQ(set("Config.logfile", source.c_str(), TV_PATH_MAX, MGMT_FORM_FILE),
              MV_DONE_FILE_COPIED);
    EXPECT_EQ(read_whole_file(log), "replaced\n");
    EXPECT_EQ(text_of(g_settings.logfile), log); // the setting keeps its path
    // failfile has no path, so there is nowhere to copy to; in the next call the source is
    // missing. Both give the same code.
    EXPECT_EQ(set("Config.failfile", source.c_str(), TV_PATH_MAX, MGMT_FORM_FILE), MV_COPY_FAILED);
    EXPECT_EQ(set("Config.logfile", in_base("missing").c_str(), TV_PATH_MAX, MGMT_FORM_FILE),
              MV_COPY_FAILED);
}

TEST_F(Management, AccessListInBothDirections)
{
    char name[TV_PATH_MAX];
    EXPECT_EQ(get("Config.acl", name, sizeof name, MGMT_FORM_FILE), MV_FILE_NOT_FOUND);
    // A missing source is reported as not found here, while the log file variable answers
    // MV_COPY_FAILED in the same case.
    EXPECT_EQ(set("Config.acl", in_base("missing.acl").c_str(), TV_PATH_MAX, MGMT_FORM_FILE),
              MV_FILE_NOT_FOUND);

    std::string edited = in_base("edited.acl");
    write_whole_file(edited, "*.forbidden.example,1,no mail there\r\n");
    uint32_t flags = 0;
    // No rule matches before the set, so the match found afterwards must come from the new file.
    EXPECT_EQ(live_acl_lookup("mx.forbidden.example", &flags), 0);
    // One call does two things: it copies the edited file to TOLVANEE.ACL in the base directory
    // and reloads the live list from it, with no restart between.
    ASSERT_EQ(set("Config.acl", edited.c_str(), TV_PATH_MAX, MGMT_FORM_FILE), MV_DONE);
    EXPECT_EQ(read_whole_file(in_base("TOLVANEE.ACL")), read_whole_file(edited));
    EXPECT_EQ(live_acl_lookup("mx.forbidden.example", &flags), 1); // reloaded
    // The flags come from the second field of the matching line, the 1 after the pattern.
    EXPECT_EQ(flags, ACL_FORBID);

    ASSERT_EQ(get("Config.acl", name, sizeof name, MGMT_FORM_FILE), MV_DONE);
    // What is read back equals the edited file byte for byte, line ends included, so a list can be
    // fetched, edited and set again without drifting.
    EXPECT_EQ(read_whole_file(name), read_whole_file(edited));

    // A buffer that cannot hold the temporary name gets nothing written past it.
    char small[6] = "abcde";
    EXPECT_EQ(get("Config.acl", small, sizeof small, MGMT_FORM_FILE), MV_BUFFER_TOO_SMALL);
    EXPECT_STREQ(small, "abcde");
}

TEST_F(Management, CommandsSaveTheSettings)
{
    for (const char *name : {"Config.Save", "CONFIG.SAVE", "config.save"}) {
        SCOPED_TRACE(name);
        // Counted anew for each spelling, so every one of them has to cause exactly one merge into
        // the settings file.
        size_t before = scripted_host().merges.size();
        EXPECT_EQ(mv_command(1, 0, 0, name, 0, 0, 0, 0, 0, 0), MV_DONE);
        ASSERT_EQ(scripted_host().merges.size(), before + 1);
        EXPECT_EQ(scripted_host().merges.back().first, "[TolvaneE]");
    }
    // The command needs its prefix, and the name of a variable is not a command, even one that get
    // and set accept.
    for (const char *name : {"Config.Load", "Save", "Config.poll", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(mv_command(1, 0, 0, name, 0, 0, 0, 0, 0, 0), MV_NO_SUCH_COMMAND);
    }
    // A null name is answered like an unknown one, so the name is tested before it is compared.
    EXPECT_EQ(mv_command(1, 0, 0, nullptr, 0, 0, 0, 0, 0, 0), MV_NO_SUCH_COMMAND);
}

} // namespace
