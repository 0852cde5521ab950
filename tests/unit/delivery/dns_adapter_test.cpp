/*
 * dns_adapter_test.cpp - the module's DNS adapter: loading te_addr from "exe:",
 * the two message boxes, the wrappers with entry points missing, what it hands
 * the library, the host-log routine's cut, and the real library bound through it.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/settings.h"
#include "core/host_interface.h"
#include "delivery/dns_adapter.h"
#include "delivery/job_slot.h"
#include "diag/console_history.h"
#include "platform/te_addr.h"
#include "platform/winrt.h"
#include "tests/support/scripted_host.h"

namespace {

// Drives dns_load and the wrappers around it against four directories: one without the library,
// one whose library lacks the start routine, one with the recording fake, and the one named by
// TV_BIN_DIR. Message boxes and host-log calls are captured in two global vectors that SetUp
// empties, so a test sees only its own. load_from comes before the wrappers, since what it binds
// decides how they answer.
struct Box {
    Window *owner;
    std::string text, caption;
    uint32_t flags;
};
std::vector<Box> g_boxes;

// Stands in for the user: it keeps copies of both texts for later checks and answers OK at once,
// so no test waits on a box.
int TV_CDECL record_box(Window *owner, const char *text, const char *caption, uint32_t flags)
{
    g_boxes.push_back({owner, text, caption, flags});
    return WR_ID_OK;
}

struct HostLogCall {
    int32_t code, code2;
    std::string text;
};
std::vector<HostLogCall> g_host_log;

// The text is copied into a std::string, so the checks do not depend on the caller's buffer after
// the call returns.
int TV_CDECL record_host_log(int32_t code, int32_t code2, const char *text)
{
    g_host_log.push_back({code, code2, text});
    return 1;
}

/* Must match fake_te_addr.cpp. */
struct FakeInit {
    int calls;
    DnsConsoleRoutine console;
    DnsProgressRoutine progress;
    DnsHostLogRoutine host_log;
    ResolverCallback store;
    int32_t timeout, retries;
    void *last_node;
    JobHandle last_job;
    // This is the caller's pointer, not a copy, so it can be read only while the string given to
    // dns_resolve lives; the test passes a literal.
    const char *last_domain;
};

// Opening a path that is already loaded yields the same library instance, so the symbol found here
// is the very record the adapter's calls wrote to. The result is null if the file cannot be opened
// or has no such symbol.
FakeInit *fake_record(const char *dir)
{
    std::string path = std::string(dir) + "/te_addr.so";
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); /* the adapter's handle, again */
    return handle ? (FakeInit *)dlsym(handle, "fake_init_record") : nullptr;
}

class DnsAdapter : public ::testing::Test {
protected:
    void SetUp() override
    {
        scripted_host_reset();
        scripted_host().table.host_log = record_host_log;
        g_boxes.clear();
        g_host_log.clear();
        wr_set_message_box_handler(record_box);
    }
    void TearDown() override { wr_set_message_box_handler(nullptr); }

    /* load_from - dns_load with "exe:" pointing at dir. */
    int load_from(const char *dir)
    {
        pth_set_exe_directory(dir);
        return dns_load();
    }
    /* expect_unbound - every wrapper behaves as without the library. */
    void expect_unbound()
    {
        // Starts at a value that no wrapper should leave: an unbound dns_resolve must itself write
        // 0, not just return 0.
        int32_t code = 55;
        EXPECT_EQ(0, dns_resolve(nullptr, 1, "example.test", &code));
        EXPECT_EQ(0, code);
        char buffer[DNS_DESCRIPTION_SIZE];
        // Filled beforehand so that a wrapper returning the buffer untouched would show "stale"
        // instead of the empty text.
        strcpy(buffer, "stale");
        EXPECT_STREQ("", dns_describe(DNS_CODE_NXDOMAIN, buffer));
        dns_set_nameservers("127.0.0.1:25398");
        dns_resolver_info();
    }
};

TEST_F(DnsAdapter, WithoutTheLibraryOneBoxAndTemporaryFailures)
{
    EXPECT_EQ(0, load_from(DNS_EMPTY_DIR));
    ASSERT_EQ(1u, g_boxes.size());
    EXPECT_EQ(nullptr, g_boxes[0].owner);
    EXPECT_EQ("Failed loading DNS services", g_boxes[0].text);
    EXPECT_EQ("TolvaneE", g_boxes[0].caption);
    EXPECT_EQ((uint32_t)WR_MB_OK, g_boxes[0].flags);
    expect_unbound();
    // Still one box after all the wrappers ran: the failure is reported at load time and not again
    // on each call.
    EXPECT_EQ(1u, g_boxes.size());
}

