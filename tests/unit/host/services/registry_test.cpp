/*
 * registry_test.cpp - the management registry routes every client call to
 * the registered callbacks with the registration handle, the client's
 * connection words, the name and the size with its form unchanged; result
 * codes become messages and exit statuses.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "system/host/cli/config_command.h"
#include "system/host/services/registry.h"

using namespace tolvane::host;

namespace {

// Registers stub get, set and command callbacks, calls them back through the g_management function
// table and compares what arrived with what was sent. The stubs leave their arguments in g_seen
// and a native value in g_value, both plain globals, so a check must follow its call before
// another call overwrites them. The fixture's SetUp registers first and connects second, because a
// connection needs a registered name to attach to. The threaded test avoids the shared record, and
// the result code table at the end needs no registration.
struct Seen {
    intptr_t context = 0;
    uint32_t low = 0, high = 0;
    std::string name;
    const void *data = nullptr;
    uint32_t size_low = 0, size_high = 0;
    int32_t args[6] = {};
};
Seen g_seen;
std::atomic<int> g_gets{0};
int32_t g_value = 0;
intptr_t g_handle = 0;

int32_t TV_STDCALL test_get(intptr_t context, uint32_t low, uint32_t high, const char *name,
                            int32_t, void *data, uint32_t size_low, uint32_t size_high)
{
    if (strcmp(name, "Config.threads") == 0) { /* many threads at once: touch nothing shared */
        g_gets++;
        *(int32_t *)data = 7;
        return 1;
    }
    // The name is copied into a std::string, while data keeps the bare pointer so that a test can
    // compare addresses.
    g_seen = Seen{context, low, high, name, data, size_low, size_high, {}};
    if (strcmp(name, "Config.missing") == 0)
        return MV_NO_SUCH_VARIABLE;
    // The relay echoes its last argument for a registered handle, so this form returns 1 only if
    // the nested call worked.
    if (size_high == MGMT_FORM_NATIVE) {
        *(int32_t *)data = g_value;
        /* a callback may call the registry again */
        return (int32_t)g_management.mgmt_relay(context, 1, 1);
    }
    strcpy((char *)data, size_high == MGMT_FORM_FILE ? "/tmp/file" : "text");
    return 1;
}

int32_t TV_STDCALL test_set(intptr_t context, uint32_t low, uint32_t high, const char *name,
                            int32_t, const void *data, uint32_t size_low, uint32_t size_high)
{
    g_seen = Seen{context, low, high, name, data, size_low, size_high, {}};
    // Keeps four-byte native values alone, so mgmt_get_int can read back what mgmt_set_int stored;
    // text and file sets leave g_value as it was.
    if (size_high == MGMT_FORM_NATIVE && size_low == 4)
        g_value = *(const int32_t *)data;
    // The file form gets a success code other than 1, which shows that the registry hands the
    // callback's code back as it is.
    return size_high == MGMT_FORM_FILE ? MV_DONE_FILE_COPIED : MV_DONE;
}

int32_t TV_STDCALL test_command(intptr_t context, uint32_t low, uint32_t high, const char *name,
                                int32_t a1, int32_t a2, int32_t a3, int32_t a4, int32_t a5,
                                int32_t a6)
{
    g_seen = Seen{context, low, high, name, nullptr, 0, 0, {a1, a2, a3, a4, a5, a6}};
    // The comparison ignores case, so the test's "config.save" matches.
    return strcasecmp(name, "Config.Save") == 0 ? 1 : MV_NO_SUCH_COMMAND;
}

class Registry : public ::testing::Test {
protected:
    ManagementConnection c{};
    void SetUp() override
    {
        // The registry is global state; resetting it here and in TearDown keeps registrations from
        // reaching another test.
        registry_reset();
        ManagementRegistration r;
        memset(&r, 0, sizeof r);
        r.version = 0x00080005;
        r.record_size = sizeof r;
        r.flags = 128;
        strcpy(r.short_name, "TOLVANEE");
        strcpy(r.long_name, "TOLVANEE");
        r.get = test_get;
        r.set = test_set;
        r.command = test_command;
        g_handle = g_management.mgmt_register(&r);
        // Handles start at 1, since 0 reports a refused registration.
        ASSERT_GE(g_handle, 1);
        // Registered as TOLVANEE but connected as TolvaneE: the name lookup ignores case.
        ASSERT_EQ(g_management.mgmt_connect("TolvaneE", "TolvaneE", &c, 0, 0), 1);
    }
    void TearDown() override { registry_reset(); }
};

