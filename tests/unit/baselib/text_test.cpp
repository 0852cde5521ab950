// Line splitting, fields, wildcards, trimming, bounded formatting and random numbers.
#include "platform/baselib.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <unistd.h>

namespace {

// Checks the text helpers of the base library, mostly with tables of an input and the result
// expected from it. The parsing tests fill their output buffers with "junk" first, so an output
// that a refusal leaves untouched is caught. A second theme is bounds: outputs are cut to fit and
// always terminated, and a size of 0 is handled without storing a thing. The remaining tests cover
// the file check and the random generator, whose sequence depends on a shared seed.
struct ParseCase {
    const char *line;
    char separator;
    int result;
    const char *keyword;
    const char *value;
};

TEST(ParseLine, SplitsTrimsAndRefuses)
{
    // A keyword is required but a value is not: "KEY:" succeeds with an empty value, while a line
    // with only blanks before the separator is refused. Blanks inside a value survive; those at
    // its ends go.
    const ParseCase cases[] = {
        {"POLL: 60\r\n", ':', 1, "POLL", "60"},
        {"  SMTP_HOST :  mail.example.org  \n", ':', 1, "SMTP_HOST", "mail.example.org"},
        {"KEY:", ':', 1, "KEY", ""},
        {"KEY: a: b", ':', 1, "KEY", "a: b"}, // first separator splits
        {"LOGFILE:\tlogs/te %d.log\t", ':', 1, "LOGFILE", "logs/te %d.log"},
        {"no separator here", ':', 0, "", ""},
        {"   : value", ':', 0, "", ""}, // no keyword
        {"", ':', 0, "", ""},
        {"a=b", '=', 1, "a", "b"},
    };
    for (const ParseCase &c : cases) {
        char kw[32] = "junk", val[32] = "junk";
        EXPECT_EQ(parse_line(c.line, kw, sizeof kw, val, sizeof val, c.separator), c.result)
            << c.line;
        EXPECT_STREQ(kw, c.keyword) << c.line;
        EXPECT_STREQ(val, c.value) << c.line;
    }
}

TEST(ParseLine, OutputsAreBoundedBySize)
{
    char kw[5], val[4];
    // The 5-byte keyword buffer keeps four characters and the 4-byte value buffer three. Cutting
    // still counts as success, so a caller cannot tell from the result that text was lost.
    EXPECT_EQ(parse_line("KEYWORDLONG: valuelong", kw, sizeof kw, val, sizeof val, ':'), 1);
    EXPECT_STREQ(kw, "KEYW");
    EXPECT_STREQ(val, "val");
    // A size of 0 cannot even hold the terminator, so this is refused rather than cut.
    EXPECT_EQ(parse_line("K: v", kw, 0, val, sizeof val, ':'), 0);
}

// A result of 1 means that the field exists, even if it is empty; 0 means the index is negative or
// past the last field.
struct TokenCase {
    const char *text;
    int index;
    int result;
    const char *field;
};

TEST(GetToken2, FieldsByIndex)
{
    // Two commas delimit three fields, so "pat,8," has an empty field 2, while "example.org,1" has
    // no field 2 at all. An empty text still has one field, number 0.
    const TokenCase cases[] = {
        {"example.org,1", 0, 1, "example.org"},
        {"example.org,1", 1, 1, "1"},
        {"example.org,1", 2, 0, ""},
        {"10.0.0.1,4,needs tls", 2, 1, "needs tls"},
        {"pat,8,", 2, 1, ""}, // present but empty
        {",5", 0, 1, ""},     // empty first field
        {" a , b ,c\r\n", 1, 1, "b"},
        {" a , b ,c\r\n", 2, 1, "c"},
        {"", 0, 1, ""},
        {"a,b", -1, 0, ""},
    };
    for (const TokenCase &c : cases) {
        char out[32] = "junk";
        EXPECT_EQ(get_token_2(c.text, c.index, ',', out, sizeof out), c.result)
            << c.text << " #" << c.index;
        EXPECT_STREQ(out, c.field) << c.text << " #" << c.index;
    }
    char small[4];
    // Four bytes hold three characters and the terminator; a cut field still gives 1.
    EXPECT_EQ(get_token_2("abcdefgh,x", 0, ',', small, sizeof small), 1);
    EXPECT_STREQ(small, "abc");
}

struct MatchCase {
    const char *pattern;
    const char *text;
    int result;
};

TEST(Matchstr2, PatternTable)
{
    // The pattern must cover the whole text, letter case ignored. "*.example.org" needs the dot,
    // so the bare domain fails, and "[!a-m]*" rejects "Alpha" because A counts as a. In the last
    // row no b ever comes, so a matcher that retried every way of sharing the letters among the
    // stars would take exponential time.
    const MatchCase cases[] = {
        {"*.example.org", "mx.example.org", 1},
        {"*.example.org", "a.b.EXAMPLE.ORG", 1},
        {"*.example.org", "example.org", 0},
        {"*.example.org", "mx.example.org.evil", 0},
        {"Example.Org", "example.org", 1},
        {"10.0.0.?", "10.0.0.7", 1},
        {"10.0.0.?", "10.0.0.17", 0},
        {"10.0.[0-3].*", "10.0.2.9", 1},
        {"10.0.[0-3].*", "10.0.4.9", 0},
        {"[!a-m]*", "zeta", 1},
        {"[!a-m]*", "Alpha", 0},
        {"[abc]x", "Bx", 1},
        {"[A-C]x", "bx", 1},
        {"[]]", "]", 1},
        {"[a-]", "-", 1},
        {"[abc", "[abc", 1}, // unclosed set is literal
        {"*", "", 1},
        {"", "", 1},
        {"", "a", 0},
        {"a*b*c", "aXXbYYc", 1},
        {"a*b*c", "aXXbYY", 0},
        {"**a", "bba", 1},
        {"*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 0},
    };
    for (const MatchCase &c : cases)
        EXPECT_EQ(matchstr2(c.pattern, c.text), c.result) << c.pattern << " ~ " << c.text;
    EXPECT_EQ(matchstr2(nullptr, "a"), 0);
    EXPECT_EQ(matchstr2("a", nullptr), 0);
}

TEST(Trim, WhitespaceAndLineEnds)
{
    char a[] = "value \t\r\n";
    EXPECT_STREQ(trim_trailing_whitespace(a), "value");
    char b[] = "value \r\n\r\n";
    // All the trailing line ends go, but the blank before them stays; trim_trailing_whitespace
    // would take that too.
    EXPECT_STREQ(trim_newline(b), "value ");
    char c[] = "";
    EXPECT_STREQ(trim_newline(c), "");
    EXPECT_STREQ(skipws(" \t x y"), "x y");
    // Only blanks and tabs are skipped at the front; a line end stops the skipping, and null is
    // handed back as null.
    EXPECT_STREQ(skipws("\nx"), "\nx");
    EXPECT_EQ(skipws(nullptr), nullptr);
}

TEST(CheckExistence, RegularFilesOnly)
{
    char name[] = "/tmp/tv_exist_XXXXXX";
    // mkstemp creates the file, so it exists from here on. It stays empty, which shows that size
    // does not matter to the check.
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(check_existence(name), 1);
    EXPECT_EQ(check_existence("/tmp"), 0);
    unlink(name);
    EXPECT_EQ(check_existence(name), 0);
    EXPECT_EQ(check_existence(""), 0);
    EXPECT_EQ(check_existence(nullptr), 0);
}

TEST(BoundedFormat, CutsAndReports)
{
    char out[8];
    // Starts at -1 so that both possible answers, 0 and 1, have to be written by the call.
    int cut = -1;
    EXPECT_EQ(bounded_format(out, sizeof out, &cut, "%s-%d", "ab", 5), 4);
    EXPECT_STREQ(out, "ab-5");
    EXPECT_EQ(cut, 0);
    // The result is the number of characters stored, 7 here, and not the 10 that snprintf would
    // report as needed; the cut flag carries that news instead.
    EXPECT_EQ(bounded_format(out, sizeof out, &cut, "%s", "0123456789"), 7);
    EXPECT_STREQ(out, "0123456");
    EXPECT_EQ(cut, 1);
    // A single byte has room for just the terminator, so nothing of "abc" is stored and the flag
    // says cut.
    char one[1] = {'x'};
    EXPECT_EQ(bounded_format(one, 1, &cut, "abc"), 0);
    EXPECT_EQ(one[0], 0);
    EXPECT_EQ(cut, 1);
    EXPECT_EQ(bounded_format(out, 0, &cut, "abc"), 0);
    EXPECT_EQ(cut, 1);

    // The last argument limits how much of the source is read, and -1 means up to its end. The
    // smaller limit wins: 3 in the first call, the buffer's 7 in the second.
    EXPECT_EQ(bounded_copy(out, sizeof out, "0123456789", 3), 3);
    EXPECT_STREQ(out, "012");
    EXPECT_EQ(bounded_copy(out, sizeof out, "0123456789", -1), 7);
    EXPECT_STREQ(out, "0123456");
    EXPECT_EQ(bounded_copy(out, sizeof out, nullptr, 5), 0);
    EXPECT_STREQ(out, "");
}

TEST(Random, RangeAndRepeatableSeed)
{
    EXPECT_EQ(g_random(0), 0);
    EXPECT_EQ(g_random(-4), 0);
    EXPECT_EQ(g_random(1), 0);
    std::set<int> seen;
    // With 400 draws from four values, missing one of them has a chance far below one in a
    // billion, so this does not fail by luck.
    for (int i = 0; i < 400; i++) {
        int r = g_random(4);
        ASSERT_GE(r, 0);
        ASSERT_LT(r, 4);
        seen.insert(r);
    }
    EXPECT_EQ(seen.size(), 4u);
    g_srand(42);
    int first[8];
    for (int &v : first)
        v = g_random(1000000);
    // Setting the same seed again must replay the same eight numbers, so no draw may come between
    // this line and the loop.
    g_srand(42);
    for (int v : first)
        EXPECT_EQ(g_random(1000000), v);
}

} // namespace
