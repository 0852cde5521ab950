/*
 * host_cli_test.cpp - the `tolvane` program from the outside: init, submit and
 * queue, every kind of bad input (one clear line, a non-zero status, nothing
 * changed), check and version, root's commands working as the owner of the
 * base directory, and a running host driven through its control socket
 * (state, statistics, config get / set / save), stopped by its PID with
 * SIGTERM.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "host_harness.h"

namespace {

// A whole message with a From header, a To header and a one-line body, 65 bytes in all. In the
// bad-input table it keeps the message itself valid, so a refusal there comes from the arguments.
// Cases about a missing sender or a broken recipient header bring their own text instead.
const char *const MESSAGE =
    "From: Ann <ann@origin.test>\nTo: bob@dest.test\nSubject: hi\n\nhello\n";

// Gives each test a fresh base directory, made by the real `init`, and removes it afterwards.
// GoogleTest builds a new fixture object per test, so no queue, configuration or socket passes
// from one test to the next. A fatal failure in SetUp skips the test body, though TearDown still
// runs.
class HostCli : public ::testing::Test {
protected:
    // base lies inside work, so run logs, access lists to be copied in and mount points can sit
    // beside it without showing up in checks that walk base.
    std::string work, base;
    void SetUp() override
    {
        work = make_work_dir("cli");
        base = work + "/base";
        CommandResult r = tolvane({"init", "--base", base, "--myname", "mail.tolvane.test"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // Removes files only. A test that called start_run has to stop that process itself before it
    // ends.
    void TearDown() override { remove_tree(work); }
    /* start_run - `run` in the background, once it answers its control socket. */
    pid_t start_run(const std::string &log)
    {
        pid_t run = spawn({tolvane_path(), "run", "--base", base}, log);
        // `poll` doubles as the readiness probe: it exits 69 while no host runs, so status 0 means
        // the control socket is being served. The failure is recorded with ADD_FAILURE because the
        // fatal ASSERT macros cannot be used in a function that returns a value; the caller still
        // gets the PID and can stop the process.
        if (!wait_until([&] { return tolvane({"poll", "--base", base}).status == 0; }, 15000))
            ADD_FAILURE() << "the run does not answer: " << read_text(log);
        return run;
    }
    nlohmann::json queue_json()
    {
        CommandResult r = tolvane({"queue", "--base", base, "--json"});
        EXPECT_EQ(r.status, 0) << r.err;
        // With exceptions turned off, output that is not JSON becomes a discarded value instead of
        // a throw. Such a value is not an array and does not count as empty, so a test that
        // expects an empty queue fails on garbage rather than passing.
        return nlohmann::json::parse(r.out, nullptr, false);
    }
};

