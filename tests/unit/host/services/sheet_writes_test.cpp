/*
 * sheet_writes_test.cpp - the configuration sheet's connection passes on only
 * the writes that change what it read: a number or text written back as read
 * leaves a change made elsewhere meanwhile in place; an access list written
 * back with the entries it was read with leaves TOLVANEE.ACL byte for byte,
 * and a changed one keeps the tails of comments that the reading cut. Other
 * connections, and the sheet's outside a scope, pass everything.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "system/host/services/registry.h"
#include "system/host/services/sheet_writes.h"
#include "tests/support/process_helpers.h"

using namespace tolvane::host;

namespace {

/* A module of a few variables: numbers, texts, and the access list as a file. */
std::map<std::string, int32_t> g_numbers;
std::map<std::string, std::string> g_texts;
std::string g_acl_path, g_copy_path;
int g_sets = 0;

int32_t TV_STDCALL fake_get(intptr_t, uint32_t, uint32_t, const char *name, int32_t, void *data,
                            uint32_t size_low, uint32_t size_high)
{
    if (strcmp(name, "Config.acl") == 0) {
        tvtest::write_file(g_copy_path, tvtest::read_file(g_acl_path));
        snprintf(static_cast<char *>(data), size_low, "%s", g_copy_path.c_str());
        return MV_DONE_FILE_COPIED;
    }
    if (size_high == MGMT_FORM_NATIVE && size_low == 4 && g_numbers.count(name)) {
        std::memcpy(data, &g_numbers[name], 4);
        return MV_DONE;
    }
    snprintf(static_cast<char *>(data), size_low, "%s", g_texts[name].c_str());
    return MV_DONE;
}

int32_t TV_STDCALL fake_set(intptr_t, uint32_t, uint32_t, const char *name, int32_t,
                            const void *data, uint32_t size_low, uint32_t size_high)
{
    g_sets++;
    if (strcmp(name, "Config.acl") == 0)
        tvtest::write_file(g_acl_path, tvtest::read_file(static_cast<const char *>(data)));
    else if (size_high == MGMT_FORM_NATIVE && size_low == 4)
        std::memcpy(&g_numbers[name], data, 4);
    else if (g_numbers.count(name))
        g_numbers[name] = atoi(static_cast<const char *>(data));
    else
        g_texts[name] = static_cast<const char *>(data);
    return MV_DONE;
}

class SheetWrites : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        registry_reset();
        dir = tvtest::make_temp_dir("/tmp/tv-sheet-writes-");
        ASSERT_FALSE(dir.empty());
        g_acl_path = dir + "/TOLVANEE.ACL";
        g_copy_path = dir + "/copy.acl";
        g_numbers = {{"Config.maxthreads", 20}, {"Config.poll", 30}};
        g_texts = {{"Config.helo", "mail.example.org"}};
        g_sets = 0;
        ManagementRegistration r;
        memset(&r, 0, sizeof r);
        r.record_size = sizeof r;
        strcpy(r.short_name, "TOLVANEE");
        strcpy(r.long_name, "TOLVANEE");
        r.get = fake_get;
        r.set = fake_set;
        ASSERT_GE(g_management.mgmt_register(&r), 1);
    }
    void TearDown() override
    {
        registry_reset();
        tvtest::remove_tree(dir);
    }
    static ManagementConnection connect()
    {
        ManagementConnection c{};
        EXPECT_EQ(g_management.mgmt_connect("TOLVANEE", "TOLVANEE", &c, 0, 0), 1);
        return c;
    }
    static void set_text(ManagementConnection c, const char *name, const char *text)
    {
        g_management.mgmt_set_text(c, name, 0, text, 0, MGMT_FORM_TEXT);
    }
    /* read_acl / write_acl - the access list through c as the sheet's page does. */
    static std::string read_acl(ManagementConnection c)
    {
        char path[260] = "";
        g_management.mgmt_get_text(c, "Config.acl", 0, path, sizeof path, MGMT_FORM_FILE);
        return path;
    }
    void write_acl(ManagementConnection c, const std::string &text)
    {
        std::string path = dir + "/sheet.acl";
        tvtest::write_file(path, text);
        g_management.mgmt_set_text(c, "Config.acl", 0, path.c_str(), 260, MGMT_FORM_FILE);
    }
};

TEST_F(SheetWrites, ValuesWrittenBackAsReadLeaveChangesMadeElsewhere)
{
    ManagementConnection sheet{};
    {
        SheetWritesScope scope;
        sheet = connect();
        ManagementConnection other = connect(); // `tolvane config set` while the sheet is open
        EXPECT_EQ(g_management.mgmt_get_int(sheet, "Config.maxthreads", 0), 20);
        EXPECT_EQ(g_management.mgmt_get_int(sheet, "Config.poll", 0), 30);
        char helo[511] = "";
        g_management.mgmt_get_text(sheet, "Config.helo", 0, helo, sizeof helo, MGMT_FORM_NATIVE);
        g_management.mgmt_set_int(other, "Config.maxthreads", 0, 7);
        set_text(other, "Config.helo", "elsewhere.example.org");

        set_text(sheet, "Config.poll", "2");                          // typed by the person: passes
        set_text(sheet, "Config.helo", helo);                         // as read: does not
        g_management.mgmt_set_int(sheet, "Config.maxthreads", 0, 20); // as read: does not
        EXPECT_EQ(g_numbers["Config.poll"], 2);
        EXPECT_EQ(g_numbers["Config.maxthreads"], 7);
        EXPECT_EQ(g_texts["Config.helo"], "elsewhere.example.org");
        set_text(sheet, "Config.maxthreads", "21"); // a change, as text
        EXPECT_EQ(g_numbers["Config.maxthreads"], 21);
        set_text(other, "Config.poll", "30"); // another client's writes always pass
        EXPECT_EQ(g_numbers["Config.poll"], 30);
    }
    g_management.mgmt_set_int(sheet, "Config.maxthreads", 0, 20);
    EXPECT_EQ(g_numbers["Config.maxthreads"], 20) << "outside the scope everything passes";
}

TEST_F(SheetWrites, AnAccessListWrittenBackKeepsWhatItsReadingCouldNotHold)
{
    const std::string file = "b.example,2,keep this, and this too\r\n"
                             "a.example,9,\r\n"
                             "c.example , 4 ,  spaced\n";
    tvtest::write_file(g_acl_path, file);
    SheetWritesScope scope;
    ManagementConnection sheet = connect();
    read_acl(sheet);
    // the page saves its list as the module writes it: the comment cut, no blanks
    write_acl(sheet, "b.example,2,keep this\r\na.example,9,\r\nc.example,4,spaced\r\n");
    EXPECT_EQ(tvtest::read_file(g_acl_path), file) << "nothing changed: the file stays as it is";
    EXPECT_EQ(g_sets, 0);

    write_acl(sheet, "b.example,10,keep this\r\nnew.example,8\r\n");
    EXPECT_EQ(tvtest::read_file(g_acl_path),
              "b.example,10,keep this, and this too\r\nnew.example,8\r\n")
        << "a changed list: the entry still there keeps its whole comment";
}

} // namespace
