// The settings reader: broken and odd TOLVANE.INI files, the conversion rules
// of apply_setting, the section search and what reaches the network library.
#include <string>
#include <vector>

#include "config/settings.h"
#include "diag/console_history.h"
#include "tests/support/scripted_session.h"
#include "tests/unit/config/config_support.h"
#include "tests/unit/diag/diag_support.h"

namespace {

using Lines = std::vector<std::string>;

// Adds nothing to ConfigTest; it only gives these tests their suite name. The base fixture and its
// helpers supply the base directory, the settings file and the scripted network library.
class Settings : public ConfigTest {};

// The smallest GENERAL section that lets read_settings go on to the TolvaneE section. Without that
// header the reader stops with result 0, so cases about the second section start with this text.
const std::string kGeneral = "[GENERAL]\nMYNAME: mail.example.org\n";

// One state of TOLVANE.INI with what read_settings must return and print. When exists is false,
// content is ignored and no file is written.
struct FileCase {
    const char *what;
    bool exists;
    std::string content;
    int result;
    Lines console;
};

TEST_F(Settings, BrokenFilesGiveTheirResultAndMessages)
{
    // A [GENERAL] line of 300 characters whose second piece looks like a keyword.
    std::string wide = "NOSUCH: " + std::string(171, 'w') + "OTHER: 1";
    // "NOSUCH: " and 171 letters make 179 characters, so "OTHER: 1" starts at the 180th, where the
    // reader begins a new piece. The text is then 187 long and 113 more letters fill it to 300.
    wide += std::string(300 - wide.size(), 'w');
    // Result 0 goes with a fatal message, and the blank lines before it are part of the expected
    // output. A missing TolvaneE section is reported only once GENERAL has been found. Unknown
    // keywords warn in TolvaneE but stay silent in GENERAL, which is why HELO under GENERAL prints
    // nothing while MYNAME under TolvaneE does. SWITCH counts as known. The binary case passes its
    // length, 10, because the text holds zero bytes that would otherwise end it early.
    const FileCase cases[] = {
        {"no file", false, "", 0, {"", "", "Fatal error: unable to open TOLVANE.INI"}},
        {"empty file", true, "", 0, {"", "", "Fatal error: no GENERAL section in TOLVANE.INI."}},
        {"no GENERAL section",
         true,
         "[TolvaneE]\nPOLL: 10\n",
         0,
         {"", "", "Fatal error: no GENERAL section in TOLVANE.INI."}},
        {"no TolvaneE section",
         true,
         kGeneral + "[Other]\nPOLL: 10\n",
         0,
         {"", "Fatal error: no TOLVANEE section in TOLVANE.INI"}},
        {"a header without its closing bracket",
         true,
         kGeneral + "[TolvaneE\nPOLL: 10\n",
         0,
         {"", "Fatal error: no TOLVANEE section in TOLVANE.INI"}},
        {"a lone bracket", true, "[\n" + kGeneral + "[TolvaneE]\n", 1, {}},
        {"lines without a separator are skipped",
         true,
         kGeneral + "just words\n\n[TolvaneE]\nPOLL 10\n; a comment\n",
         1,
         {}},
        {"keywords in the wrong section",
         true,
         "[GENERAL]\nHELO: wrong.example\n[TolvaneE]\nMYNAME: wrong.example\nmaxthreads: 3\n",
         1,
         {"Warning: unknown keyword 'MYNAME' in TOLVANE.INI."}},
        {"one warning per unknown keyword",
         true,
         kGeneral + "[TolvaneE]\nNOSUCH: 1\nSWITCH: 4\nOTHER: 2\n",
         1,
         {"Warning: unknown keyword 'NOSUCH' in TOLVANE.INI.",
          "Warning: unknown keyword 'OTHER' in TOLVANE.INI."}},
        {"a 300-character line in GENERAL reads as two, quietly",
         true,
         "[GENERAL]\n" + wide + "\n[TolvaneE]\n",
         1,
         {}},
        {"binary noise",
         true,
         std::string("\x01\x02[\xff]\n\0:\0\n", 10) + kGeneral + "[TolvaneE]\n:\n",
         1,
         {}},
    };
    for (const FileCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Console history, settings and file are all cleared, so no row can pass or fail on what
        // the row before it left behind.
        console_reset();
        reset_settings();
        // The first row needs the file to be absent, whatever an earlier test wrote. The result of
        // remove is ignored because a missing file is fine here.
        std::remove(in_base("TOLVANE.INI").c_str());
        if (c.exists)
            write_ini(c.content);
        EXPECT_EQ(read_settings(), c.result);
        EXPECT_EQ(history_lines(), c.console);
    }
}

TEST_F(Settings, ReadsBothSectionsWithTheirRules)
{
    // The sections stand in the opposite order to the other cases and use different line endings,
    // LF first and CRLF after. Keywords vary in case and values carry extra blanks or trailing
    // words, so one read covers trimming, matching and conversion together.
    write_ini("[TolvaneE]\n"
              "helo:   client.example.org  \n"
              "POLL: 45 seconds\n"
              "MaxThreads: -5\n"
              "ESMTP: 0\n"
              "SERVER_PORT: 2525\n"
              "NAMESERVERS:\n"
              "LOGFILE: te.log\n"
              "SSLMODE: 2\n"
              "TRANSCRIPTS: 0\n"
              "[general]\r\n"
              "MyName: mail.example.org\r\n"
              "MAILQUEUE: /var/spool/out\r\n"
              "TIMEZONE: Europe/Amsterdam+0100\r\n"
              "DEBUG: 3\r\n");
    ASSERT_EQ(read_settings(), 1);
    EXPECT_TRUE(history_lines().empty());
    // Blanks on both sides of the value are gone, while the text keeps its case, unlike the queue
    // paths below.
    EXPECT_EQ(text_of(g_settings.helo), "client.example.org");
    EXPECT_EQ(g_settings.poll.load(), 45);
    // The file says -5, and a thread count below 1 is raised to 1.
    EXPECT_EQ(g_settings.max_threads.load(), 1);
    EXPECT_EQ(g_settings.esmtp.load(), 0);
    EXPECT_EQ(g_settings.server_port.load(), 2525);
    // A keyword with nothing after the colon leaves this text unset, not set to an empty string.
    EXPECT_EQ(text_of(g_settings.nameservers), "<unset>");
    EXPECT_EQ(text_of(g_settings.logfile), "te.log");
    EXPECT_EQ(g_settings.ssl_mode.load(), 2);
    EXPECT_EQ(g_settings.transcripts.load(), 0);
    EXPECT_EQ(text_of(g_settings.myname), "mail.example.org");
    // Queue paths are turned to upper case. The carriage return at the end of the line must not
    // become part of the value.
    EXPECT_EQ(text_of(g_settings.mailqueue), "/VAR/SPOOL/OUT");
    // The file has no SMTPQUEUE line, so this setting takes the MAILQUEUE value, already in upper
    // case.
    EXPECT_EQ(text_of(g_settings.smtpqueue), "/VAR/SPOOL/OUT");
    // The time zone is cut to 14 characters: "Europe/" is 7 and "Amsterd" is 7, so the rest of the
    // name and the offset are lost.
    EXPECT_EQ(text_of(g_settings.timezone), "Europe/Amsterd");
    EXPECT_EQ(g_settings.debug.load(), 3);
    // Defaults stay where the file says nothing.
    EXPECT_EQ(g_settings.dns_timeout.load(), 20);
    EXPECT_EQ(g_settings.dns_retries.load(), 4);
    EXPECT_EQ(g_settings.timeout.load(), 30);
}

TEST_F(Settings, SmtpQueueKeepsItsOwnValue)
{
    // SMTPQUEUE comes first on purpose: the MAILQUEUE line after it must fill in only a missing
    // value, not overwrite one already read.
    write_ini("[GENERAL]\nSMTPQUEUE: smtp/q\nMAILQUEUE: mail/q\n[TolvaneE]\n");
    ASSERT_EQ(read_settings(), 1);
    EXPECT_EQ(text_of(g_settings.smtpqueue), "SMTP/Q");
    EXPECT_EQ(text_of(g_settings.mailqueue), "MAIL/Q");
}

TEST_F(Settings, LongLineContinuesAtItsHundredAndEightiethCharacter)
{
    // 179 characters of HELO, then "TIMEOUT: 42" from the 180th character on.
    std::string helo_line = "HELO: " + std::string(173, 'h');
    // Guards the arithmetic of the test: 6 characters of keyword and blank plus 173 letters. One
    // more or less would move TIMEOUT off the piece boundary and the checks below would test
    // something else.
    ASSERT_EQ(helo_line.size(), 179u);
    std::string line = helo_line + "TIMEOUT: 42";
    // 190 characters are in place, so 110 blanks follow. They land behind "42" in the second piece
    // and must not disturb the number.
    line += std::string(300 - line.size(), ' ');
    write_ini(kGeneral + "[TolvaneE]\n" + line + "\nPOLL: 12\n");
    ASSERT_EQ(read_settings(), 1);
    EXPECT_TRUE(history_lines().empty());
    EXPECT_EQ(text_of(g_settings.helo), std::string(173, 'h'));
    EXPECT_EQ(g_settings.timeout.load(), 42);
    EXPECT_EQ(scripted_net().global_timeout, 42);
    // Shows that the reader is back in step after the long line: the next real line is read as a
    // whole.
    EXPECT_EQ(g_settings.poll.load(), 12);
}

TEST_F(Settings, SectionsAreFoundAnywhereAndInAnyCase)
{
    // TolvaneE stands before GENERAL and in lower case. The POLL under [Unrelated] would give 1 if
    // reading a section ran on past the next header.
    write_ini("; comment\n[tolvanee]\nPOLL: 77\n[Unrelated]\nPOLL: 1\n[GENERAL]\nMYNAME: x\n");
    ASSERT_EQ(read_settings(), 1);
    EXPECT_EQ(g_settings.poll.load(), 77);
    EXPECT_EQ(text_of(g_settings.myname), "x");

    FILE *file = std::fopen(in_base("TOLVANE.INI").c_str(), "r");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(find_section(file, "unrelated"), 1);
    char line[64];
    ASSERT_NE(std::fgets(line, sizeof line, file), nullptr);
    EXPECT_STREQ(line, "POLL: 1\n"); // positioned right after the header
    // A failed search comes between two good ones, so the next call must find its header from
    // whatever position this one left.
    EXPECT_EQ(find_section(file, "Missing"), 0);
    EXPECT_EQ(find_section(file, "GENERAL"), 1); // each search starts at the top
    std::fclose(file);
}

TEST_F(Settings, NetworkLibraryGetsOnlyWhatTheFileNames)
{
    write_ini(kGeneral + "[TolvaneE]\nPOLL: 10\n");
    ASSERT_EQ(read_settings(), 1);
    // The settings themselves hold a default timeout of 30, yet the library still shows -1:
    // defaults are not passed on, only values the file names.
    EXPECT_EQ(scripted_net().global_timeout, -1);
    EXPECT_EQ(scripted_net().log_path, "");

    write_ini(kGeneral +
              "[TolvaneE]\nTIMEOUT: 90\nSESSION_LOGGING: sessions\nSESSION_LOGMODE: 3\n");
    ASSERT_EQ(read_settings(), 1);
    EXPECT_EQ(scripted_net().global_timeout, 90);
    EXPECT_EQ(scripted_net().log_path, "sessions");
    EXPECT_EQ(scripted_net().log_mode, 3);
}

// One call of apply_setting. Section and keyword may be null, as both are among the inputs tested.
struct ApplyCase {
    const char *section;
    const char *keyword;
    const char *value;
    int result;
};

TEST_F(Settings, ApplySettingResultCodes)
{
    // Named, not built inside the table, because the table keeps only a pointer to its characters
    // and that must stay valid through the loop.
    const std::string long_section(200, 'S');
    // The three results are -1 for a null section, 1 for a keyword applied and 0 for anything
    // refused. Brackets around the section are optional but must come as a pair, so "[TolvaneE"
    // gives 0. A known keyword under the other section is refused too, as POLL is under GENERAL.
    const ApplyCase cases[] = {
        {nullptr, "POLL", "1", -1},
        {"TolvaneE", "POLL", "1", 1},
        {"[TOLVANEE]", "poll", "1", 1},
        {"[general]", "MyName", "x", 1},
        {"GENERAL", "POLL", "1", 0},
        {"TolvaneE", "MYNAME", "x", 0},
        {"TolvaneE", "SWITCH", "1", 1},
        {"Other", "POLL", "1", 0},
        {"[TolvaneE", "POLL", "1", 0},
        {"TolvaneE", "", "1", 0},
        {"TolvaneE", nullptr, "1", 0},
        {"", "POLL", "1", 0},
        {long_section.c_str(), "POLL", "1", 0},
    };
    for (const ApplyCase &c : cases) {
        // Null pointers are swapped for "(none)" first, since building a std::string from null is
        // undefined behaviour.
        SCOPED_TRACE(std::string(c.section ? c.section : "(none)") + " " +
                     (c.keyword ? c.keyword : "(none)"));
        EXPECT_EQ(apply_setting(c.section, c.keyword, c.value), c.result);
    }
}

struct ConversionCase {
    const char *keyword;
    const char *value;
    int expected;
};

TEST_F(Settings, NumbersAreLeadingDecimalNumbers)
{
    // Conversion skips leading blanks, takes a sign and digits and stops at the first other
    // character: "0x20" gives 0 and "7 days" gives 7. Values too large stop at 2147483647. Small
    // settings keep the low byte, read as signed: 257 becomes 1 and 255 becomes -1. MAXTHREADS has
    // a lower limit of 1, but POLL accepts -20.
    const ConversionCase cases[] = {
        {"POLL", "60", 60},
        {"POLL", "  7 days", 7},
        {"POLL", "abc", 0},
        {"POLL", "-20", -20},
        {"POLL", "0x20", 0},
        {"POLL", "", 0},
        {"POLL", "99999999999", 2147483647},
        {"MAXTHREADS", "0", 1},
        {"MAXTHREADS", "-5", 1},
        {"MAXTHREADS", "none", 1},
        {"MAXTHREADS", "4", 4},
        {"ESMTP", "257", 1},
        {"ESMTP", "0", 0},
        {"LOG_VERBOSE", "255", -1},
        {"DNS_TIMEOUT", "+15", 15},
        {"SSLMODE", "3", 3},
        {"RETURNLINES", "8", 8},
    };
    for (const ConversionCase &c : cases) {
        SCOPED_TRACE(std::string(c.keyword) + ": '" + c.value + "'");
        reset_settings();
        // Text without digits is still accepted with result 1; it simply converts to 0.
        ASSERT_EQ(apply_setting("TolvaneE", c.keyword, c.value), 1);
        int got = 0;
        // A keyword new to the table needs its own branch here. Without one, got stays 0 whatever
        // was stored.
        std::string k = c.keyword;
        if (k == "POLL")
            got = g_settings.poll.load();
        else if (k == "MAXTHREADS")
            got = g_settings.max_threads.load();
        else if (k == "ESMTP")
            got = g_settings.esmtp.load(); // NOLINT(bugprone-signed-char-misuse): a number
        else if (k == "LOG_VERBOSE")
            got = g_settings.log_verbose.load(); // NOLINT(bugprone-signed-char-misuse): a number
        else if (k == "DNS_TIMEOUT")
            got = g_settings.dns_timeout.load();
        else if (k == "SSLMODE")
            got = g_settings.ssl_mode.load();
        else if (k == "RETURNLINES")
            got = g_settings.return_lines.load();
        EXPECT_EQ(got, c.expected);
    }
    // The same narrowing in the GENERAL section: 513 is 2 times 256 plus 1, so 1 is left.
    ASSERT_EQ(apply_setting("GENERAL", "FILE_API", "513"), 1);
    EXPECT_EQ(g_settings.file_api.load(), 1);
}

TEST_F(Settings, TextsAreReplacedAndEmptyValuesUnsetSome)
{
    ASSERT_EQ(apply_setting("TolvaneE", "HELO", "first.example"), 1);
    ASSERT_EQ(apply_setting("TolvaneE", "HELO", "second.example"), 1);
    EXPECT_EQ(text_of(g_settings.helo), "second.example");
    // HELO has a value at this point, so this shows that an empty text removes an earlier one and
    // does not leave it standing.
    ASSERT_EQ(apply_setting("TolvaneE", "HELO", ""), 1);
    EXPECT_EQ(text_of(g_settings.helo), "<unset>");

    ASSERT_EQ(apply_setting("TolvaneE", "HOST", ""), 1);
    EXPECT_EQ(text_of(g_settings.host), "<unset>");
    ASSERT_EQ(apply_setting("TolvaneE", "NAMESERVERS", ""), 1);
    EXPECT_EQ(text_of(g_settings.nameservers), "<unset>");
    // Plain copies keep an empty value as an empty, set text.
    ASSERT_EQ(apply_setting("TolvaneE", "SCRATCH", ""), 1);
    // text_of tells the two states apart: an empty string here, "<unset>" for HELO, HOST and
    // NAMESERVERS above.
    EXPECT_EQ(text_of(g_settings.scratch), "");
    ASSERT_EQ(apply_setting("TolvaneE", "FAILFILE", "fail.txt"), 1);
    EXPECT_EQ(text_of(g_settings.failfile), "fail.txt");
}

} // namespace
