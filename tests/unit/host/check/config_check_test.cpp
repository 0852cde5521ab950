/*
 * config_check_test.cpp - `tolvane check` on a table of broken settings files
 * and access lists: each row a file, the findings it must give (file, line and
 * a piece of the text), and nothing else; and the file `tolvane init` writes,
 * which must be clean.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/settings_table.h"
#include "system/host/check/config_check.h"
#include "system/host/cli/default_files.h"
#include "system/host/services/host_services.h"
#include "system/host/settings/host_settings.h"
#include "tests/support/process_helpers.h"

using namespace tolvane::host;
using tolvane::host::check_access_list;
using tolvane::host::check_finding_text;
using tolvane::host::CheckFinding;
using tolvane::host::HostValueReaders;
using tolvane::host::cli::default_ini;

namespace {

const HostValueReaders kReaders = {parse_duration, parse_schedule, host_make_log_path, nullptr,
                                   nullptr,        nullptr,        host_setting_rows()};

// Gives each test its own directory tree and runs the checks on files written there. The helpers
// return the findings of one run, so table rows can share the directory.
class ConfigCheck : public ::testing::Test {
protected:
    std::string base;
    void SetUp() override
    {
        base = tvtest::make_temp_dir("/tmp/tv-check-");
        // With an empty base the paths below would start at the file system root. A fatal failure
        // here also keeps the test body from running.
        ASSERT_FALSE(base.empty());
        // g_host_settings is a global, so it is set again for each test with the new base.
        host_settings_defaults(&g_host_settings, base);
        // The log file row needs this directory to exist, while "nowhere" in another row is
        // missing on purpose.
        mkdir((base + "/logs").c_str(), 0700);
    }
    void TearDown() override { tvtest::remove_tree(base); }
    std::vector<CheckFinding> check_ini(const std::string &text)
    {
        EXPECT_TRUE(tvtest::write_file(base + "/TOLVANE.INI", text));
        return check_settings();
    }
    // Kept apart from check_ini so that a test can check a directory with no settings file, or one
    // it has filled itself.
    std::vector<CheckFinding> check_settings()
    {
        std::vector<CheckFinding> findings;
        tolvane::host::check_settings_file(base, kReaders, &findings);
        return findings;
    }
    std::vector<CheckFinding> check_acl(const std::string &text)
    {
        EXPECT_TRUE(tvtest::write_file(base + "/TOLVANEE.ACL", text));
        std::vector<CheckFinding> findings;
        check_access_list(base, &findings);
        return findings;
    }
};

// Puts all findings into one text for the failure messages, so a wrong count shows what was really
// found.
std::string joined(const std::vector<CheckFinding> &findings)
{
    std::string all;
    for (const CheckFinding &f : findings)
        all += check_finding_text(f) + "\n";
    return all;
}

const char *const kGood = "[GENERAL]\nMYNAME: mail.example.org\n[TolvaneE]\nPOLL: 30\n";

// An empty expected list means the file must give no finding at all. Otherwise each entry is the
// beginning of one finding, and the order counts.
struct Row {
    const char *what;
    std::string file;
    std::vector<std::string> expected; /* "FILE:LINE: piece" each, in order */
};

} // namespace

