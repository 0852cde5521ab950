// Access-control list: the file format read and written byte for byte, the
// result codes, the lookup order and wildcards, and the live list.
#include "delivery/access_list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/module_state.h"
#include "tests/unit/delivery/delivery_support.h"

namespace {

// A test-side copy of one list entry. The expected tables build it by hand and entries_of builds
// it from a list, so both sides can go through describe and be compared as text.
struct Entry {
    std::string pattern;
    uint32_t flags;
    // Not owned by the Entry: in the tables it points to a string literal, in the result of
    // entries_of to a text kept inside that function.
    const char *comment; // nullptr: none
};

std::vector<Entry> entries_of(const AccessList &list)
{
    std::vector<Entry> out;
    static std::vector<std::string> keep; // comment texts outlive the list
    for (const ListNode *n = list.first; n; n = n->next) {
        // The list nodes carry untyped data. The cast holds because an access list stores an
        // AclEntry in each node.
        const AclEntry *e = static_cast<const AclEntry *>(n->data);
        const char *comment = nullptr;
        if (e->comment) {
            keep.emplace_back(e->comment);
            comment = keep.back().c_str();
        }
        out.push_back({e->pattern, e->flags, comment});
    }
    return out;
}

// Renders the entries as one string, so a failed comparison prints both lists in full. A null
// comment becomes none without quotes and an empty one becomes "", which keeps the two apart:
// {"c.org", 8, nullptr} gives [c.org|8|none].
std::string describe(const std::vector<Entry> &entries)
{
    std::string s;
    for (const Entry &e : entries)
        s += "[" + e.pattern + "|" + std::to_string(e.flags) + "|" +
             (e.comment ? std::string("\"") + e.comment + "\"" : "none") + "]";
    return s;
}

// Gives each test a directory of its own and one list. TearDown releases the entries with
// acl_clear, so a test need only clear the lists it declares itself.
class AccessLists : public ::testing::Test {
protected:
    void SetUp() override { dir = temp_dir(); }
    void TearDown() override
    {
        acl_clear(&list);
        std::filesystem::remove_all(dir);
    }
    std::string path(const char *name) const { return dir + "/" + name; }
    // Goes through a real file, so the bytes are parsed exactly as acl_load finds them on disk.
    // The result is acl_load's own: the number of entries, or a negative code.
    int load_text(const std::string &bytes)
    {
        write_file(path("TOLVANEE.ACL"), bytes);
        return acl_load(path("TOLVANEE.ACL").c_str(), &list);
    }
    std::string dir;
    // Zeroed, with no set-up call: acl_add and acl_load both accept a list in this state.
    AccessList list{};
};

TEST_F(AccessLists, ReadsEachLineAsTheFileGivesIt)
{
    const std::string long_pattern(520, 'a');
    struct Case {
        const char *name;
        std::string file;
        std::vector<Entry> expected;
    } cases[] = {
        {"domain forbidden", "example.com,1\r\n", {{"example.com", 1, nullptr}}},
        {"server with comment", "192.0.2.7,4,needs tls\r\n", {{"192.0.2.7", 4, "needs tls"}}},
        {"empty first field and empty lines add nothing",
         ",5\r\n\r\n\r\nok.org,2\r\n",
         {{"ok.org", 2, nullptr}}},
        {"flags not a number",
         "x.org,abc\r\ny.org,-3\r\n",
         {{"x.org", 0, nullptr}, {"y.org", 0, nullptr}}},
        {"no flags field", "z.org\r\n", {{"z.org", 0, nullptr}}},
        {"present but empty comment means none", "c.org,8,\r\n", {{"c.org", 8, nullptr}}},
        {"comment ends at its first comma", "d.org,12,one,two\r\n", {{"d.org", 12, "one"}}},
        {"unknown bits kept",
         "e.org,4294967295\r\nf.org,272\r\n",
         {{"e.org", 4294967295u, nullptr}, {"f.org", 272, nullptr}}},
        {"bare line feeds and a last line without one",
         "g.org,1\nh.org,2",
         {{"g.org", 1, nullptr}, {"h.org", 2, nullptr}}},
        // 520 characters: a piece of 511, then the rest as a line of its own.
        {"long line read in pieces",
         long_pattern + ",1\r\n",
         {{std::string(511, 'a'), 0, nullptr}, {std::string(9, 'a'), 1, nullptr}}},
    };
    // The list is not cleared between cases. Each load has to replace what the last one left, or
    // the counts would add up from case to case.
    for (const Case &c : cases) {
        int count = load_text(c.file);
        // The count is of entries stored, not of lines read: the case with an empty first field
        // has four lines and returns 1.
        EXPECT_EQ(count, static_cast<int>(c.expected.size())) << c.name;
        EXPECT_EQ(describe(entries_of(list)), describe(c.expected)) << c.name;
    }
}

TEST_F(AccessLists, WritesTheFileByteForByte)
{
    ASSERT_EQ(acl_add(&list, ACL_FORBID, "example.com", nullptr), 1);
    // The two flags are written as one decimal number, 4 + 8 = 12, in the saved file below.
    ASSERT_EQ(acl_add(&list, ACL_SSL_ALWAYS | ACL_SSL_PERMIT, "192.0.2.7", "needs tls"), 1);
    // 0x10002 is 65536 + 2 = 65538. The high bit has no named flag in these tests and must still
    // reach the file unchanged.
    ASSERT_EQ(acl_add(&list, 0x10002u, "*.legacy.net", ""), 1); // empty comment: stored as none
    ASSERT_EQ(acl_add(&list, ACL_SSL_PERMIT, "edited.org", nullptr), 1);
    // The access-control page keeps a present but empty comment: written with a
    // trailing comma.
    AclEntry *edited = static_cast<AclEntry *>(list.last->data);
    // One zeroed byte is an empty string. The field is set directly because acl_add stores an
    // empty comment as none and so cannot produce this state.
    edited->comment = static_cast<char *>(std::calloc(1, 1));

    ASSERT_EQ(acl_save(path("out.acl").c_str(), &list), 1);
    EXPECT_EQ(read_file(path("out.acl")), "example.com,1\r\n"
                                          "192.0.2.7,12,needs tls\r\n"
                                          "*.legacy.net,65538\r\n"
                                          "edited.org,8,\r\n");

    // Read back, the empty comment is gone and nothing else changed.
    AccessList again{};
    EXPECT_EQ(acl_load(path("out.acl").c_str(), &again), 4);
    EXPECT_EQ(describe(entries_of(again)), "[example.com|1|none][192.0.2.7|12|\"needs "
                                           "tls\"][*.legacy.net|65538|none][edited.org|8|none]");
    // This list is local to the test, so the fixture's TearDown does not release it.
    acl_clear(&again);
}

// The text is already in the form acl_save writes: CRLF line ends, decimal flags, and a second
// comma only where there is a comment. The last flags value, 4294967040, is above the signed
// 32-bit range, so it survives only if flags are read and written as unsigned.
TEST_F(AccessLists, CanonicalFileSurvivesLoadAndSaveUnchanged)
{
    const std::string file = "mail.example.com,6,primary\r\n*.example.com,1\r\n10.1.2.*,8,lab\r\n"
                             "host[0-9].net,4294967040\r\n";
    ASSERT_EQ(load_text(file), 4);
    ASSERT_EQ(acl_save(path("copy.acl").c_str(), &list), 1);
    EXPECT_EQ(read_file(path("copy.acl")), file);
}

// Walks through the failures and their codes: -3 for a null argument or an empty pattern, -13 for
// a file that cannot be opened for reading, -19 for one that cannot be created, and -38 for a
// failed write.
TEST_F(AccessLists, ResultCodes)
{
    // Filled first, so that the failed open further down has entries to drop.
    ASSERT_EQ(load_text("a.org,1\r\nb.org,2\r\n"), 2);
    EXPECT_EQ(acl_load(nullptr, &list), -3);
    EXPECT_EQ(acl_load(path("TOLVANEE.ACL").c_str(), nullptr), -3);
    // A file that cannot be opened leaves the list empty.
    EXPECT_EQ(acl_load(path("missing.acl").c_str(), &list), -13);
    EXPECT_EQ(list.count, 0);
    // The entries must be released as well as unlinked. A count of 0 alone would not show a leak.
    EXPECT_EQ(list_allocation_count(ALLOC_ACL_ENTRY), 0);

    EXPECT_EQ(acl_add(&list, 1, "", "c"), -3);
    EXPECT_EQ(acl_add(&list, 1, nullptr, "c"), -3);
    EXPECT_EQ(acl_add(nullptr, 1, "a.org", nullptr), -3);
    EXPECT_EQ(list.count, 0);

    ASSERT_EQ(acl_add(&list, 1, "a.org", nullptr), 1);
    EXPECT_EQ(list_allocation_count(ALLOC_ACL_ENTRY), 1);
    EXPECT_EQ(acl_save(nullptr, &list), -3);
    EXPECT_EQ(acl_save(path("x.acl").c_str(), nullptr), -3);
    EXPECT_EQ(acl_save(path("no/such/dir.acl").c_str(), &list), -19);
    // The device takes the open but no data: the write fails, and says so.
    if (std::filesystem::exists("/dev/full")) {
        EXPECT_EQ(acl_save("/dev/full", &list), -38);
    }

    // acl_free_entry releases the entry's texts and sets both pointers to null, but the entry
    // stays in the list. The acl_clear that follows meets it again and must cope with the null
    // pointers.
    AclEntry *entry = static_cast<AclEntry *>(list.first->data);
    EXPECT_EQ(acl_free_entry(entry), 1);
    EXPECT_EQ(entry->pattern, nullptr);
    EXPECT_EQ(entry->comment, nullptr);
    EXPECT_EQ(acl_clear(&list), 1);
    EXPECT_EQ(list.count, 0);
    EXPECT_NE(list.item_size, 0); // stays set up
}

TEST_F(AccessLists, FirstMatchingEntryDecides)
{
    ASSERT_EQ(load_text("mail.example.com,6\r\n*.example.com,1\r\nEXACT.org,4\r\n"
                        "10.1.2.*,8\r\nhost[0-9].net,2\r\n*.example.com,9\r\n"),
              6);
    struct Case {
        const char *text;
        int result;
        uint32_t flags;
    } cases[] = {
        {"mail.example.com", 1, 6}, // the specific entry stands first
        {"relay.example.com", 1, 1}, {"deep.sub.example.com", 1, 1},
        {"example.com", 0, 0}, // "*." needs something before the dot
        {"exact.ORG", 1, 4},         {"exact.org.evil", 0, 0},
        {"xexact.org", 0, 0},        {"10.1.2.77", 1, 8},
        {"10.1.20.7", 0, 0},         {"host7.net", 1, 2},
        {"hostx.net", 0, 0},
    };
    for (const Case &c : cases) {
        // A marker that no entry holds, so a write to the flags on a miss would show.
        uint32_t flags = 0xdeadbeef;
        EXPECT_EQ(acl_lookup(&list, c.text, &flags), c.result) << c.text;
        EXPECT_EQ(flags, c.result ? c.flags : 0xdeadbeef) << c.text; // untouched on no match
    }
    // The flags pointer is optional, and a null list counts as no match rather than as an error
    // code.
    EXPECT_EQ(acl_lookup(&list, "mail.example.com", nullptr), 1);
    EXPECT_EQ(acl_lookup(nullptr, "a", nullptr), 0);
}

// The live list belongs to the module, not to the fixture. Each load replaces it, and a load that
// fails also drops the old entries: bad.example matches after the first load and no longer after
// the second.
TEST_F(AccessLists, LiveListFollowsTheFileAndIsEmptyWithoutOne)
{
    write_file(path("TOLVANEE.ACL"), "bad.example,1\r\n");
    EXPECT_EQ(live_acl_load(path("TOLVANEE.ACL").c_str()), 1);
    uint32_t flags = 0;
    EXPECT_EQ(live_acl_lookup("BAD.example", &flags), 1);
    EXPECT_EQ(flags, ACL_FORBID);

    EXPECT_EQ(live_acl_load(path("missing.acl").c_str()), -13);
    // Set to a new marker, since the earlier successful lookup left ACL_FORBID here.
    flags = 77;
    EXPECT_EQ(live_acl_lookup("bad.example", &flags), 0);
    EXPECT_EQ(flags, 77u);
    EXPECT_EQ(live_acl_load(nullptr), -3);
}

} // namespace