TEST_F(DnsAdapter, WithoutTheStartRoutineNothingIsBound)
{
    EXPECT_EQ(0, load_from(DNS_NOINIT_DIR));
    ASSERT_EQ(1u, g_boxes.size());
    EXPECT_EQ("Failed starting DNS services", g_boxes[0].text);
    EXPECT_EQ("TolvaneE", g_boxes[0].caption);
    expect_unbound(); /* the library has _resolve_addresses, yet it is not used */
    FakeInit *record = fake_record(DNS_NOINIT_DIR);
    ASSERT_NE(nullptr, record);
    // expect_unbound called dns_resolve with job 1, so a zero here shows that the call never
    // reached the library's resolver.
    EXPECT_EQ(0u, record->last_job);
}

TEST_F(DnsAdapter, HandsOverRoutinesSettingsAndCallsThrough)
{
    // Set before the load, because dns_load passes both values to the library's start routine,
    // where the record picks them up.
    g_settings.dns_timeout = 7;
    g_settings.dns_retries = 3;
    ASSERT_EQ(1, load_from(DNS_FAKE_DIR));
    EXPECT_TRUE(g_boxes.empty());
    FakeInit *record = fake_record(DNS_FAKE_DIR);
    ASSERT_NE(nullptr, record);
    EXPECT_EQ(1, record->calls);
    EXPECT_EQ((DnsConsoleRoutine)format_message, record->console);
    EXPECT_EQ((DnsProgressRoutine)progress_printf_routine, record->progress);
    EXPECT_EQ(scripted_host().table.resolver_callback, record->store);
    EXPECT_EQ(7, record->timeout);
    EXPECT_EQ(3, record->retries);

    ListNode node{};
    int32_t code = 0;
    EXPECT_EQ(3, dns_resolve(&node, 42, "example.test", &code));
    EXPECT_EQ(77, code);
    EXPECT_EQ((void *)&node, record->last_node);
    EXPECT_EQ(42u, record->last_job);
    EXPECT_STREQ("example.test", record->last_domain);
    char buffer[DNS_DESCRIPTION_SIZE];
    EXPECT_STREQ("fake text 3", dns_describe(3, buffer));
    dns_set_nameservers("127.0.0.1:25398"); /* absent entry points: silent */
    dns_resolver_info();
    // The settings are global, so this test's 7 and 3 are replaced before other tests run.
    g_settings.dns_timeout = 20;
    g_settings.dns_retries = 4;
}

TEST_F(DnsAdapter, HostLogTextIsCutTo128Characters)
{
    ASSERT_EQ(1, load_from(DNS_FAKE_DIR));
    DnsHostLogRoutine host_log = fake_record(DNS_FAKE_DIR)->host_log;
    ASSERT_NE(nullptr, host_log);
    // 200 characters fit the 1024-byte buffer but not the 128 limit; 3000 exceed both. The two
    // must arrive alike, as 128 characters, which shows that formatting is bounded before the cut
    // is made.
    const std::string long200(200, 'x'), long3000(3000, 'y');
    host_log("%s", long200.c_str());
    host_log("%s", long3000.c_str()); /* beyond the 1024-byte buffer */
    host_log("short %d", 5);
    ASSERT_EQ(3u, g_host_log.size());
    EXPECT_EQ(std::string(128, 'x'), g_host_log[0].text);
    EXPECT_EQ(std::string(128, 'y'), g_host_log[1].text);
    EXPECT_EQ("short 5", g_host_log[2].text);
    for (const HostLogCall &call : g_host_log) {
        EXPECT_EQ(22700, call.code);
        EXPECT_EQ(25, call.code2);
    }
}

TEST_F(DnsAdapter, RealLibraryStoresThroughTheHost)
{
    const char *bin = getenv("TV_BIN_DIR");
    // Without the variable the test fails rather than being skipped.
    ASSERT_NE(nullptr, bin);
    ASSERT_EQ(1, load_from(bin));
    EXPECT_TRUE(g_boxes.empty());
    char buffer[DNS_DESCRIPTION_SIZE];
    EXPECT_STREQ("domain does not exist", dns_describe(DNS_CODE_NXDOMAIN, buffer));
    dns_set_nameservers("127.0.0.1:25398"); /* never asked: literals and bad names only */

    ScriptedJob &job = scripted_add_job("a@local.test", {"b@[127.0.0.9]"}, "Subject: x\n\nx\n");
    JobInfo info{};
    ASSERT_TRUE(scripted_host().table.job_next_recipient(job.handle, 1, &info));
    int32_t code = -1;
    EXPECT_EQ(1, dns_resolve(nullptr, job.handle, "[127.0.0.9]", &code));
    EXPECT_EQ(0, code);
    // The address is in neither the return value nor the code: the library stores it through the
    // host's resolver callback, and it ends up on the job's first recipient without the brackets
    // of the literal.
    EXPECT_EQ("127.0.0.9", scripted_job(job.handle).recipients[0].servers[0]);
    // Two dots in a row leave an empty label, which a domain name cannot have, so the name is
    // refused without a query.
    EXPECT_EQ(-1, dns_resolve(nullptr, job.handle, "bad..name", &code));
    EXPECT_EQ(DNS_CODE_BAD_NAME, code);
}

} // namespace