TEST_F(ConfigCheck, BrokenSettingsFilesGiveEachProblemWithItsLine)
{
    const std::string long_value(200, 'a');
    const Row rows[] = {
        {"a clean file", kGood, {}},
        {"no [TolvaneE]",
         "[GENERAL]\nMYNAME: a.b\n",
         {"TOLVANE.INI: no [TolvaneE] section: the module refuses"}},
        {"no [GENERAL], section in lower case found",
         "[tolvanee]\nPOLL: 5\n",
         {"TOLVANE.INI: no [GENERAL] section"}},
        {"unknown keyword",
         std::string(kGood) + "POOL: 30\n",
         {"TOLVANE.INI:5: unknown keyword 'POOL' in [TolvaneE]"}},
        {"a comment with a colon in [TolvaneE]",
         std::string(kGood) + "; POLL: the poll time\n",
         {"TOLVANE.INI:5: a comment with a colon in [TolvaneE] is read as the unknown keyword "
          "'; POLL'"}},
        {"a [GENERAL] comment with a colon is passed over",
         "[GENERAL]\n; MYNAME: the name\nMYNAME: a.b\n[TolvaneE]\n",
         {}},
        {"not a number, trailing unit, out of range",
         std::string(kGood) + "MAXTHREADS: many\nTIMEOUT: 5m\nSSLMODE: 4\nSERVER_PORT: 70000\n",
         {"TOLVANE.INI:5: MAXTHREADS: 'many' is not a number; the module takes 0",
          "TOLVANE.INI:6: TIMEOUT: '5m' is read as 5", "TOLVANE.INI:7: SSLMODE: 4 is out of range",
          "TOLVANE.INI:8: SERVER_PORT: 70000 is out of range"}},
        {"the bounds that the module changes",
         std::string(kGood) + "MAXTHREADS: 0\nDNS_TIMEOUT: 601\nDNS_RETRIES: 0\nESMTP: 2\n",
         {"TOLVANE.INI:5: MAXTHREADS: 0 is out of range (1 to",
          "TOLVANE.INI:6: DNS_TIMEOUT: 601 is out of range (1 to 600)",
          "TOLVANE.INI:7: DNS_RETRIES: 0 is out of range", "TOLVANE.INI:8: ESMTP: 2 is out"}},
        {"bad name servers",
         std::string(kGood) + "NAMESERVERS: 127.0.0.1:53, ns.example.org, 10.0.0.1:0, [::1]:53\n",
         {"TOLVANE.INI:5: NAMESERVERS: the name server 'ns.example.org' is not an IPv4 address",
          "TOLVANE.INI:5: NAMESERVERS: the name server '10.0.0.1:0' has a port"}},
        {"more than eight name servers",
         std::string(kGood) + "NAMESERVERS: 1.1.1.1,1.1.1.2,1.1.1.3,1.1.1.4,1.1.1.5,1.1.1.6,"
                              "1.1.1.7,1.1.1.8,1.1.1.9\n",
         {"TOLVANE.INI:5: NAMESERVERS: more than 8 name servers; '1.1.1.9' is ignored"}},
        {"missing directories",
         std::string(kGood) + "LOGFILE: nowhere/x.log\nSESSION_LOGGING: s\n",
         {"TOLVANE.INI:5: LOGFILE: the directory",
          "TOLVANE.INI:6: SESSION_LOGGING: the directory"}},
        {"a log file with date fields in an existing directory",
         std::string(kGood) + "LOGFILE: logs/te%Y%m%d.log\n",
         {}},
        {"a bad host name",
         "[GENERAL]\nMYNAME: mail_host\n[TolvaneE]\nHELO: [192.0.2.1]\n",
         {"TOLVANE.INI:2: MYNAME: 'mail_host' is not a host name"}},
        /* servers refuse a HELO without a name, and many one without a dot */
        {"MYNAME missing, empty, without a dot; only the first [GENERAL] counts",
         "[GENERAL]\nDEBUG: 0\n[TolvaneE]\n",
         {"TOLVANE.INI: MYNAME is not set"}},
        {"MYNAME empty", "[GENERAL]\nMYNAME:\n[TolvaneE]\n", {"TOLVANE.INI:2: MYNAME is not set"}},
        {"MYNAME without a dot",
         "[GENERAL]\nMYNAME: vm\n[TolvaneE]\n[GENERAL]\nMYNAME: vm.example.org\n",
         {"TOLVANE.INI:4: [GENERAL] stands a second time",
          "TOLVANE.INI:2: MYNAME: 'vm' has no dot"}},
        {"a long line is two lines to the module",
         std::string(kGood) + "HOST: " + long_value + "\n",
         {"TOLVANE.INI:5: the line is longer than 179 characters"}},
        {"a header that does not begin its line, a second [TolvaneE]",
         std::string(kGood) + " [Host]\n[TolvaneE]\nPOLL: 1\n",
         {"TOLVANE.INI:5: '[Host]' does not begin its line",
          "TOLVANE.INI:6: [TolvaneE] stands a second time (first on line 3)"}},
        {"an unknown section and a keyword twice",
         std::string(kGood) + "POLL: 60\n[Hosts]\nX: 1\n",
         {"TOLVANE.INI:5: POLL stands a second time in [TolvaneE] (first on line 4)",
          "TOLVANE.INI:6: unknown section '[Hosts]'"}},
        {"the [Host] keys of local mail",
         std::string(kGood) + "[Host]\nMYORIGIN: bad_name\nHOP_LIMIT: 0\n"
                              "ADMIN_ADDRESS: admin\nMYDESTINATION: a.test b.test\n",
         {"TOLVANE.INI:6: MYORIGIN: 'bad_name' is not a host name",
          "TOLVANE.INI:7: HOP_LIMIT: 0 is out of range", "TOLVANE.INI:8: ADMIN_ADDRESS: 'admin'"}},
        {"[Host] values judged by the host's parsers",
         std::string(kGood) + "[Host]\n# a comment: with a colon\nRETRY_SCHEDULE: 5m,,1h\n"
                              "QUEUE_LIFETIME: 5 days\nPOSTMASTER: postmaster\nLISTENS: 25\n",
         {"TOLVANE.INI:7: RETRY_SCHEDULE: '5m,,1h' is not a list of durations",
          "TOLVANE.INI:8: QUEUE_LIFETIME: '5 days' is not a duration",
          "TOLVANE.INI:9: POSTMASTER: 'postmaster' is not a mail address",
          "TOLVANE.INI:10: unknown keyword 'LISTENS' in [Host]"}},
    };
    for (const Row &row : rows) {
        std::vector<CheckFinding> findings = check_ini(row.file);
        std::string all = joined(findings);
        EXPECT_EQ(findings.size(), row.expected.size()) << row.what << ":\n" << all;
        for (size_t i = 0; i < row.expected.size() && i < findings.size(); i++)
            EXPECT_EQ(check_finding_text(findings[i]).rfind(row.expected[i], 0), 0u)
                << row.what << ": finding " << i << " is\n  " << check_finding_text(findings[i])
                << "\nnot\n  " << row.expected[i];
    }
}

