/*
 * services_test.cpp - the host's services: log paths, temporary names,
 * the merge of a section file into TOLVANE.INI, the transcript template, the
 * statistics and the [Host] settings.
 */
#include <sys/stat.h>

#include <dirent.h>
#include <unistd.h>

#include <new>
#include <stdexcept>
#include <string>

#include "system/host/services/host_services.h"
#include "system/host/services/settings_merge.h"
#include "system/host/services/statistics.h"
#include "system/host/services/transcripts.h"
#include "system/host/settings/host_settings.h"
#include "system/host/store/queue_store.h"
#include "system/host/util/guard.h"
#include "tests/unit/host/support/host_test_base.h"

using namespace tolvane::host;

namespace {

using HostServices = HostBase;

// Runs the host's services against real files under base, the fixture's directory, using its write
// and slurp helpers to set up and read them. Most tests call a service, check its return value and
// then look at what it left on disk: a path's file, a merged TOLVANE.INI, a filled transcript or
// the log. The merge and the transcript are first tested as pure text functions and then through
// the calls that read and write files. The statistics test goes through the queue store instead,
// and its steps build on each other's counts.
TEST_F(HostServices, LogPathsExpandDatesAndResolveAgainstTheBase)
{
    char out[TV_PATH_MAX];
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char year[8];
    // The expected year is formatted here from local time, apart from the host's own expansion, so
    // the test is not tied to one year.
    strftime(year, sizeof year, "%Y", &tm);

    ASSERT_EQ(host_make_log_path(out, "logs/te-%Y.log"), 1);
    EXPECT_EQ(std::string(out), base + "/logs/te-" + year + ".log");
    ASSERT_EQ(host_make_log_path(out, "/var/log/tolvane/te.log"), 1);
    EXPECT_STREQ(out, "/var/log/tolvane/te.log");

    // Filled beforehand so that a failing call is seen to empty the buffer; one that left it alone
    // would still show "junk".
    strcpy(out, "junk");
    EXPECT_EQ(host_make_log_path(out, ""), 0);
    EXPECT_STREQ(out, "");
    // TV_PATH_MAX characters leave no room for the closing zero, so the path must be refused
    // rather than cut short.
    std::string too_long(TV_PATH_MAX, 'a');
    strcpy(out, "junk");
    EXPECT_EQ(host_make_log_path(out, too_long.c_str()), 0);
    EXPECT_STREQ(out, "");
}

TEST_F(HostServices, TemporaryNamesAreNewOwnerOnlyFilesInTmp)
{
    char a[TV_PATH_MAX], b[TV_PATH_MAX];
    // The service takes plain integers, so the buffer's address travels as an intptr_t and the
    // name is written through it.
    ASSERT_EQ(host_host_service(HOST_SERVICE_TEMP_NAME, (intptr_t)a, 0), 1);
    ASSERT_EQ(host_host_service(HOST_SERVICE_TEMP_NAME, (intptr_t)b, 0), 1);
    EXPECT_STRNE(a, b);
    for (const char *p : {a, b}) {
        // rfind with position 0 can match only at the start, which makes this a test of the
        // prefix.
        EXPECT_EQ(std::string(p).rfind(base + "/tmp/", 0), 0u) << p;
        struct stat st;
        // The file must already exist when the name is handed out; that is what keeps the second
        // call from returning the same name.
        ASSERT_EQ(stat(p, &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_EQ(host_host_service(HOST_SERVICE_HELP, (intptr_t) "config", 0), 1);
    EXPECT_EQ(host_host_service(99, 0, 0), 0);
}

// Poll stands in two sections, so a merge that ignored section borders would show in [Other]. The
// mixed spacing and case of the keys test how names are matched.
const char *const INI = "; top comment\n"
                        "[GENERAL]\n"
                        "MYNAME: a.test\n"
                        "\n"
                        "[TolvaneE]\n"
                        "; poll comment\n"
                        "Poll: 30\n"
                        "TIMEOUT : 30\n"
                        "Keep: this\n"
                        "\n"
                        "[Other]\n"
                        "Poll: 99\n";

TEST_F(HostServices, MergeReplacesNamedKeysAndKeepsTheRest)
{
    // Poll and Timeout replace their old lines in place and bring their own spelling, so TIMEOUT
    // becomes Timeout. HELO is new to the section and goes after its last key, before the blank
    // line that parts it from [Other].
    std::string merged =
        merge_section_text(INI, "[TolvaneE]", "HELO : me.test\nPoll : 5\nTimeout : 60\n");
    EXPECT_EQ(merged, "; top comment\n"
                      "[GENERAL]\n"
                      "MYNAME: a.test\n"
                      "\n"
                      "[TolvaneE]\n"
                      "; poll comment\n"
                      "Poll : 5\n"
                      "Timeout : 60\n"
                      "Keep: this\n"
                      "HELO : me.test\n"
                      "\n"
                      "[Other]\n"
                      "Poll: 99\n");
    /* a section the file lacks is added at its end; the name's case and
     * brackets do not matter */
    std::string added = merge_section_text(INI, "host", "RETRY_SCHEDULE: 1m\n");
    // 27 is the length of the expected text, 8 characters up to the end of the [host] line and 19
    // for the setting; change both together.
    EXPECT_EQ(added.substr(added.size() - 27), "\n[host]\nRETRY_SCHEDULE: 1m\n");
    EXPECT_EQ(merge_section_text(INI, "tolvanee", "keep : that\n").find("Keep: this"),
              std::string::npos);
    /* CR LF files stay CR LF */
    EXPECT_EQ(merge_section_text("[A]\r\nx: 1\r\n", "A", "x: 2\n"), "[A]\r\nx: 2\r\n");
}

TEST_F(HostServices, MergeRewritesTheFileAtomically)
{
    write("TOLVANE.INI", INI);
    // An unusual mode, so that a rewrite which fails to carry over the old file's permissions is
    // noticed below.
    chmod((base + "/TOLVANE.INI").c_str(), 0640);
    write("section.txt", "Poll : 7\n");
    ASSERT_EQ(host_merge_config_section("[TolvaneE]", (base + "/section.txt").c_str()), 1);
    EXPECT_EQ(slurp(base + "/TOLVANE.INI"), merge_section_text(INI, "TolvaneE", "Poll : 7\n"));
    struct stat st;
    ASSERT_EQ(stat((base + "/TOLVANE.INI").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    DIR *d = opendir(base.c_str());
    // No temporary file of the rewrite may stay behind in the directory.
    while (struct dirent *e = readdir(d))
        EXPECT_EQ(std::string(e->d_name).find(".tmp"), std::string::npos) << e->d_name;
    closedir(d);
    // A section file that cannot be read fails the call and leaves TOLVANE.INI as the first merge
    // made it.
    EXPECT_EQ(host_merge_config_section("[TolvaneE]", (base + "/missing").c_str()), 0);
    EXPECT_EQ(slurp(base + "/TOLVANE.INI"), merge_section_text(INI, "TolvaneE", "Poll : 7\n"));
}

/* a TOLVANE.INI that links to /etc/tolvane is merged where it leads */
TEST_F(HostServices, MergeWritesThroughALink)
{
    mkdir((base + "/etc").c_str(), 0755);
    write("etc/TOLVANE.INI", INI);
    // The target is relative and so resolves from the link's own directory, base.
    ASSERT_EQ(symlink("etc/TOLVANE.INI", (base + "/TOLVANE.INI").c_str()), 0);
    write("section.txt", "Poll : 9\n");
    ASSERT_EQ(host_merge_config_section("[TolvaneE]", (base + "/section.txt").c_str()), 1);
    struct stat st;
    // lstat looks at the link itself; stat would follow it and report a regular file in either
    // case.
    ASSERT_EQ(lstat((base + "/TOLVANE.INI").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
    EXPECT_EQ(slurp(base + "/etc/TOLVANE.INI"), merge_section_text(INI, "TolvaneE", "Poll : 9\n"));
}

TEST_F(HostServices, TranscriptTemplateIsFilled)
{
    // Filled by position: address, subject, message date, finished, job, started, client. The end
    // comes before the start, as the expected "start-date..end-date" shows.
    TranscriptArgs args = {"ts@x.test", "Hello",      "Mon, 1 Jan 2026", "end-date",
                           "0000002A",  "start-date", "client.test"};
    // A line starting with # is dropped whole, its placeholder included. %% gives one percent
    // sign, and an unknown name stays as written, so a typing error in a template remains visible
    // in the output.
    std::string templ = "# a comment: %{address}\n"
                        "To %{address} about %{subject} (%{message-date})\n"
                        "%{job} %{started}..%{finished} by %{client} for %{sender}\n"
                        "100%% %{unknown} %{transcript}";
    EXPECT_EQ(fill_transcript(templ, &args, "<< 250 ok", "s@y.test"),
              "To ts@x.test about Hello (Mon, 1 Jan 2026)\n"
              "0000002A start-date..end-date by client.test for s@y.test\n"
              "100% %{unknown} << 250 ok");

    write("TE_TS.TOL", templ);
    write("dialogue", ">> MAIL FROM:<a@b>\n");
    std::string body = base + "/body";
    ASSERT_EQ(host_build_transcript((base + "/TE_TS.TOL").c_str(), body.c_str(),
                                    (base + "/dialogue").c_str(), 0, &args),
              1);
    EXPECT_NE(slurp(body).find(">> MAIL FROM:<a@b>"), std::string::npos);
    // Without a template file the call reports failure.
    EXPECT_EQ(host_build_transcript((base + "/none").c_str(), body.c_str(),
                                    (base + "/dialogue").c_str(), 0, &args),
              0);
}

TEST_F(HostServices, StatisticsSurviveInTheStore)
{
    intptr_t set = host_stats_create_set("TolvaneE SMTP Client");
    ASSERT_GT(set, 0);
    ASSERT_EQ(host_stats_add_counter(set, "Total remote jobs processed", 4000, 0, 4, 1), 1);
    // Never counted up, so it shows that a counter at 0 is still exported, and that quotes in a
    // label are escaped there.
    ASSERT_EQ(host_stats_add_counter(set, "Label \"quoted\"", 4001, 0, 4, 1), 1);
    for (int i = 0; i < 3; i++)
        host_stats_add(set, 4000, 1);
    ASSERT_EQ(stats_flush(), 1);
    EXPECT_NE(stats_text().find("Total remote jobs processed"), std::string::npos);
    // Becomes the host label of the exported lines, so it is set before stats_prometheus is
    // called.
    g_host_settings.host_id = "mail1";
    EXPECT_NE(stats_prometheus().find("tolvane_events_total{host=\"mail1\",set=\"TolvaneE SMTP "
                                      "Client\",id=\"4000\",label=\"Total remote jobs "
                                      "processed\"} 3\n"),
              std::string::npos);
    EXPECT_NE(stats_prometheus().find("label=\"Label \\\"quoted\\\"\"} 0\n"), std::string::npos);
    /* a restart finds the same set and keeps the count */
    EXPECT_EQ(host_stats_create_set("TolvaneE SMTP Client"), set);
    // Registering the counter again must not reset it: the 3 from before plus the 2 added next
    // make the 5 checked at the end.
    host_stats_add_counter(set, "Total remote jobs processed", 4000, 0, 4, 1);
    host_stats_add(set, 4000, 2);
    stats_flush();
    std::vector<StatSet> sets;
    queue_store().stats_list(&sets);
    // A second set here would mean that the repeated create call had not found the first by its
    // name.
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].counters[0].value, 5);
}

TEST_F(HostServices, WhatABoundaryCatchesIsLoggedAndGivesTheFailureValue)
{
    struct Thrown {}; /* not a standard exception */
    struct {
        const char *where;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*body)();
        const char *line; /* what the host's log says */
    } cases[] = {
        {"job_open", [] { throw std::runtime_error("the disk is full"); },
         "job_open: the call failed: the disk is full"},
        {"stats_add", [] { throw std::bad_alloc(); }, "stats_add: the call failed: out of memory"},
        {"console route", [] { throw Thrown(); },
         "console route: the call failed: an exception of unknown type"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.where);
        // The body returns 1 only if nothing was thrown, so -1 can come only from the failure
        // value passed in.
        EXPECT_EQ(guarded(c.where, -1,
                          [&] {
                              c.body();
                              return 1;
                          }),
                  -1);
        // The form for bodies without a result: it tells by true or false whether the body ran to
        // its end.
        EXPECT_FALSE(guarded_call(c.where, c.body));
        std::string log = slurp(base + "/logs/tolvane.log");
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
    }
    EXPECT_EQ(guarded("quiet", -1, [] { return 7; }), 7);
    EXPECT_TRUE(guarded_call("quiet", [] {}));
    // A call that succeeds passes its value through and leaves no trace in the log.
    EXPECT_EQ(slurp(base + "/logs/tolvane.log").find("quiet"), std::string::npos);
}

} // namespace
