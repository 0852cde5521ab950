// The settings writer: the lines it writes and their conditions, the merge
// through the host, the temporary file, and the round trip through the reader.
#include <sys/stat.h>

#include <string>

#include "config/settings.h"
#include "config/settings_writer.h"
#include "tests/support/scripted_host.h"
#include "tests/support/scripted_session.h"
#include "tests/unit/config/config_support.h"
#include "tests/unit/diag/diag_support.h"

namespace {

// Runs the writer against a scripted host that records each merge request, so tests compare the
// exact text of the section instead of a finished file.
class SettingsWriter : public ConfigTest {
protected:
    // saved - what the host was asked to merge by one write_settings.
    std::string saved()
    {
        // The count is taken before the call, so the helper can be used repeatedly in one test and
        // still see whether this write asked for exactly one merge.
        size_t before = scripted_host().merges.size();
        write_settings();
        // The temporary file must be gone once write_settings returns. This is EXPECT because the
        // fatal ASSERT forms work only in functions returning void.
        EXPECT_FALSE(file_exists(in_base("TECONFIG.$$$")));
        // The marker matches no expected section, so a missing or doubled merge fails in the
        // caller's comparison without reading back() from an empty list.
        if (scripted_host().merges.size() != before + 1)
            return "<no merge>";
        EXPECT_EQ(scripted_host().merges.back().first, "[TolvaneE]");
        return scripted_host().merges.back().second;
    }
};

// The closing lines that do not depend on any condition. Poll and Timeout are kept out because
// Nameservers and Logfile, when present, stand between them and this block.
const std::string kNumbers = "Log_Verbose : 0\nDNS_Timeout : 20\nDNS_Retries : 4\n"
                             "Transcripts : 1\nMaxThreads : 10\nSSLMode : 0\n";

TEST_F(SettingsWriter, DefaultsWriteOnlyTheNumbers)
{
    // With no texts set and no session log directory, HELO, Session_logging, Nameservers and
    // Logfile all disappear; numbers are written even at their defaults.
    EXPECT_EQ(saved(), "Poll : 30\nTimeout : 30\n" + kNumbers);
}

TEST_F(SettingsWriter, LinesAppearInTheirOrderWhenTheyApply)
{
    // Values are set in a different order from the expected lines, so the order comes from the
    // writer. Host, failfile and server_port are set as well but must not show up in the result.
    replace_text_setting(g_settings.helo, "client.example.org");
    replace_text_setting(g_settings.nameservers, "127.0.0.2,127.0.0.3:5353");
    replace_text_setting(g_settings.logfile, "te.log");
    replace_text_setting(g_settings.host, "never written");
    replace_text_setting(g_settings.failfile, "never written");
    g_settings.poll.store(60);
    // Timeout is written as an unsigned 32-bit number, so -1 appears as 4294967295. Log_Verbose,
    // also -1, keeps its sign.
    g_settings.timeout.store(-1);
    g_settings.log_verbose.store(-1);
    g_settings.dns_timeout.store(7);
    g_settings.dns_retries.store(2);
    g_settings.transcripts.store(0);
    g_settings.max_threads.store(2147483647);
    g_settings.ssl_mode.store(3);
    g_settings.server_port.store(2525);
    // Directory and mode of the session log are taken from the network library, not from
    // g_settings.
    scripted_net().log_path = "sessions";
    scripted_net().log_mode = 2;
    EXPECT_EQ(saved(), "HELO : client.example.org\n"
                       "Session_logging : sessions\n"
                       "Session_logmode : 2\n"
                       "Poll : 60\n"
                       "Timeout : 4294967295\n"
                       "Nameservers : 127.0.0.2,127.0.0.3:5353\n"
                       "Logfile : te.log\n"
                       "Log_Verbose : -1\n"
                       "DNS_Timeout : 7\n"
                       "DNS_Retries : 2\n"
                       "Transcripts : 0\n"
                       "MaxThreads : 2147483647\n"
                       "SSLMode : 3\n");
}

TEST_F(SettingsWriter, ConditionalLinesAreLeftOut)
{
    // A null text means unset and "" means set but empty. The difference shows in the rows: an
    // empty HELO gives no line, while empty name servers give "Nameservers : ". The mode line
    // depends on the directory alone, so mode 5 without one is left out and mode 0 with one is
    // written. In the last row HELO stops at the line break, so the text after it cannot become a
    // setting line of its own.
    struct Case {
        const char *what;
        const char *helo;
        const char *nameservers;
        const char *log_dir;
        int log_mode;
        std::string expected;
    } cases[] = {
        {"empty HELO", "", nullptr, "", 0, "Poll : 30\nTimeout : 30\n" + kNumbers},
        {"a mode without a directory", nullptr, nullptr, "", 5,
         "Poll : 30\nTimeout : 30\n" + kNumbers},
        {"a directory with mode 0", nullptr, nullptr, "logs", 0,
         "Session_logging : logs\nSession_logmode : 0\nPoll : 30\nTimeout : 30\n" + kNumbers},
        {"set but empty name servers", nullptr, "", "", 0,
         "Poll : 30\nTimeout : 30\nNameservers : \n" + kNumbers},
        {"a line break in a text ends its value", "a.example\nSSLMode : 0", nullptr, "", 0,
         "HELO : a.example\nPoll : 30\nTimeout : 30\n" + kNumbers},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reset_settings();
        replace_text_setting(g_settings.helo, c.helo);
        replace_text_setting(g_settings.nameservers, c.nameservers);
        // Both library fields are set in every pass, so the directory of one row cannot add lines
        // to the next.
        scripted_net().log_path = c.log_dir;
        scripted_net().log_mode = c.log_mode;
        EXPECT_EQ(saved(), c.expected);
    }
}

TEST_F(SettingsWriter, NoTemporaryFileMeansNoSave)
{
    // ASSERT, because without the directory in the way the writer could open its file and the test
    // would prove nothing.
    ASSERT_EQ(mkdir(in_base("TECONFIG.$$$").c_str(), 0700), 0); // cannot be opened as a file
    write_settings();
    EXPECT_TRUE(scripted_host().merges.empty());
}

TEST_F(SettingsWriter, WrittenSectionReadsBackTheSameValues)
{
    // Nearly all values differ from the defaults, so a line that was lost or misread shows up as a
    // wrong value. The percent sign in the log name must pass through both ways unchanged.
    replace_text_setting(g_settings.helo, "client.example.org");
    replace_text_setting(g_settings.nameservers, "127.0.0.2");
    replace_text_setting(g_settings.logfile, "te-%Y.log");
    g_settings.poll.store(2147483647);
    g_settings.timeout.store(0);
    g_settings.log_verbose.store(1);
    g_settings.dns_timeout.store(11);
    g_settings.dns_retries.store(0);
    g_settings.transcripts.store(2);
    g_settings.max_threads.store(33);
    g_settings.ssl_mode.store(1);
    scripted_net().log_path = "sessions";
    scripted_net().log_mode = 4;
    // The text has to be taken before the reset below, which wipes the values it is made from.
    std::string section = saved();

    // Settings and network library both start afresh. Otherwise the checks could pass on values
    // left from before the save.
    reset_settings();
    scripted_net_install();
    // The writer produces only the TolvaneE lines, so the headers and a GENERAL section are added
    // for the reader. Its lines have a blank before the colon, which the reader must accept.
    write_ini("[GENERAL]\nMYNAME: mail.example.org\n[TolvaneE]\n" + section);
    ASSERT_EQ(read_settings(), 1);
    EXPECT_TRUE(history_lines().empty()); // every keyword is known
    EXPECT_EQ(text_of(g_settings.helo), "client.example.org");
    EXPECT_EQ(text_of(g_settings.nameservers), "127.0.0.2");
    EXPECT_EQ(text_of(g_settings.logfile), "te-%Y.log");
    EXPECT_EQ(g_settings.poll.load(), 2147483647);
    EXPECT_EQ(g_settings.timeout.load(), 0);
    // A timeout of 0 named in the file is passed on like any other value, not treated as missing.
    EXPECT_EQ(scripted_net().global_timeout, 0);
    EXPECT_EQ(g_settings.log_verbose.load(), 1);
    EXPECT_EQ(g_settings.dns_timeout.load(), 11);
    EXPECT_EQ(g_settings.dns_retries.load(), 0);
    EXPECT_EQ(g_settings.transcripts.load(), 2);
    EXPECT_EQ(g_settings.max_threads.load(), 33);
    EXPECT_EQ(g_settings.ssl_mode.load(), 1);
    EXPECT_EQ(scripted_net().log_path, "sessions");
    EXPECT_EQ(scripted_net().log_mode, 4);
}

} // namespace