TEST_F(ConfigCheck, AnUnreadableOrMissingFileIsAFinding)
{
    // SetUp writes no TOLVANE.INI, so this run meets a missing file.
    std::vector<CheckFinding> findings = check_settings();
    // Must stop the test on a wrong count, because findings[0] is read next.
    ASSERT_EQ(findings.size(), 1u);
    // No line number follows the file name here, as there is no line to point at.
    EXPECT_EQ(check_finding_text(findings[0]).rfind("TOLVANE.INI: cannot be read", 0), 0u);
    findings.clear();
    // Unlike the settings file, the access list may be absent: the result is 0 and not a finding.
    EXPECT_EQ(check_access_list(base, &findings), 0) << "a missing access list is an empty one";
}

TEST_F(ConfigCheck, TheFileThatInitWritesIsClean)
{
    // Ties the writer to the checker: a keyword or value in the default text that the checker
    // rejects fails here.
    ASSERT_TRUE(tvtest::write_file(base + "/TOLVANE.INI", default_ini("mail.example.org")));
    std::vector<CheckFinding> findings = check_settings();
    // The directory holds no access list, so this call should add nothing to the findings.
    check_access_list(base, &findings);
    EXPECT_TRUE(findings.empty()) << joined(findings);
}

TEST_F(ConfigCheck, BrokenAccessListsGiveEachProblemWithItsLine)
{
    const Row rows[] = {
        {"a clean list", "*.example.org,4,always\r\n192.0.2.1,1\r\n", {}},
        {"no pattern, flags that are no number",
         ",4\r\n\r\nexample.org,x\r\nexample.net,8 bits\r\n",
         {"TOLVANEE.ACL:1: the line has no pattern",
          "TOLVANEE.ACL:3: the flags 'x' of example.org are not a number",
          "TOLVANEE.ACL:4: the flags '8 bits' of example.net are read as 8"}},
        {"flags that contradict or mean nothing",
         "a.test,6\r\nb.test,16\r\n",
         {"TOLVANEE.ACL:1: the flags of a.test say both never SSL (2) and always SSL (4)",
          "TOLVANEE.ACL:2: the flags 16 of b.test hold bits above 8"}},
        {"an entry behind a wider one never decides",
         "*.example.org,8\r\nmx.example.org,4\r\nMX.Example.ORG,1\r\nexample.org,1\r\n",
         {"TOLVANEE.ACL:2: the entry mx.example.org never decides: the entry *.example.org on "
          "line 1",
          "TOLVANEE.ACL:3: the entry MX.Example.ORG never decides"}},
        {"fields that do not read back as written",
         "a.example,5,12,first, second\r\nb.example,2, padded\r\nc.example,2,plain\r\n",
         {"TOLVANEE.ACL:1: the fields of a.example do not read back as written: the comment ends "
          "at its first comma: the module reads '12' and drops ',first, second'",
          "TOLVANEE.ACL:2: the fields of b.example do not read back as written: white space"}},
        {"a line longer than the module's 511 characters",
         std::string(600, 'x') + ",1\r\n",
         {"TOLVANEE.ACL:1: the line is longer than 511", "TOLVANEE.ACL:1: the entry xxxxxxxxx"}},
    };
    for (const Row &row : rows) {
        std::vector<CheckFinding> findings = check_acl(row.file);
        std::string all = joined(findings);
        EXPECT_EQ(findings.size(), row.expected.size()) << row.what << ":\n" << all;
        for (size_t i = 0; i < row.expected.size() && i < findings.size(); i++)
            EXPECT_EQ(check_finding_text(findings[i]).rfind(row.expected[i], 0), 0u)
                << row.what << ": finding " << i << " is\n  " << check_finding_text(findings[i]);
    }
}