TEST_F(Registry, RegistrationAndConnections)
{
    ManagementRegistration small;
    memset(&small, 0, sizeof small);
    small.record_size = 100;
    EXPECT_EQ(g_management.mgmt_register(&small), 0);
    EXPECT_EQ(g_management.mgmt_register(nullptr), 0);
    // The high connection word carries the handle, which ties a client to its registration.
    EXPECT_EQ(c.high, (uint32_t)g_handle);
    ManagementConnection other{};
    EXPECT_EQ(g_management.mgmt_connect("nobody", "nobody", &other, 0, 0), 0);
    EXPECT_EQ(g_management.mgmt_relay(g_handle, 1, 12345), 12345);
    // A handle that was not registered yields 0 instead of the echoed value.
    EXPECT_EQ(g_management.mgmt_relay(g_handle + 100, 1, 12345), 0);
    EXPECT_EQ(g_management.mgmt_disconnect(c), 1);
    char buffer[16];
    // The words in c are now stale: gets, commands and a second disconnect with them return 0.
    EXPECT_EQ(g_management.mgmt_get_text(c, "Config.helo", 0, buffer, sizeof buffer, 1), 0);
    EXPECT_EQ(g_management.mgmt_command(c, "Config.Save", 0, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(g_management.mgmt_disconnect(c), 0);
}

TEST_F(Registry, CallsReachTheCallbacksUnchanged)
{
    char buffer[64] = "";
    struct Case {
        uint32_t form;
        const char *text;
    } forms[] = {{MGMT_FORM_TEXT, "text"}, {MGMT_FORM_FILE, "/tmp/file"}};
    for (const Case &f : forms) {
        ASSERT_EQ(g_management.mgmt_get_text(c, "Config.helo", 0, buffer, sizeof buffer, f.form),
                  1);
        EXPECT_STREQ(buffer, f.text);
        EXPECT_EQ(g_seen.context, g_handle);
        EXPECT_EQ(g_seen.low, c.low);
        EXPECT_EQ(g_seen.high, c.high);
        EXPECT_EQ(g_seen.name, "Config.helo");
        // The same address proves that the callback writes straight into the client's buffer, with
        // no copy in between.
        EXPECT_EQ(g_seen.data, buffer);
        EXPECT_EQ(g_seen.size_low, sizeof buffer);
        EXPECT_EQ(g_seen.size_high, f.form);
    }
    EXPECT_EQ(g_management.mgmt_get_text(c, "Config.missing", 0, buffer, 4, 1),
              MV_NO_SUCH_VARIABLE);

    EXPECT_EQ(g_management.mgmt_set_int(c, "Config.poll", 0, 42), 1);
    EXPECT_EQ(g_seen.size_low, 4u);
    EXPECT_EQ(g_seen.size_high, (uint32_t)MGMT_FORM_NATIVE);
    EXPECT_EQ(g_management.mgmt_get_int(c, "Config.poll", 0), 42);
    // mgmt_get_int returns the value itself, so a missing variable reads as 0, just like a stored
    // 0.
    EXPECT_EQ(g_management.mgmt_get_int(c, "Config.missing", 0), 0);
    EXPECT_EQ(g_management.mgmt_set_text(c, "Config.acl", 0, "/tmp/acl", 9, MGMT_FORM_FILE),
              MV_DONE_FILE_COPIED);
    EXPECT_EQ(g_seen.name, "Config.acl");
    // Nine is the eight characters of /tmp/acl plus the terminating null.
    EXPECT_EQ(g_seen.size_low, 9u);

    // Six different values reveal swapped or dropped arguments: args[0] must be 1 and args[5] must
    // be 6.
    EXPECT_EQ(g_management.mgmt_command(c, "config.save", 1, 2, 3, 4, 5, 6), 1);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(g_seen.args[i], i + 1);
    EXPECT_EQ(g_management.mgmt_command(c, "Config.Load", 0, 0, 0, 0, 0, 0), MV_NO_SUCH_COMMAND);
}

TEST_F(Registry, ManyClientsAtOnce)
{
    g_gets = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([] {
            ManagementConnection mine{};
            // A thread that cannot connect leaves early, which lowers g_gets and fails the final
            // count.
            if (g_management.mgmt_connect("TOLVANEE", "TOLVANEE", &mine, 0, 0) != 1)
                return;
            for (int i = 0; i < 200; i++)
                g_management.mgmt_get_int(mine, "Config.threads", 0);
            g_management.mgmt_disconnect(mine);
        });
    }
    for (auto &t : threads)
        t.join();
    // Eight threads making 200 calls give 1600; a smaller count means that some call did not reach
    // the callback.
    EXPECT_EQ(g_gets.load(), 8 * 200);
}

TEST(RegistryResults, EveryCodeHasAMessageAndStatus)
{
    // Codes 1 and 2 exit with 0, the listed negative codes with their magnitude (-13 gives 13),
    // and 0 or the unlisted -77 with 1.
    struct Case {
        int code, status;
    } cases[] = {{1, 0},    {2, 0},    {-3, 3},   {-9, 9}, {-12, 12},
                 {-13, 13}, {-20, 20}, {-38, 38}, {0, 1},  {-77, 1}};
    for (const Case &c : cases) {
        // Starting from -1, which no case expects, exposes a call that leaves the status unset.
        int status = -1;
        const char *text = cli::config_result_message(c.code, &status);
        EXPECT_EQ(status, c.status) << c.code;
        EXPECT_TRUE(text && *text);
    }
}

} // namespace
