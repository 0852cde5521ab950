/*
 * parsing_test.cpp - the host's RFC 5322 address parsing (bare address,
 * display name, address lists with groups, limits), its dates in local time
 * with the zone offset, and the durations of its settings.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "system/host/services/address.h"
#include "system/host/services/dates.h"

using namespace tolvane::host;

namespace {

/* rfc5322_shaped - "Ddd, D Mmm YYYY HH:MM:SS +ZZZZ" */
bool rfc5322_shaped(const std::string &t)
{
    static const char *const days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    bool day = false;
    for (const char *d : days)
        day = day || t.rfind(std::string(d) + ", ", 0) == 0;
    int mday = 0, year = 0, h = 0, m = 0, sec = 0, zone = 0;
    char month[4] = "", sign = 0;
    // Starts after the five characters of "Tue, ". All eight conversions must succeed; the sign is
    // read apart from the digits, so "+0530" gives '+' and 530.
    int n = sscanf(t.c_str() + 5, "%d %3s %d %d:%d:%d %c%d", &mday, month, &year, &h, &m, &sec,
                   &sign, &zone);
    // The last term counts the space, the sign and four digits, 6 characters. It rejects a zone
    // such as "+530", which sscanf reads as the same number.
    return day && n == 8 && mday >= 1 && mday <= 31 && strlen(month) == 3 && year >= 2000 &&
           (sign == '+' || sign == '-') && t.size() - t.rfind(' ') == 6;
}

// The buffer holds exactly limit characters and the NUL. It is filled with 'x' so that a result
// without its terminator is not hidden by zeros already there.
std::string parse(const std::string &text, int limit = 255)
{
    std::vector<char> out((size_t)limit + 1, 'x');
    host_parse_address(out.data(), text.c_str(), limit);
    return out.data();
}

std::string full_name(const std::string &text, int limit = 255)
{
    std::vector<char> out((size_t)limit + 1, 'x');
    host_parse_full_name(out.data(), text.c_str(), limit);
    return out.data();
}