/* manual_entries - the entries of tolvane.ini(5): "SECTION KEY" and the text of
 * the entry (its "*KEY:*" line and the indented lines under it). */
std::map<std::string, std::string> manual_entries()
{
    std::map<std::string, std::string> entries;
    const char *source = getenv("TV_SOURCE_DIR");
    if (!source)
        return entries;
    std::ifstream in(std::string(source) + "/man/tolvane.ini.5.scd");
    /* "# [Section]" headers, then "*KEY\\_WORD:*" entries at the start of a line */
    std::string line, section, current;
    std::regex header(R"(^# \[(\w+)\]$)"), entry(R"(^\*([A-Z0-9\\_]+):\*)");
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_search(line, m, header)) {
            section = m[1];
            current.clear();
        } else if (line.rfind("# ", 0) == 0) {
            section.clear();
            current.clear();
        } else if (!section.empty() && std::regex_search(line, m, entry)) {
            std::string key = m[1];
            key.erase(std::remove(key.begin(), key.end(), '\\'), key.end());
            current = section + " " + key;
            entries[current] = line;
        } else if (!current.empty() && !line.empty() && line[0] == '\t') {
            entries[current] += " " + line.substr(1);
        } else {
            current.clear();
        }
    }
    return entries;
}

TEST(ConfigCheckManual, TheManualPageDocumentsEveryKeywordUnderItsSection)
{
    std::map<std::string, std::string> documented = manual_entries();
    ASSERT_FALSE(documented.empty()) << "man/tolvane.ini.5.scd";
    std::set<std::string> known;
    for (const std::string &k : tolvane::host::check_known_keywords(host_setting_rows())) {
        known.insert(k);
        EXPECT_TRUE(documented.count(k)) << k << " is not documented in tolvane.ini(5)";
    }
    for (const auto &d : documented)
        EXPECT_TRUE(known.count(d.first))
            << d.first << " is documented but unknown to tolvane check";
}

/* The defaults and ranges the manual page gives for the module's numbers are
 * those of the settings rows: "Default: N", and "Range: A to B", "A or more",
 * "at least A" or a value of 0|1 where the entry states one. */
TEST(ConfigCheckManual, TheManualPageGivesTheModulesDefaultsAndRanges)
{
    std::map<std::string, std::string> documented = manual_entries();
    auto agree = [&](const char *section, const SettingRow &row) {
        if (row.value != SettingValue::Number)
            return;
        std::string key = std::string(section) + " " + row.keyword;
        const std::string &text = documented[key];
        std::smatch m;
        ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(Default: (-?\d+))"))) << key;
        EXPECT_EQ(std::stol(m[1]), row.fallback) << key << ": " << text;
        std::pair<long, long> range{row.min, row.max}, stated = range;
        if (std::regex_search(text, m, std::regex(R"(Range: (-?\d+) to (\d+))")))
            stated = {std::stol(m[1]), std::stol(m[2])};
        else if (std::regex_search(text, m,
                                   std::regex(R"(Range: (?:at least )?(\d+)(?: or more)?)")))
            stated = {std::stol(m[1]), 2147483647L};
        else if (text.find(":* 0|1") != std::string::npos ||
                 text.find(":* _0|1_") != std::string::npos)
            stated = {0, 1};
        EXPECT_EQ(stated, range) << key << ": " << text;
    };
    for (const SettingRow &row : kModuleSettingRows)
        agree("TolvaneE", row);
    for (const SettingRow &row : kGeneralSettingRows)
        agree("GENERAL", row);
}

/* ... and those of the [Host] keys: "Default: " and the row's default where it
 * has one that is not empty, "Range: MIN to MAX" for its numbers. */
TEST(ConfigCheckManual, TheManualPageGivesTheHostsDefaultsAndRanges)
{
    std::map<std::string, std::string> documented = manual_entries();
    for (const HostSettingRow &row : host_setting_rows()) {
        std::string key = std::string("Host ") + row.key;
        const std::string &text = documented[key];
        bool has_default = row.fallback && row.fallback[0];
        if (has_default) {
            EXPECT_NE(text.find(std::string("Default: ") + row.fallback), std::string::npos)
                << key << ": " << text;
        }
        std::string range = "Range: " + std::to_string(row.min) + " to " + std::to_string(row.max);
        if (row.kind == HostValueKind::Number) {
            EXPECT_NE(text.find(range), std::string::npos) << key << ": " << text;
        }
    }
}
