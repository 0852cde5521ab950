// The general log: the exact line format, the tag rules, the cut of long text,
// an unset setting and a path that cannot be opened, and the kept-open file
// opened again when its name changes, the host asks, or the file was moved.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <regex>
#include <string>

#include "diag/general_log.h"
#include "platform/winrt.h"
#include "tests/support/scripted_host.h"
#include "tests/unit/diag/diag_support.h"

namespace {

// Resets the scripted host before each test. base() asks the host for its directory at each call,
// and relative log names are looked for under it.
class GeneralLog : public ::testing::Test {
protected:
    void SetUp() override { scripted_host_reset(); }
    std::string base() const { return scripted_host().base_dir; }
};

// date_stamp - the local date and time as the log prints them.
std::string date_stamp(std::time_t when)
{
    // localtime_r fills the caller's own struct. tm_year counts from 1900 and tm_mon from 0, hence
    // the additions below: 100 and 0 print as 200001.
    std::tm t{};
    localtime_r(&when, &t);
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d %02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

TEST_F(GeneralLog, WritesTheExactLineFormat)
{
    // The clock is read on both sides of the call, and either stamp is accepted, so a second that
    // ticks over in between does not fail the test.
    std::time_t before = std::time(nullptr);
    // Tag 255 has to appear as ff. The precision of 20 leaves example.org whole, as it has 11
    // characters.
    ASSERT_EQ(log_line("general.log", 255, 'T', "Delivered to %.20s", "example.org"), 1);
    std::time_t after = std::time(nullptr);

    std::string content = read_whole_file(base() + "/general.log");
    std::smatch m;
    ASSERT_TRUE(
        std::regex_match(content, m, std::regex("T (\\d{8} \\d{6}) ff Delivered to example.org\n")))
        << content;
    EXPECT_TRUE(m[1] == date_stamp(before) || m[1] == date_stamp(after)) << m[1];
}

TEST_F(GeneralLog, TagsAndTextsAreWrittenByTheRules)
{
    char thread_tag[16];
    // Tag -1 stands for the calling thread, so that row's expected text can be made only at run
    // time.
    std::snprintf(thread_tag, sizeof thread_tag, "%x", wr_thread_id());
    // A CR LF at the end is dropped, but inside the text each CR or LF becomes one blank, so a CR
    // before an existing blank leaves two. In the last row one byte of the buffer goes to the
    // terminating null, hence GENERAL_LOG_TEXT - 1.
    struct Case {
        const char *what;
        long tag;
        char cls;
        std::string text;
        std::string expected_tail; // after "C yyyymmdd hhmmss "
    } cases[] = {
        {"status window tag", 0, 'G', "Pause", "0 Pause"},
        {"hexadecimal without leading zeros", 0x1a2b, 'W', "retry", "1a2b retry"},
        {"a 32-bit serial", 0xfedcba98L, 'E', "failed", "fedcba98 failed"},
        {"tag -1 is the thread", -1, 'T', "mine", std::string(thread_tag) + " mine"},
        {"CR LF at the end gives one line end", 7, 'T', "line\r\n", "7 line"},
        {"a line break inside stays on the line", 7, 'E', "Mail to domain 'a\nb.test'\r forbidden",
         "7 Mail to domain 'a b.test'  forbidden"},
        {"text cut at the buffer", 1, 'T', std::string(2000, 'x'),
         "1 " + std::string(GENERAL_LOG_TEXT - 1, 'x')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = base() + "/tags.log";
        // log_line appends, so the previous row's line has to go before the content is compared as
        // a whole.
        std::remove(path.c_str());
        ASSERT_EQ(log_line("tags.log", c.tag, c.cls, "%s", c.text.c_str()), 1);
        std::string content = read_whole_file(path);
        // The class letter, a blank, the 15-character stamp and another blank take 18 characters,
        // so the tag starts at index 18. Stopping here on a shorter file keeps substr from
        // throwing.
        ASSERT_GE(content.size(), 19u);
        EXPECT_EQ(content[0], c.cls);
        EXPECT_EQ(content.substr(18), c.expected_tail + "\n");
    }
}

TEST_F(GeneralLog, AppendsLineAfterLine)
{
    ASSERT_EQ(log_line("append.log", 1, 'T', "one"), 1);
    ASSERT_EQ(log_line("append.log", 2, 'T', "two"), 1);
    std::string content = read_whole_file(base() + "/append.log");
    EXPECT_TRUE(
        std::regex_match(content, std::regex("T \\d{8} \\d{6} 1 one\nT \\d{8} \\d{6} 2 two\n")))
        << content;
    struct stat st;
    ASSERT_EQ(stat((base() + "/append.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a new log is the owner's alone";
}

TEST_F(GeneralLog, UnsetOrUnopenableFileDropsTheLine)
{
    // A null file name stands for an unset setting and gives 0.
    EXPECT_EQ(log_line(nullptr, 1, 'T', "nothing"), 0);

    // The directory is missing and log_line does not create it, so the line is lost and the result
    // is 0.
    EXPECT_EQ(log_line("later/x.log", 1, 'T', "dropped"), 0);
    EXPECT_FALSE(file_exists(base() + "/later/x.log"));
    ASSERT_EQ(mkdir((base() + "/later").c_str(), 0700), 0);
    // The same name works once the directory exists, so an earlier failure is not remembered. The
    // dropped line is not written later either.
    EXPECT_EQ(log_line("later/x.log", 2, 'T', "kept"), 1);
    std::string content = read_whole_file(base() + "/later/x.log");
    EXPECT_NE(content.find(" 2 kept\n"), std::string::npos);
    EXPECT_EQ(content.find("dropped"), std::string::npos);
}

TEST_F(GeneralLog, KeptFileFollowsItsName)
{
    std::string log = base() + "/kept.log", moved = base() + "/kept.log.1";
    ASSERT_EQ(log_line("kept.log", 1, 'T', "first"), 1);
    ASSERT_EQ(log_line("other.log", 2, 'T', "a dated name changed"), 1);
    ASSERT_EQ(log_line("kept.log", 3, 'T', "back"), 1);
    EXPECT_NE(read_whole_file(base() + "/other.log").find(" 2 a dated name changed\n"),
              std::string::npos);

    /* logrotate moves the file: the next line starts a new one */
    ASSERT_EQ(std::rename(log.c_str(), moved.c_str()), 0);
    ASSERT_EQ(log_line("kept.log", 4, 'T', "after the move"), 1);
    EXPECT_TRUE(std::regex_match(read_whole_file(moved),
                                 std::regex("T \\d{8} \\d{6} 1 first\nT \\d{8} \\d{6} 3 back\n")));
    EXPECT_TRUE(
        std::regex_match(read_whole_file(log), std::regex("T \\d{8} \\d{6} 4 after the move\n")));

    /* a file put in its place is appended to, not replaced */
    ASSERT_EQ(std::remove(log.c_str()), 0);
    write_whole_file(log, "kept by hand\n");
    ASSERT_EQ(log_line("kept.log", 5, 'T', "appended"), 1);
    EXPECT_TRUE(std::regex_match(read_whole_file(log),
                                 std::regex("kept by hand\nT \\d{8} \\d{6} 5 appended\n")));
}

} // namespace