// SetUp has already run the first `init`, so the first part only inspects what it left: files,
// default keys, comment style and modes. The second part replaces TOLVANE.INI with a marker and
// runs `init` again to show that the marker survives.
TEST_F(HostCli, InitWritesOnceAndNeverOverwrites)
{
    for (const char *f : {"TOLVANE.INI", "TE_TS.TOL", "queue/queue.db"})
        EXPECT_EQ(access((base + "/" + f).c_str(), F_OK), 0) << f;
    std::string ini = read_text(base + "/TOLVANE.INI");
    // Each piece is searched for on its own, so the order of keys is not checked, nor that a key
    // stands under a given section.
    for (const char *part : {"[GENERAL]\n", "MYNAME: mail.tolvane.test\n", "[Host]\n",
                             "RETRY_SCHEDULE: 5m,15m,30m,1h,2h,4h\n", "QUEUE_LIFETIME: 5d\n",
                             "DELAY_WARNING: 0\n", "[TolvaneE]\n", "POLL: 30\n", "TIMEOUT: 30\n",
                             "MAXTHREADS: 10\n", "SSLMODE: 2\n", "TRANSCRIPTS: 1\n"})
        EXPECT_NE(ini.find(part), std::string::npos) << part;
    /* no comment line of the module's sections holds the module's separator */
    size_t module = ini.find("[GENERAL]");
    // The search restarts at p + 1, the semicolon itself, so the newline that ends one comment
    // line can also begin the next match. In "\n;a\n;b" the first match is at 0 and the second at
    // 3; skipping past that newline would miss every second line of a comment block.
    for (size_t p = ini.find("\n;", module); p != std::string::npos; p = ini.find("\n;", p + 1)) {
        // Cuts the line without either newline: with p = 0 in "\n;a\n;b" the next newline is at 3,
        // so the length is 3 - 0 - 1 = 2 and the line is ";a".
        std::string line = ini.substr(p + 1, ini.find('\n', p + 1) - p - 1);
        // Comments between the [Host] and [TolvaneE] headers may hold a colon; those before [Host]
        // or after [TolvaneE] may not.
        bool in_host = p > ini.find("[Host]") && p < ini.find("[TolvaneE]");
        if (!in_host) {
            EXPECT_EQ(line.find(':'), std::string::npos) << line;
        }
    }
    struct stat st;
    ASSERT_EQ(stat(base.c_str(), &st), 0);
    // 0711 gives others the execute bit alone: they can open a known name inside the base but
    // cannot list it. The subdirectories below are 0700 and stay closed to them.
    EXPECT_EQ(st.st_mode & 0777, 0711u); /* others pass it to reach submit.sock */
    for (const char *sub : {"/queue", "/tmp", "/logs"}) {
        ASSERT_EQ(stat((base + sub).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
    }

    write_text(base + "/TOLVANE.INI", "; mine\n");
    // This second call has no --myname and still has to succeed, since the existing file is kept
    // and no new one is written.
    CommandResult again = tolvane({"init", "--base", base});
    EXPECT_EQ(again.status, 0);
    EXPECT_NE(again.out.find("kept the existing"), std::string::npos);
    EXPECT_EQ(read_text(base + "/TOLVANE.INI"), "; mine\n");
}

// Runs `init` on file systems from 4k to 512k, and wants one of two outcomes: status 0 with every
// file in place, or an error with the directory exactly as it was before. A half-made base is a
// failure at any size.
TEST_F(HostCli, InitOnAFullDiskLeavesAWholeBaseOrNothing)
{
    // Mounting a tmpfs needs root, so the test fails with a clear text instead of failing later
    // inside the script.
    ASSERT_EQ(geteuid(), 0u) << "this test mounts small file systems; run it as root";
    /* in a mount namespace of its own: a file system of SIZE, the base made
     * new or into a folder that holds a kept TOLVANE.INI; then what is left */
    const char *script = "mount -t tmpfs -o size=$1 tmpfs \"$2\" || exit 99\n"
                         "if [ \"$4\" = kept ]; then mkdir \"$2/base\"; echo '; kept' > "
                         "\"$2/base/TOLVANE.INI\"; fi\n"
                         "\"$3\" init --base \"$2/base\" --myname mail.tolvane.test >/dev/null\n"
                         "echo \"status $?\"\n"
                         "cd \"$2\" && find . -mindepth 1 | sort\n";
    // One mount point serves all the runs. Each mount lives in the namespace of its own `unshare
    // -m` and goes when that shell ends, so the next run finds the directory empty again.
    std::string mount_point = work + "/small";
    ASSERT_EQ(mkdir(mount_point.c_str(), 0700), 0);
    // The names are in byte order, capitals before small letters, which is how sort orders them in
    // the C locale. A new file written by `init` has to be added here at its sorted place.
    const std::string whole = "./base\n./base/TE_TS.TOL\n./base/TOLVANE.INI\n./base/logs\n"
                              "./base/queue\n./base/queue/data\n./base/queue/incoming\n"
                              "./base/queue/queue.db\n./base/tmp\n";
    int failed = 0, made = 0;
    for (const char *size : {"4k", "8k", "16k", "64k", "128k", "512k"}) {
        for (std::string start : {"new", "kept"}) {
            // The word "sh" after the script fills $0, so size is $1, the mount point $2, the
            // program $3 and the start state $4.
            CommandResult r = run_command({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, "sh",
                                           size, mount_point, tolvane_path(), start});
            std::string what = std::string(size) + " " + start + ": " + r.out + r.err;
            // The status of `init` is printed as text, not returned, so a non-zero status here
            // means that the script itself failed, for example 99 when the mount was refused.
            ASSERT_EQ(r.status, 0) << what;
            bool done = r.out.rfind("status 0\n", 0) == 0;
            // All after the first line is the sorted listing; it is empty when nothing was left
            // behind.
            std::string left = r.out.substr(r.out.find('\n') + 1);
            if (done) {
                made++;
                EXPECT_EQ(left, whole) << what;
            } else {
                failed++;
                EXPECT_NE(r.err.find("tolvane init: "), std::string::npos) << what;
                // A failed `init` must take back the base directory too if it made it. In the
                // "kept" case the directory and its TOLVANE.INI were there first, so those two
                // remain and nothing else.
                EXPECT_EQ(left, start == "new" ? "" : "./base\n./base/TOLVANE.INI\n") << what;
            }
        }
    }
    /* the sizes reach from a disk too small for the files to one with room */
    EXPECT_GE(failed, 6);
    // Six sizes with two starts make 12 runs. Without these lower bounds the test could pass with
    // every run on the same side, and one of the two outcomes would never be tried.
    EXPECT_GE(made, 2);
}

// Submits the same message twice with different options and compares the two queue entries. The
// text holds what the options act on: recipients in three headers, a Bcc folded over two lines and
// a lone dot in the middle of the body.
TEST_F(HostCli, SubmitQueuesWhatTheSendmailOptionsSay)
{
    std::string m = "From: ann@origin.test\nTo: Bob <bob@dest.test>, carl@dest.test\n"
                    "Cc: dora@dest.test\nBcc: secret@dest.test,\n  hidden@dest.test\n"
                    "Subject: t\n\nline\n.\nafter the dot\n";
    ASSERT_EQ(tolvane({"submit", "--base", base, "-t"}, m).status, 0);
    // Without -t the address headers are not used, so the job has the one recipient from the
    // command line. The sender "<>" given by -f wins over the From header.
    ASSERT_EQ(tolvane({"submit", "--base", base, "-i", "-f", "<>", "extra@dest.test"}, m).status,
              0);
    nlohmann::json q = queue_json();
    ASSERT_EQ(q.size(), 2u);
    std::vector<std::string> rcpts;
    for (auto &r : q[0]["recipients"])
        rcpts.push_back(r["address"]);
    // The order counts as well: To, Cc, then Bcc, with the address on the folded Bcc line
    // included.
    EXPECT_EQ(rcpts, (std::vector<std::string>{"bob@dest.test", "carl@dest.test", "dora@dest.test",
                                               "secret@dest.test", "hidden@dest.test"}));
    EXPECT_EQ(q[0]["sender"], "ann@origin.test");
    EXPECT_EQ(q[1]["sender"], "<>");
    EXPECT_EQ(q[1]["recipients"].size(), 1u);
    /* without -i the message ends at the lone dot; -t drops the Bcc header */
    std::string first = std::string("From: ann@origin.test\nTo: Bob <bob@dest.test>, "
                                    "carl@dest.test\nCc: dora@dest.test\nSubject: t\n\nline\n");
    EXPECT_EQ(q[0]["size"], first.size());
    // With -i the dot is plain text, and without -t the Bcc header stays, so the message is stored
    // at its full length.
    EXPECT_EQ(q[1]["size"], m.size());

    CommandResult text = tolvane({"queue", "--base", base});
    EXPECT_NE(text.out.find("from ann@origin.test"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("secret@dest.test"), std::string::npos);
}

// Runs commands that must each fail with one line on the error output, then checks once at the end
// that none of them left a trace. Since that last check is shared, it shows that something was
// changed but not by which case.
TEST_F(HostCli, BadInputGivesOneLineAndChangesNothing)
{
    // args is the command line and input is what the program reads on standard input.
    struct Case {
        std::vector<std::string> args;
        std::string input;
    } cases[] = {
        {{"submit", "bob@dest.test"}, MESSAGE}, /* no base */
        {{"submit", "--base", "/nonexistent/tv", "bob@dest.test"}, MESSAGE},
        {{"submit", "--base", "@BASE@", "--bogus", "bob@dest.test"}, MESSAGE},
        {{"submit", "--base", "@BASE@", "bob@dest.test"}, "Subject: no sender\n\nx\n"},
        {{"submit", "--base", "@BASE@", "-f", "ann@origin.test"}, MESSAGE}, /* no recipients */
        {{"submit", "--base", "@BASE@", "-f", "ann@origin.test", "not an address"}, MESSAGE},
        {{"submit", "--base", "@BASE@", "-f", "bad sender@x", "bob@dest.test"}, MESSAGE},
        {{"submit", "--base", "@BASE@", "-t"}, "From: a@b.test\nTo: bob@\n\nx\n"},
        {{"submit", "--base", "@BASE@", "-f"}, MESSAGE},
        {{"queue", "--base", "@BASE@", "--bogus"}, ""},
        {{"frobnicate", "--base", "@BASE@"}, ""},
        {{"init", "--base", "@BASE@/x", "--myname", "bad name\n[TolvaneE]"}, ""},
        {{"poll", "--base", "@BASE@"}, ""},          /* no running host */
        {{"queue", "--base", "@BASE@", "hold"}, ""}, /* nothing selected */
        {{"queue", "--base", "@BASE@", "delete", "zz"}, ""},
        {{"queue", "--base", "@BASE@", "bounce", "2a", "--domain", "dest.test"}, ""},
        {{"queue", "--base", "@BASE@", "retry", "--state", "frozen"}, ""},
        {{"queue", "--base", "@BASE@", "delete", "--all", "--wait", "forever"}, ""},
        {{"queue", "--base", "@BASE@", "delete", "--all", "--wait", "1h"}, ""},
        {{"queue", "--base", "@BASE@", "release", "--domain"}, ""},
        {{"queue", "--base", "@BASE@", "hold", "--frob"}, ""},
        {{"queue", "--base", "@BASE@", "show"}, ""},
        {{"queue", "--base", "@BASE@", "show", "1", "2"}, ""},
        {{"queue", "--base", "@BASE@", "show", "7"}, ""}, /* no such job */
        {{"queue", "--base", "@BASE@", "hold", "7"}, ""}, /* no such job */
        {{"check", "--base", "@BASE@", "extra"}, ""},
        {{"run", "--base", "@BASE@", "--user", "no-such-user-tv"}, ""},
        {{"run", "--base", "@BASE@", "--user", "nobody"}, ""}, /* nobody does not own it */
    };
    std::string ini = read_text(base + "/TOLVANE.INI");
    for (Case &c : cases) {
        // "@BASE@" stands for this test's base directory and is replaced in place, which is why
        // the loops take references. The marker is six characters long, so "@BASE@/x" becomes base
        // + "/x".
        for (std::string &a : c.args)
            if (a.rfind("@BASE@", 0) == 0)
                a = base + a.substr(6);
        CommandResult r = tolvane(c.args, c.input);
        std::string what = c.args[0] + " " + (c.args.size() > 2 ? c.args[2] : "");
        EXPECT_NE(r.status, 0) << what;
        EXPECT_FALSE(r.err.empty()) << what;
        // Counting newlines makes two demands at once: the message is not spread over several
        // lines, and its one line is properly ended.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what << ": " << r.err;
    }
    EXPECT_TRUE(queue_json().empty());
    EXPECT_EQ(read_text(base + "/TOLVANE.INI"), ini);
    // The refused `init` was aimed at base/x with a name that contains a line break and a section
    // header. The path must not exist, so the name has to be judged before anything is created.
    EXPECT_NE(access((base + "/x").c_str(), F_OK), 0);
}

// Checks a fresh base first, then plants three faults in two files and expects a single `check` to
// report them all.
TEST_F(HostCli, CheckJudgesTheConfigurationAndVersionTellsItself)
{
    CommandResult r = tolvane({"check", "--base", base});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    /* init writes no access list: check says so, and is clean */
    EXPECT_NE(r.out.find("TOLVANEE.ACL is absent"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("TOLVANE.INI is clean"), std::string::npos) << r.out;
    std::string ini = base + "/TOLVANE.INI";
    // One fault in the module's section, one in the host's and one in the access list: together
    // they are the "3 problems" of the summary, so `check` must not stop at the first. Another
    // fault planted here changes that count.
    set_ini_value(ini, "TolvaneE", "SSLMODE", "9");
    set_ini_value(ini, "Host", "QUEUE_LIFETIME", "forever");
    write_text(base + "/TOLVANEE.ACL", "example.test,7\n");
    r = tolvane({"check", "--base", base});
    EXPECT_EQ(r.status, 78) << r.out << r.err;
    for (const char *piece :
         {"TOLVANE.INI:", "SSLMODE", "QUEUE_LIFETIME", "TOLVANEE.ACL:1: ", ": 3 problems"})
        EXPECT_NE(r.out.find(piece), std::string::npos) << piece << "\n" << r.out;

    r = tolvane({"version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("tolvane ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find_first_of("0123456789"), std::string::npos) << r.out;
}

/* What stops `run` stops `check` too, with the reason; an absent access list
 * is said; the statuses are those of sysexits (64 usage, 75 try again later,
 * 78 a configuration problem). */
TEST_F(HostCli, CheckFindsWhatStopsRunAndStatusesFollowSysexits)
{
    std::string ini = base + "/TOLVANE.INI";
    struct Case {
        const char *key, *value, *says;
    } cases[] = {
        {"LISTEN", "0.0.0.0:2599", "0.0.0.0:2599 is not a loopback address"},
        {"LISTEN_CERT", "/nonexistent.pem", "STARTTLS needs both a certificate and a key"},
        {"LISTEN_USERS", "missing-users", "missing-users"},
    };
    // Every case starts from the same working file: it is saved, given one fault and written back,
    // so that an earlier fault cannot be what stops a later case.
    for (const Case &c : cases) {
        std::string saved = read_text(ini);
        // A listener on loopback is set first so that the certificate and user-file cases are
        // judged with listening turned on. The first case then overwrites this value with its own
        // LISTEN.
        set_ini_value(ini, "Host", "LISTEN", "127.0.0.1:2599");
        set_ini_value(ini, "Host", c.key, c.value);
        CommandResult check = tolvane({"check", "--base", base});
        EXPECT_EQ(check.status, 78) << c.key << "\n" << check.out;
        EXPECT_NE(check.out.find(c.says), std::string::npos) << c.key << "\n" << check.out;
        CommandResult run = tolvane({"run", "--base", base});
        EXPECT_NE(run.status, 0) << c.key << ": run started where check found a problem";
        write_text(ini, saved);
    }
    set_ini_value(ini, "Host", "LISTEN", "127.0.0.1:2599");
    set_ini_value(ini, "Host", "LISTEN_CERT", "/nonexistent.pem");
    // With both a certificate and a key named, the "needs both" complaint no longer applies, and
    // `check` gets as far as opening the certificate.
    set_ini_value(ini, "Host", "LISTEN_KEY", "/nonexistent.key");
    CommandResult check = tolvane({"check", "--base", base});
    EXPECT_EQ(check.status, 78);
    EXPECT_NE(check.out.find("cannot use the certificate /nonexistent.pem"), std::string::npos)
        << check.out;

    // The result is ignored because `init` writes no access list, so there may be nothing to
    // remove.
    unlink((base + "/TOLVANEE.ACL").c_str());
    // Empty values switch the listener and its certificate off again, and the configuration has to
    // come out clean with the access list still absent.
    set_ini_value(ini, "Host", "LISTEN", "");
    set_ini_value(ini, "Host", "LISTEN_CERT", "");
    set_ini_value(ini, "Host", "LISTEN_KEY", "");
    check = tolvane({"check", "--base", base});
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_NE(check.out.find("TOLVANEE.ACL is absent: the access list is empty"), std::string::npos)
        << check.out;

    EXPECT_EQ(tolvane({"help", "nosuch"}).status, 64);
    EXPECT_EQ(tolvane({"nosuch"}).status, 64);
    EXPECT_EQ(tolvane({"queue", "--base", base, "--nosuch"}).status, 64);
    EXPECT_EQ(tolvane({"poll", "--base", base}).status, 69) << "no running host";
    // A base directory that does not exist gives 66, the sysexits code for missing input, as
    // distinct from 69 for a base whose host is not running.
    EXPECT_EQ(tolvane({"queue", "--base", work + "/none"}).status, 66);
    /* a queue database that cannot be reached now: try again later */
    set_ini_value(ini, "Host", "QUEUE_DATABASE", "postgresql://tolvane@127.0.0.1:1/queue");
    CommandResult submit =
        tolvane({"submit", "--base", base, "-f", "ann@origin.test", "bob@dest.test"}, MESSAGE);
    // 75 tells a calling mail program to keep the message and try again. This step comes last
    // because TOLVANE.INI now points at a database that cannot be reached, and later queue
    // commands would fail too.
    EXPECT_EQ(submit.status, 75) << submit.err;
}

// Hands the base to uid 65534 and then works on it as root. Commands and the background run have
// to act as that owner, so the same search for files of any other owner is made after the submit
// and again after the run.
TEST_F(HostCli, RootWorksAsTheOwnerOfTheBaseDirectory)
{
    ASSERT_EQ(geteuid(), 0u) << "this test shows what root's commands do; run it as root";
    const uid_t nobody = 65534;
    // Only base changes hands; work stays root's, and the new owner has to be able to pass through
    // it to reach base.
    ASSERT_EQ(chmod(work.c_str(), 0755), 0);
    ASSERT_EQ(system(("chown -R 65534:65534 '" + base + "'").c_str()), 0);
    ASSERT_EQ(tolvane({"submit", "--base", base, "-f", "ann@origin.test", "bob@dest.test"}, MESSAGE)
                  .status,
              0);
    /* what root's submit wrote belongs to the owner, as the files before it */
    std::string listing = run_command({"/usr/bin/find", base, "-not", "-user", "65534"}).out;
    EXPECT_EQ(listing, "") << "files that do not belong to the owner";
    CommandResult r = tolvane({"queue", "--base", base, "hold", "--all"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The command works as the owner, yet the log has to name the user who really asked.
    EXPECT_NE(
        read_text(base + "/logs/tolvane.log").find("asked by root (uid 0) on the command line"),
        std::string::npos);

    r = tolvane({"run", "--base", base, "--user", "root"});
    // 77 is the sysexits code for a permission problem: --user may not name someone other than the
    // owner of the base, not even root.
    EXPECT_EQ(r.status, 77);
    EXPECT_NE(r.err.find("belongs to nobody (uid 65534), not to root"), std::string::npos) << r.err;

    /* run as root without --user: the owner runs it */
    set_ini_value(base + "/TOLVANE.INI", "TolvaneE", "NAMESERVERS", "127.0.0.1:26099");
    pid_t run = start_run(work + "/run.log");
    struct stat st;
    ASSERT_EQ(stat(("/proc/" + std::to_string(run)).c_str(), &st), 0);
    // /proc/PID belongs to the effective user of the process, or to root if the process is not
    // dumpable, which a change of uid can bring about.
    EXPECT_EQ(st.st_uid, nobody);
    std::string status = read_text("/proc/" + std::to_string(run) + "/status");
    // The four numbers are the real, effective, saved and file system uid. If the saved one were
    // still 0, the process could turn back into root.
    EXPECT_NE(status.find("\nUid:\t65534\t65534\t65534\t65534\n"), std::string::npos) << status;
    // 0x400 is 1 << 10, the bit of CAP_NET_BIND_SERVICE. The whole field is compared, so any
    // further capability fails the test.
    EXPECT_NE(status.find("\nCapEff:\t0000000000000400\n"), std::string::npos)
        << "only the right to bind ports below 1024 stays\n"
        << status;
    EXPECT_EQ(stop(run, SIGTERM), 0) << read_text(work + "/run.log");
    // Searched again because the run has written to the base in the meantime. Its run.log, created
    // by the test as root, lies in work and is not part of the search.
    listing = run_command({"/usr/bin/find", base, "-not", "-user", "65534"}).out;
    EXPECT_EQ(listing, "");
}

// Shows the difference between `run`, which refuses to start on a broken set-up, and `submit`,
// which accepts mail on the same broken file and only warns.
TEST_F(HostCli, RunRefusesWhatTheModuleWouldRefuse)
{
    /* a control socket path that is not ours is left alone */
    write_text(base + "/tolvane.sock", "not a socket");
    CommandResult r = tolvane({"run", "--base", base});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("tolvane.sock"), std::string::npos) << r.err;
    EXPECT_EQ(read_text(base + "/tolvane.sock"), "not a socket");
    // Removed so that the runs below are refused for their configuration and not for this file.
    unlink((base + "/tolvane.sock").c_str());

    std::string ini = read_text(base + "/TOLVANE.INI");
    size_t module = ini.find("[TolvaneE]");
    /* run refuses each; submit queues all the same, with a warning that says why */
    const struct {
        std::string ini, named;
    } broken[] = {
        {ini.substr(0, module), "[TolvaneE]"},
        {"[Host]\n" + ini.substr(module), "[GENERAL]"},
        {ini.substr(0, module) + " " + ini.substr(module), "[TolvaneE]"}, /* not a header */
    };
    size_t queued = 0;
    for (const auto &b : broken) {
        write_text(base + "/TOLVANE.INI", b.ini);
        r = tolvane({"run", "--base", base});
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(b.named), std::string::npos) << r.err;
        r = tolvane({"submit", "--base", base, "-f", "ann@origin.test", "bob@dest.test"}, MESSAGE);
        EXPECT_EQ(r.status, 0) << r.err;
        // Goes up by one per case, so the queue must hold 1, 2 and then 3 jobs. This proves that
        // each message was really stored and not just reported as queued.
        EXPECT_EQ(queue_json().size(), ++queued);
        EXPECT_NE(r.err.find("tolvane submit: warning: TOLVANE.INI: no " + b.named),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("the message is queued"), std::string::npos) << r.err;
    }
    write_text(base + "/TOLVANE.INI", ini);
    r = tolvane({"submit", "--base", base, "-f", "ann@origin.test", "bob@dest.test"}, MESSAGE);
    EXPECT_EQ(r.status, 0);
    // With the file whole again the warning has to be gone: a good submit prints nothing on the
    // error output.
    EXPECT_EQ(r.err, "");
}

/* mailq for everyone, read by a reader that knows only the classic layout
 * (a header line; per job "ID[*!] SIZE Www Mmm dd hh:mm:ss SENDER", then
 * indented recipients, each optionally under "(reason)"; an empty line; the
 * last line "-- N Kbytes in M Requests."): the owner from the store, another
 * local user through the running host; and the queue's shape. */
TEST_F(HostCli, MailqInTheClassicLayoutForEveryUser)
{
    // mailq is expected in the same directory as the tolvane program. It gets the base through
    // TOLVANE_BASE, as it is called here without --base.
    std::string mailq = tolvane_path().substr(0, tolvane_path().rfind('/')) + "/mailq";
    std::map<std::string, std::string> env = {{"TOLVANE_BASE", base}};
    CommandResult empty = run_command({mailq}, "", env);
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, "Mail queue is empty\n");
    EXPECT_EQ(run_command({mailq, "-x"}, "", env).status, 64);

    // The first address of each row is the sender and the rest are recipients. The senders must
    // differ, because the parser below groups recipients by sender and would merge two jobs of the
    // same one.
    const std::vector<std::vector<std::string>> jobs = {
        {"ann@origin.test", "bob@dest.test", "cy@dest.test"},
        {"dan@origin.test", "eve@other.test"},
    };
    for (const auto &j : jobs) {
        std::vector<std::string> args = {"submit", "--base", base, "-f", j[0]};
        args.insert(args.end(), j.begin() + 1, j.end());
        ASSERT_EQ(tolvane(args, MESSAGE).status, 0);
    }
    // kbytes and requests start at -1, so a listing without its total line fails the count check,
    // and so does empty output, which sets no problem text.
    struct Parsed {
        std::map<std::string, std::vector<std::string>> rcpts; /* sender -> recipients */
        long long kbytes = -1, requests = -1, sizes = 0;
        std::string problem;
    };
    auto parse = [](const std::string &out) {
        Parsed p;
        std::istringstream in(out);
        std::string line, sender;
        std::regex job(R"(^([0-9A-F]+)[*!]? +(\d+) (\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d) +(\S+)$)");
        std::regex reason(R"(^ +\(.+\)$)"), rcpt(R"(^ +(\S+@\S+)$)");
        std::regex total(R"(^-- (\d+) Kbytes in (\d+) Requests?\.$)");
        std::smatch m;
        bool first = true;
        while (std::getline(in, line)) {
            if (first) {
                first = false;
                if (line.rfind("-Queue ID-", 0) != 0)
                    p.problem = "no header line: " + line;
            } else if (std::regex_match(line, m, job)) {
                sender = m[4];
                p.sizes += std::stoll(m[2]);
                // Creates the entry even if no recipient line follows, so a job without recipients
                // is still on record.
                p.rcpts[sender];
            } else if (std::regex_match(line, m, rcpt) && !sender.empty()) {
                p.rcpts[sender].push_back(m[1]);
            } else if (std::regex_match(line, m, total)) {
                p.kbytes = std::stoll(m[1]);
                p.requests = std::stoll(m[2]);
            } else if (!line.empty() && !std::regex_match(line, reason)) {
                // Only the latest problem is kept. An indented address before the first job also
                // ends up here, because a recipient needs a sender to belong to.
                p.problem = "a line of no known form: " + line;
            }
        }
        return p;
    };
    auto check = [&](const CommandResult &r, const std::string &who) {
        EXPECT_EQ(r.status, 0) << who << ": " << r.err;
        Parsed p = parse(r.out);
        EXPECT_EQ(p.problem, "") << who << "\n" << r.out;
        EXPECT_EQ(p.requests, 2) << who << "\n" << r.out;
        // The total is rounded up to whole Kbytes over the sum of the sizes, not per job: sizes of
        // 65 and 65 give (130 + 1023) / 1024 = 1.
        EXPECT_EQ(p.kbytes, (p.sizes + 1023) / 1024) << who << "\n" << r.out;
        for (const auto &j : jobs)
            EXPECT_EQ(p.rcpts[j[0]], std::vector<std::string>(j.begin() + 1, j.end()))
                << who << "\n"
                << r.out;
    };
    check(run_command({mailq, "-v"}, "", env), "the owner, without a running host");

    /* the shape alone while no host runs */
    CommandResult alone = tolvane({"queue", "--base", base, "shape"});
    EXPECT_EQ(alone.status, 0) << alone.err;
    EXPECT_TRUE(std::regex_search(alone.out, std::regex(R"(\nTOTAL +3 +3 +0 +0 +0 +0 +0 +0\n)")))
        << alone.out;
    // The figures count recipients, not jobs: bob and cy make 2 for dest.test, and eve at
    // other.test brings TOTAL to 3 from only two jobs.
    EXPECT_TRUE(std::regex_search(alone.out, std::regex(R"(\ndest\.test +2 +2 )"))) << alone.out;

    /* another user: through the running host only */
    ASSERT_EQ(chmod(work.c_str(), 0755), 0);
    // setpriv changes user and group and drops the supplementary groups, so no right of the
    // calling user is left. It needs root to do so.
    std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                          "--clear-groups", mailq};
    // The queue directory is 0700, so this user depends on a running host to answer; without one
    // the status is 75, try again later.
    EXPECT_EQ(run_command(as_nobody, "", env).status, 75) << "no running host";
    set_ini_value(base + "/TOLVANE.INI", "TolvaneE", "NAMESERVERS", "127.0.0.1:26099");
    pid_t run = start_run(work + "/run.log");
    // The same parser and the same expectations as for the owner: both ways of getting the listing
    // must give the same jobs and totals.
    check(run_command(as_nobody, "", env), "another user");
    EXPECT_NE(read_text(base + "/logs/tolvane.log").find("queue listing for uid 65534"),
              std::string::npos);

    /* the shape with the running host's destinations: deliveries now and limits */
    CommandResult shape = tolvane({"queue", "--base", base, "shape"});
    EXPECT_EQ(shape.status, 0) << shape.err;
    EXPECT_TRUE(
        std::regex_search(shape.out, std::regex(R"(\nTOTAL +3 +3 +0 +0 +0 +0 +0 +0 +[0-9]+ +-\n)")))
        << shape.out;
    // A running host adds two columns to the shape. The last is 20 for dest.test, the value that
    // the `config show -n` test finds to be no change from the DEST_CONCURRENCY default; TOTAL has
    // a dash there.
    EXPECT_TRUE(std::regex_search(shape.out, std::regex(R"(\ndest\.test +2 +2 .* [0-9]+ +20\n)")))
        << shape.out;
    EXPECT_EQ(stop(run, SIGTERM), 0) << read_text(work + "/run.log");
}

/* config show -n after set: only what differs from a new installation, every
 * section; set edits the file and keeps every comment. */
TEST_F(HostCli, ConfigShowOnlyWhatDiffersAfterSet)
{
    std::string ini = base + "/TOLVANE.INI";
    CommandResult r = tolvane({"config", "--base", base, "show", "-n"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "[GENERAL]\nMYNAME: mail.tolvane.test\n");
    // Counts the lines that begin with a semicolon; the comparison is added as 0 or 1. The count
    // is taken before the first `set` and again after the last.
    auto comment_lines = [&] {
        std::istringstream in(read_text(ini));
        size_t n = 0;
        for (std::string l; std::getline(in, l);)
            n += !l.empty() && l[0] == ';';
        return n;
    };
    size_t comments = comment_lines();
    ASSERT_EQ(tolvane({"config", "--base", base, "set", "Host.RETRY_SCHEDULE", "1m,2m"}).status, 0);
    ASSERT_EQ(tolvane({"config", "--base", base, "set", "TolvaneE.POLL", "5"}).status, 0);
    ASSERT_EQ(
        tolvane({"config", "--base", base, "set", "Host.POSTMASTER", "pm@tolvane.test"}).status, 0);
    /* keys init does not write: shown only when they differ from their defaults */
    for (const char *key :
         {"Host.DEST_CONCURRENCY=20", "Host.HOP_LIMIT=9", "TolvaneE.PIPELINING=0"}) {
        // Split at the equals sign: "Host.HOP_LIMIT=9" becomes the key "Host.HOP_LIMIT" and the
        // value "9", passed as two arguments.
        std::string k = key;
        ASSERT_EQ(tolvane({"config", "--base", base, "set", k.substr(0, k.find('=')),
                           k.substr(k.find('=') + 1)})
                      .status,
                  0);
    }
    r = tolvane({"config", "--base", base, "show", "-n"});
    // HOP_LIMIT appears, but DEST_CONCURRENCY and PIPELINING do not, although they were set too:
    // the values given equal their defaults. Whether a key stands in the file does not matter,
    // only whether its value differs.
    EXPECT_EQ(r.out, "[GENERAL]\nMYNAME: mail.tolvane.test\n\n[Host]\nRETRY_SCHEDULE: 1m,2m\n"
                     "POSTMASTER: pm@tolvane.test\nHOP_LIMIT: 9\n\n[TolvaneE]\nPOLL: 5\n");
    EXPECT_EQ(comment_lines(), comments) << "the comments of TOLVANE.INI are kept";
    r = tolvane({"config", "--base", base, "show"});
    EXPECT_NE(r.out.find("QUEUE_LIFETIME: 5d\n"), std::string::npos) << r.out;
    EXPECT_EQ(tolvane({"check", "--base", base}).status, 0);
    EXPECT_EQ(tolvane({"config", "--base", base, "set", "Host.", "x"}).status, 64);
}

// Drives one running host through a fixed series of commands, saves its configuration, restarts it
// and reads the values back. The steps build on each other, so a new one has to fit the state left
// by those before it.
TEST_F(HostCli, RunningHostAnswersItsControlSocket)
{
    // Gives poll a known start value, which the first `config get poll` expects as 1. It also
    // differs from the 7 saved later, so the check after the restart can tell the two apart.
    set_ini_value(base + "/TOLVANE.INI", "TolvaneE", "POLL", "1");
    set_ini_value(base + "/TOLVANE.INI", "TolvaneE", "NAMESERVERS", "127.0.0.1:26099");
    pid_t run = start_run(work + "/run.log");
    std::string sock = base + "/tolvane.sock";
    struct stat st;
    ASSERT_EQ(lstat(sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Only the owner can connect to this socket.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Run in order against the same host. Refused steps must leave the value alone, and the last
    // accepted ones, poll 7 and the helo name, are what `save` has to write further down.
    struct Step {
        std::vector<std::string> args;
        int status;
        std::string out;
    } steps[] = {
        {{"pause"}, 0, "online, paused\n"},
        {{"resume"}, 0, "online, not paused\n"},
        {{"offline"}, 0, "offline, not paused\n"},
        {{"online"}, 0, "online, not paused\n"},
        {{"config", "get", "poll"}, 0, "1\n"},
        /* a negative number is a value, and "--" ends the options */
        {{"config", "set", "poll", "-1"}, 0, "Config.poll: done\n"},
        {{"config", "get", "poll"}, 0, "-1\n"},
        {{"config", "set", "--", "Config.poll", "-2"}, 0, "Config.poll: done\n"},
        {{"config", "set", "poll", "-x"}, 64, ""},
        {{"config", "set", "Config.poll", "7"}, 0, "Config.poll: done\n"},
        {{"config", "get", "Config.POLL"}, 0, "7\n"},
        {{"config", "set", "poll", "seven"}, 64, ""},
        {{"config", "get", "Config.nothing"}, 9, ""},
        {{"config", "get", "nothing"}, 9, ""},
        {{"config", "set", "helo", "client.tolvane.test"}, 0, "Config.helo: done\n"},
        {{"config", "get", "helo"}, 0, "client.tolvane.test\n"},
        {{"config", "get", "acl"}, 13, ""}, /* no TOLVANEE.ACL yet */
        {{"config", "set", "acl", work + "/missing.acl"}, 13, ""},
        {{"config", "get", "--file", "poll"}, 64, ""},
        {{"config", "frob"}, 64, ""},
    };
    for (Step &s : steps) {
        std::vector<std::string> args = s.args;
        // The base goes in right after the first word, so {"config", "get", "poll"} is run as
        // `config --base DIR get poll`. It must stand before a "--" in the step, which would end
        // the options.
        args.insert(args.begin() + 1, {"--base", base});
        CommandResult r = tolvane(args);
        std::string what = s.args.back();
        EXPECT_EQ(r.status, s.status) << what << ": " << r.err;
        if (s.status == 0) {
            EXPECT_EQ(r.out, s.out) << what;
        } else {
            // For a refused step only the status and the presence of an error text are checked;
            // its standard output is not compared.
            EXPECT_FALSE(r.err.empty()) << what;
        }
    }

    /* the access list is a file variable: set copies a file over it, get prints it */
    write_text(work + "/new.acl", "example.test FORBID\n");
    CommandResult set = tolvane({"config", "--base", base, "set", "Config.acl", work + "/new.acl"});
    EXPECT_EQ(set.status, 0) << set.err;
    CommandResult get = tolvane({"config", "--base", base, "get", "Config.acl"});
    EXPECT_EQ(get.status, 0) << get.err;
    // What `get` prints is compared with the file in the base, not with new.acl, and must not be
    // empty, or two empty texts would pass as equal.
    EXPECT_EQ(get.out, read_text(base + "/TOLVANEE.ACL"));
    EXPECT_FALSE(get.out.empty());
    EXPECT_EQ(system(("test -z \"$(ls -A '" + base + "/tmp')\"").c_str()), 0)
        << "temporary copies are removed";

    /* save merges the module's section; the host's keys and comments stay */
    CommandResult save = tolvane({"config", "--base", base, "save"});
    EXPECT_EQ(save.status, 0) << save.err;
    std::string ini = read_text(base + "/TOLVANE.INI");
    // The saved key is spelled "Poll : 7", not "POLL: 7" as `init` would write it; this is the
    // form in which the module's section is written back.
    EXPECT_NE(ini.find("Poll : 7"), std::string::npos) << ini;
    EXPECT_NE(ini.find("HELO : client.tolvane.test"), std::string::npos) << ini;
    EXPECT_NE(ini.find("RETRY_SCHEDULE: 5m,15m,30m,1h,2h,4h"), std::string::npos);
    EXPECT_NE(ini.find("; MYNAME is the name of this mail host"), std::string::npos);
    EXPECT_NE(ini.find("SERVER_PORT: 25"), std::string::npos); /* never written by the module */

    CommandResult stats = tolvane({"stats", "--base", base});
    EXPECT_EQ(stats.status, 0);
    EXPECT_NE(stats.out.find("Total remote jobs processed"), std::string::npos) << stats.out;

    /* a restarted host reads the saved values back */
    EXPECT_EQ(stop(run, SIGTERM), 0) << read_text(work + "/run.log");
    // The restart proves that the values come from the file: what was only set in the first
    // process ended with it.
    run = start_run(work + "/run2.log");
    for (const auto &[name, value] :
         {std::pair<std::string, std::string>{"poll", "7\n"}, {"helo", "client.tolvane.test\n"}}) {
        CommandResult back = tolvane({"config", "--base", base, "get", name});
        EXPECT_EQ(back.status, 0) << back.err;
        EXPECT_EQ(back.out, value) << name << " after a restart";
    }

    EXPECT_EQ(stop(run, SIGTERM), 0) << read_text(work + "/run2.log");
    // lstat must fail here, since a clean stop removes the socket's path as well.
    EXPECT_NE(lstat(sock.c_str(), &st), 0) << "the socket goes with the run";
    /* statistics stay readable without a running host */
    stats = tolvane({"stats", "--base", base, "--json"});
    EXPECT_EQ(stats.status, 0) << stats.err;
    EXPECT_TRUE(nlohmann::json::parse(stats.out, nullptr, false).is_array());
}

} // namespace