TEST(HostAddress, BareAddressOfEveryForm)
{
    struct Case {
        const char *text, *bare;
    } cases[] = {
        {"user@example.test", "user@example.test"},
        {"John Doe <jd@example.test>", "jd@example.test"},
        {"\"Doe, John\" <jd@example.test>", "jd@example.test"},
        {"\"<fake@x.test>\" <real@x.test>", "real@x.test"},
        {"Name (with <angle> in it) <real@x.test>", "real@x.test"},
        {"jd@example.test (John Doe)", "jd@example.test"},
        {"(note) jd @ example.test (more (nested) note)", "jd@example.test"},
        {"<@relay.test,@r2.test:jd@example.test>", "jd@example.test"},
        {"\"john doe\"@example.test", "\"john doe\"@example.test"},
        {"\"a\\\"b\"@x.test", "\"a\\\"b\"@x.test"},
        {"Name <jd@[127.0.0.2]>", "jd@[127.0.0.2]"},
        {"Team: a@t.test, b@t.test;", "a@t.test"},
        {"first@x.test, second@y.test", "first@x.test"},
        {"<>", "<>"},
        {"bare", "bare"},
        {"two words@x.test", ""},
        {"a . b @ c . test", "a.b@c.test"},
        {"", ""},
        {"   ", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parse(c.text), c.bare) << c.text;
}

TEST(HostAddress, LimitsAreNeverPassed)
{
    // 250 letters and the five characters of "@b.cd" make 255, the limit exactly.
    std::string local(250, 'a');
    std::string fits = local + "@b.cd"; /* 255 characters */
    EXPECT_EQ(parse(fits), fits);
    /* one more does not fit: nothing rather than another mailbox */
    std::vector<char> out(256, 'x');
    EXPECT_EQ(host_parse_address(out.data(), (fits + "e").c_str(), 255), 0);
    EXPECT_STREQ(out.data(), "");
    /* the display name is cut at its limit */
    EXPECT_EQ(full_name("John Doe <a@b.test>", 4), "John");
    /* an address item longer than next_address's buffer is cut there */
    std::string huge = std::string(3000, 'q') + "@x.test";
    // The 16 spare bytes hold 'x', so a terminator written too late shows as a longer strlen
    // below.
    std::vector<char> item(HOST_ADDRESS_TEXT_SIZE + 16, 'x');
    host_next_address(item.data(), huge.c_str(), 0);
    // The size includes the NUL, which leaves one character less for the text.
    EXPECT_EQ(strlen(item.data()), (size_t)HOST_ADDRESS_TEXT_SIZE - 1);
}

TEST(HostAddress, FullNames)
{
    struct Case {
        const char *text, *name;
    } cases[] = {
        {"John Doe <jd@x.test>", "John Doe"},
        {"\"Doe, John\" <jd@x.test>", "Doe, John"},
        {"  \"Q \\\"T\\\"\"   (c) <a@b.test>", "Q \"T\""},
        {"jd@x.test (John Doe)", "John Doe"},
        {"jd@x.test", ""},
        {"<jd@x.test>", ""},
    };
    // A name loses its quotes and backslashes (\"T\" becomes "T"), whereas the bare address above
    // keeps those of a quoted local part. Without a display name, the comment after the address
    // serves as the name.
    for (const Case &c : cases)
        EXPECT_EQ(full_name(c.text), c.name) << c.text;
}

TEST(HostAddress, ListsSplitOutsideQuotesCommentsAndGroups)
{
    // Commas inside quotes or comments do not split. A group gives its members without its name,
    // so "Team:" adds two items and the empty undisclosed-recipients group none. Items stay as
    // written, with their names, comments and brackets.
    std::vector<std::string> items =
        split_addresses("\"Doe, John\" <jd@x.test>, plain@y.test (Comment, with comma),"
                        " Team: a@t.test, b@t.test;, undisclosed-recipients:;, <last@z.test>");
    std::vector<std::string> expected = {"\"Doe, John\" <jd@x.test>",
                                         "plain@y.test (Comment, with comma)", "a@t.test",
                                         "b@t.test", "<last@z.test>"};
    EXPECT_EQ(items, expected);
    EXPECT_TRUE(split_addresses("").empty());
    EXPECT_TRUE(split_addresses(" , ,").empty());
}

TEST(HostAddress, MailboxValidation)
{
    std::string why;
    EXPECT_EQ(valid_mailbox("a@b.test", &why), 1);
    EXPECT_EQ(valid_mailbox("a@[127.0.0.2]", &why), 1);
    // Stricter than the parser above, which passes "bare" and "<>" through: a mailbox needs a
    // local part and a domain, with no empty label and no underscore in the domain.
    for (const char *bad : {"", "<>", "nodomain", "@b.test", "a@", "a@b..test", "a b@c.test",
                            "a@b_c.test", "a@.test"})
        EXPECT_EQ(valid_mailbox(bad, &why), 0) << bad;
}

class HostDates : public ::testing::Test {
protected:
    // The TZ found at the start; an empty string makes TearDown unset the variable.
    std::string saved;
    void SetUp() override
    {
        const char *tz = getenv("TZ");
        saved = tz ? tz : "";
    }
    void TearDown() override
    {
        if (saved.empty())
            unsetenv("TZ");
        else
            setenv("TZ", saved.c_str(), 1);
        // The C library keeps its own copy of the zone, so a changed TZ has to be followed by
        // tzset(), here and in the tests.
        tzset();
    }
    std::string format(const DateTimeRecord *r)
    {
        char out[HOST_DATE_TEXT_SIZE];
        host_format_date(0, out, r);
        return out;
    }
};

TEST_F(HostDates, RecordsInLocalTimeWithTheZoneOffset)
{
    // Years count from 1900 and months from 1, so 126, 12, 22 is 22 December 2026. struct tm would
    // have 11 for the month.
    DateTimeRecord winter = {126, 12, 22, 16, 17, 14, 0, 0};
    DateTimeRecord summer = {126, 7, 1, 9, 5, 0, 0, 0};
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(format(&winter), "Tue, 22 Dec 2026 16:17:14 +0000");
    // POSIX counts offsets west of Greenwich as positive, so EST5 prints as -0500. Daylight time
    // runs from the second Sunday in March to the first in November, which gives the July record
    // -0400. The clock time stays as recorded; only the offset is worked out.
    setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    tzset();
    EXPECT_EQ(format(&winter), "Tue, 22 Dec 2026 16:17:14 -0500");
    EXPECT_EQ(format(&summer), "Wed, 1 Jul 2026 09:05:00 -0400");
    // The minus sign means east here: -5:30 prints as +0530.
    setenv("TZ", "IST-5:30", 1);
    tzset();
    EXPECT_EQ(format(&winter), "Tue, 22 Dec 2026 16:17:14 +0530");
}

TEST_F(HostDates, NowAndBadRecords)
{
    char buffer[HOST_DATE_TEXT_SIZE];
    EXPECT_EQ(host_current_date_text(buffer), buffer);
    EXPECT_TRUE(rfc5322_shaped(buffer)) << buffer;
    // A null record stands for the current time.
    EXPECT_TRUE(rfc5322_shaped(format(nullptr))) << format(nullptr);

    DateTimeRecord r;
    ASSERT_EQ(host_get_timestamp(&r), 1);
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    EXPECT_EQ(r.year, tm.tm_year);
    // tm_mon counts from 0 and the record's month from 1; the year has the same base in both.
    EXPECT_EQ(r.month, tm.tm_mon + 1);
    EXPECT_EQ(r.day, tm.tm_mday);

    DateTimeRecord bad = {126, 13, 1, 0, 0, 0, 0, 0};
    // Month 13 is refused with 0. The "junk" put in beforehand shows that the failing call itself
    // empties the buffer.
    char out[HOST_DATE_TEXT_SIZE] = "junk";
    EXPECT_EQ(host_format_date(0, out, &bad), 0);
    EXPECT_STREQ(out, "");
}

} // namespace
