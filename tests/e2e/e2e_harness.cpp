/*
 * e2e_harness.cpp - processes, peers, installations and the expected bytes of
 * the end-to-end tests (see e2e_harness.h).
 *
 * Talks to tests/peers/e2e/peers.sh (start, rules, stop of every server), the
 * built `tolvane` in TV_BIN_DIR (init, run, submit, queue, stats, poll) and
 * the files the peers and the system write.
 */
#include "tests/e2e/e2e_harness.h"
#include "tests/support/process_helpers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace e2e {

const char *const BROKEN_ADDR = "127.0.0.5";
const char *const DOWN1_ADDR = "127.0.0.6";
const char *const DOWN2_ADDR = "127.0.0.8";
// The constructor of Tolvane passes this name to init, and the Received pattern in check_transfer
// spells it out again with escaped dots, so both have to change together.
const char *const CLIENT_NAME = "client.e2e.test";

namespace {

std::string source_dir()
{
    return tvtest::source_dir(".");
}
std::string bin_dir()
{
    return tvtest::bin_dir(".");
}

bool starts_ci(const std::string &text, const char *prefix)
{
    // The length is checked first, so a text shorter than the prefix is no match. An empty prefix
    // matches any text.
    size_t n = strlen(prefix);
    return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

/* visible - bytes as printable text, for failure messages. */
std::string visible(const std::string &s)
{
    std::string out;
    // The unsigned type matters for bytes from 128 up: 0xe9 prints as \xe9, while a negative char
    // would be widened and print as ffffffe9.
    for (unsigned char c : s) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c < ' ' || c >= 127) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else
            out += (char)c;
    }
    return out;
}

// Null until PeerEnvironment::SetUp runs. run_program checks for that and puts its files in /tmp;
// peers() does not check.
Peers *g_peers = nullptr;

} // namespace

/* ---- processes ---- */

double slow_factor()
{
    // Worked out once, at the first call, so later changes to the environment have no effect. A
    // value that is not a positive number falls through to the sanitizer check. With TV_E2E_SLOW=2
    // the 20 seconds in Tolvane::start become 40.
    static double f = [] {
        const char *v = getenv("TV_E2E_SLOW");
        if (v && atof(v) > 0)
            return atof(v);
        /* sanitizer builds: the options are set by scripts/test.sh and CI */
        if (getenv("ASAN_OPTIONS") || getenv("TSAN_OPTIONS"))
            return 3.0;
        return 1.0;
    }();
    return f;
}

std::string read_text(const std::string &path)
{
    return tvtest::read_file(path);
}

bool write_text(const std::string &path, const std::string &content)
{
    // The content goes to a neighbour file that is then renamed over the target, so a peer or the
    // system reading at that moment finds the old or the new text but no half-written one. Two
    // threads must not write the same path at once, as they would share the .tmp name.
    std::string tmp = path + ".tmp";
    if (!tvtest::write_file(tmp, content))
        return false;
    return rename(tmp.c_str(), path.c_str()) == 0;
}

bool wait_until(const std::function<bool()> &done, double seconds)
{
    return tvtest::wait_until(done, static_cast<int>(seconds * 1000), 100);
}

/* spawn - argv with stdin, stdout and stderr from and to the given files. */
static pid_t spawn(const std::vector<std::string> &argv, const std::string &in,
                   const std::string &out, const std::string &err)
{
    tvtest::StartOptions o;
    o.input = in;
    // An empty name asks for null input, which is how run_program and Tolvane::start run a program
    // that gets nothing on stdin.
    o.input_null = in.empty();
    o.log = out;
    o.error_log = err;
    o.open_fail_exit = 126;
    return tvtest::start_process(argv, o);
}

/* wait_pid - the exit status of pid within seconds, or -1 (still running). */
static int wait_pid(pid_t pid, double seconds)
{
    int st = 0;
    int r = tvtest::wait_process(pid, static_cast<int>(seconds * 1000), &st, 5);
    if (r == 1)
        return tvtest::exit_code(st);
    // A failed wait gives -2, apart from -1 for a process that is still running, because callers
    // send SIGKILL on -1 alone.
    return r < 0 ? -2 : -1;
}

RunResult run_program(const std::vector<std::string> &argv, const std::string &input, int timeout_s)
{
    static std::atomic<int> serial{0}; /* its files' names: threads may run programs at once */
    // The process id keeps test binaries apart and the serial keeps threads apart, as in
    // /tmp/run-4711-3.out. /tmp serves until Peers::start has made its work folder, since the
    // script calls before that also come through here.
    std::string stem = (g_peers && !g_peers->dir().empty() ? g_peers->dir() : "/tmp") + "/run-" +
                       std::to_string(getpid()) + "-" + std::to_string(++serial);
    std::string in;
    if (!input.empty()) {
        in = stem + ".in";
        write_text(in, input);
    }
    RunResult r;
    pid_t pid = spawn(argv, in, stem + ".out", stem + ".err");
    if (pid < 0) {
        r.err = "fork failed";
        return r;
    }
    // The caller's limit is stretched by slow_factor(), so callers pass the time for a normal
    // build.
    r.status = wait_pid(pid, timeout_s * slow_factor());
    // After the kill the process is waited for again, so that it leaves no zombie and has stopped
    // writing before its output is read below. The result still carries what it wrote up to then,
    // with status -1 for the timeout.
    if (r.status == -1) {
        kill(pid, SIGKILL);
        wait_pid(pid, 10);
        r.status = -1;
    }
    r.out = read_text(stem + ".out");
    r.err = read_text(stem + ".err");
    unlink((stem + ".out").c_str());
    unlink((stem + ".err").c_str());
    if (!in.empty())
        unlink(in.c_str());
    return r;
}

std::string sanitizer_report(const std::string &text)
{
    static const char *const MARKS[] = {
        "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
        "ThreadSanitizer:",        "runtime error:",       "ERROR: UndefinedBehaviorSanitizer"};
    // The order of the list decides, not the position in the text: an AddressSanitizer mark is
    // reported even if a "runtime error:" stands before it.
    for (const char *m : MARKS) {
        size_t at = text.find(m);
        if (at != std::string::npos) {
            // Go back to the start of the line holding the mark, so that whatever the sanitizer
            // printed in front of it is kept, then take at most 1500 bytes from there.
            size_t from = text.rfind('\n', at);
            from = from == std::string::npos ? 0 : from + 1;
            return text.substr(from, 1500);
        }
    }
    return "";
}

/* ---- the servers ---- */

const std::vector<Server> &servers()
{
    static const std::vector<Server> all = {
        {Kind::postfix, "postfix", "pf", "pf", "pf", "127.0.0.2", "127.0.0.12"},
        {Kind::aiosmtpd, "aiosmtpd", "py", "py", "pyplain", "127.0.0.3", "127.0.0.13"},
        {Kind::node, "smtp-server", "js", "js", "jsplain", "127.0.0.4", "127.0.0.14"},
    };
    return all;
}

const Server &server(Kind kind)
{
    for (const Server &s : servers())
        if (s.kind == kind)
            return s;
    // A kind that is not in the table yields the first entry, so there is a reference to return in
    // any case. It stays valid because the table is static.
    return servers().front();
}

namespace {

// Starts out non-empty so that a test checking it also notices when the environment was never set
// up. An empty text means that the start succeeded.
std::string g_peers_problem = "the peers were never started";

/* PeerEnvironment - the peers of one test binary around all of its tests. */
class PeerEnvironment : public testing::Environment {
public:
    PeerEnvironment(const char *label, int smtp, int dns, bool broken)
        : peers_(label, smtp, dns), broken_(broken)
    {
    }
    void SetUp() override
    {
        // Set before the start because the script runs inside start() go through run_program,
        // which looks at g_peers. A failed start is kept as text for the tests to report and does
        // not throw here.
        g_peers = &peers_;
        g_peers_problem = peers_.start(broken_);
    }
    // Runs after the last test, which lets stop() decide from the overall result whether to keep
    // the files. After a start that failed halfway it ends the servers that did come up.
    void TearDown() override { peers_.stop(); }

private:
    Peers peers_;
    bool broken_;
};

} // namespace

Peers &peers()
{
    // Must not be called before SetUp has run, as the pointer is null until then.
    return *g_peers;
}
const std::string &peers_problem()
{
    return g_peers_problem;
}

void use_peers(const char *label, int smtp_port, int dns_port, bool with_broken_tls)
{
    // Has to happen before RUN_ALL_TESTS. GoogleTest takes ownership of the environment, so
    // nothing here deletes it.
    testing::AddGlobalTestEnvironment(
        new PeerEnvironment(label, smtp_port, dns_port, with_broken_tls));
}

Peers::Peers(std::string label, int smtp_port, int dns_port)
    : label_(std::move(label)), smtp_port_(smtp_port), dns_port_(dns_port)
{
}

std::string Peers::script(const std::vector<std::string> &args, bool *ok) const
{
    std::vector<std::string> argv = {"/bin/bash", source_dir() + "/tests/peers/e2e/peers.sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    // A timeout gives status -1 and so counts as a failure like a non-zero exit. Both output
    // streams are returned, stderr first, for use in the caller's message.
    RunResult r = run_program(argv, "", 90);
    *ok = r.status == 0;
    return r.err + r.out;
}

// Returns an empty text once all servers run, otherwise the reason. The order matters: the lock is
// taken before anything shared is touched, and leftovers of an earlier run are ended before new
// servers need the same ports.
std::string Peers::start(bool with_broken_tls)
{
    if (geteuid() != 0)
        return "the Postfix peer needs root (a private instance is started as root)";
    /* One run of this binary at a time on the machine: the ports are fixed. The
     * lock goes with the process, also when it dies. */
    std::string lock_file = "/tmp/tv-e2e-" + label_ + ".lock";
    // A flock belongs to the open file and is shared by inherited descriptors. Without O_CLOEXEC a
    // server started below could hold the lock after this process has ended.
    lock_fd_ = open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_fd_ < 0)
        return "cannot open " + lock_file;
    // The lock is tried without blocking so that the wait can end after 900 seconds.
    if (!wait_until([&] { return flock(lock_fd_, LOCK_EX | LOCK_NB) == 0; }, 900))
        return "another run of this test binary still holds " + lock_file;
    /* The folder of an earlier run that did not end cleanly: end what it
     * started (its files stay for inspection). */
    std::string last_file = "/tmp/tv-e2e-" + label_ + ".last";
    std::string last = read_text(last_file);
    std::error_code ec;
    if (!last.empty() && fs::is_directory(last, ec)) {
        for (const auto &e : fs::directory_iterator(last, ec)) {
            // The file's stem is the name the server is stopped by: py.pid leads to "stop <folder>
            // py". The result is ignored, as the server may be gone already.
            if (e.path().extension() == ".pid") {
                bool ok;
                script({"stop", last, e.path().stem().string()}, &ok);
            }
        }
    }
    dir_ = tvtest::make_temp_dir("/tmp/tv-e2e-" + label_ + "-");
    if (dir_.empty())
        return "cannot make a work folder under /tmp";
    chmod(dir_.c_str(), 0755); /* Postfix's pipe runs as nobody and reads its files here */
    // Written before the first server starts, so that the next run can find and end the servers
    // even if this one dies during the steps below.
    write_text(last_file, dir_);

    struct Step {
        std::string name;
        std::vector<std::string> args;
    };
    std::string port = std::to_string(smtp_port_);
    // The name of a step is what stop() later hands to the script, so for the mail servers it must
    // equal the name among the arguments.
    std::vector<Step> steps = {
        {"dns", {"start", "dns", dir_, std::to_string(dns_port_)}},
        {"pf", {"start", "postfix", dir_, "pf", "127.0.0.2", "127.0.0.12", port}},
        {"py", {"start", "aiosmtpd", dir_, "py", "127.0.0.3", port, "tls"}},
        {"pyplain", {"start", "aiosmtpd", dir_, "pyplain", "127.0.0.13", port}},
        {"js", {"start", "node", dir_, "js", "127.0.0.4", port, "tls"}},
        {"jsplain", {"start", "node", dir_, "jsplain", "127.0.0.14", port}},
    };
    if (with_broken_tls)
        steps.push_back({"broken", {"start", "broken", dir_, "broken", BROKEN_ADDR, port}});
    for (const Step &s : steps) {
        bool ok;
        std::string text = script(s.args, &ok);
        if (!ok)
            return "starting " + s.name + " failed: " + text;
        // Recorded after success and in starting order, which stop() walks backwards.
        started_.push_back(s.name);
    }
    return "";
}

void Peers::stop()
{
    // Last started, first stopped, so the name server outlives the mail servers. Failures are
    // ignored so that the remaining servers still get their turn.
    for (auto it = started_.rbegin(); it != started_.rend(); ++it) {
        bool ok;
        script({"stop", dir_, *it}, &ok);
    }
    started_.clear();
    const testing::UnitTest *u = testing::UnitTest::GetInstance();
    // Any value of TV_E2E_KEEP, even an empty one, keeps the folder. The .last file is removed
    // along with the folder and otherwise stays, so the next start can still look there for
    // leftover servers.
    if (!dir_.empty() && u->Passed() && !getenv("TV_E2E_KEEP")) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
        unlink(("/tmp/tv-e2e-" + label_ + ".last").c_str());
    } else if (!dir_.empty()) {
        fprintf(stderr, "e2e: the peers' and installations' files are kept in %s\n", dir_.c_str());
    }
    // Comes last because a waiting run goes on as soon as the lock is free, and it needs the ports
    // and the .last file.
    if (lock_fd_ >= 0)
        close(lock_fd_); /* releases the lock */
    lock_fd_ = -1;
}

std::vector<Arrival> Peers::arrivals(const std::string &peer) const
{
    std::vector<Arrival> out;
    std::string cap = dir_ + "/" + peer + "/capture/";
    std::istringstream lines(read_text(cap + "messages.jsonl"));
    std::string line;
    while (std::getline(lines, line)) {
        // Parsing without exceptions turns a broken line, such as one the peer is still writing,
        // into a value that is no object, and it is skipped.
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_object())
            continue;
        Arrival a;
        a.peer = peer;
        a.mail_from = j.value("mail_from", std::string());
        if (a.mail_from == "<>")
            a.mail_from.clear(); /* aiosmtpd keeps the null sender as written */
        a.tls = j.value("tls", false);
        a.helo = j.value("helo", std::string());
        if (j.contains("auth") && j["auth"].is_string())
            a.auth = j["auth"].get<std::string>();
        // Tells a peer that does not record the options from one that recorded an empty list.
        a.options_recorded = j.contains("mail_options");
        if (a.options_recorded)
            for (const auto &o : j["mail_options"])
                a.mail_options.push_back(o.get<std::string>());
        // A missing rcpt_tos becomes a null value here, and looping over null adds no recipients.
        for (const auto &r : j["rcpt_tos"])
            a.rcpts.push_back(r.get<std::string>());
        std::string data = read_text(cap + j.value("file", std::string()));
        if (j.contains("queue_id")) {
            /* Postfix: its own Received header first, lines ended by LF */
            size_t end = 0;
            if (starts_ci(data, "Received:")) {
                end = data.find('\n');
                // Step over the folded lines of the header. In "Received: from x\n\tby y\nFrom: a"
                // the first line end is followed by a tab, so the search moves on to the one after
                // "y", and the data then begins at "From:".
                while (end != std::string::npos && end + 1 < data.size() &&
                       (data[end + 1] == ' ' || data[end + 1] == '\t'))
                    end = data.find('\n', end + 1);
                end = end == std::string::npos ? data.size() : end + 1;
            }
            std::string crlf;
            crlf.reserve(data.size() + data.size() / 40);
            // A CR goes in front of each LF, so that the data has the line ends check_transfer
            // expects from any peer.
            for (size_t i = end; i < data.size(); i++) {
                if (data[i] == '\n')
                    crlf += '\r';
                crlf += data[i];
            }
            data.swap(crlf);
        }
        a.data = std::move(data);
        out.push_back(std::move(a));
    }
    return out;
}

std::vector<Arrival> Peers::arrivals_for(const std::string &peer,
                                         const std::vector<std::string> &rcpts) const
{
    std::vector<Arrival> out;
    // One matching recipient is enough, and a message to several of them is still returned once.
    // The list is a temporary of this loop, so its entries can be moved out.
    for (Arrival &a : arrivals(peer)) {
        bool mine = false;
        for (const std::string &r : a.rcpts)
            mine = mine || std::find(rcpts.begin(), rcpts.end(), r) != rcpts.end();
        if (mine)
            out.push_back(std::move(a));
    }
    return out;
}

int Peers::connections(const std::string &peer) const
{
    std::string text = read_text(dir_ + "/" + peer + "/capture/connections.log");
    // One connection is one line, and a line counts once its newline is written.
    return (int)std::count(text.begin(), text.end(), '\n');
}

std::string Peers::start_server(const std::string &kind, const std::vector<std::string> &args)
{
    std::vector<std::string> all = {"start", kind, dir_};
    all.insert(all.end(), args.begin(), args.end());
    bool ok;
    std::string text = script(all, &ok);
    if (!ok)
        return "starting " + kind + " failed: " + text;
    // The first argument has to be the server's name, because stop() uses it to end the server.
    if (!args.empty())
        started_.push_back(args[0]);
    return "";
}

bool Peers::set_rules(const std::string &peer, const nlohmann::json &rules)
{
    // The file must be in place before the script is told about it. False means that the write or
    // the script failed.
    if (!write_text(dir_ + "/" + peer + "/rules.json", rules.dump()))
        return false;
    bool ok;
    script({"rules", dir_, peer}, &ok);
    return ok;
}

/* ---- the system ---- */

Tolvane::Tolvane(const std::string &scenario) : scenario_(scenario)
{
    static std::atomic<int> serial{0}; /* its files' names: threads may run programs at once */
    std::string stem;
    // Other characters than letters and digits become '-', so "tls/plain 1" gives a folder like
    // tv-3-tls-plain-1. The serial keeps folders apart when two scenarios agree in their first 60
    // characters.
    for (char c : scenario)
        stem += isalnum((unsigned char)c) ? c : '-';
    base_ = peers().dir() + "/tv-" + std::to_string(++serial) + "-" + stem.substr(0, 60);
    RunResult r = command({"init", "--myname", CLIENT_NAME});
    // The settings below edit the files of a finished init, so they are skipped when it fails.
    // command() has already noted the problem.
    if (r.status != 0)
        return;
    mkdir((base_ + "/logs/sessions").c_str(), 0700);
    std::string ns = "127.0.0.1:" + std::to_string(peers().dns_port());
    const std::pair<const char *, std::string> module[] = {
        {"POLL", "1"},
        {"TIMEOUT", "20"},
        {"SERVER_PORT", std::to_string(peers().smtp_port())},
        {"NAMESERVERS", ns},
        {"DNS_TIMEOUT", "3"},
        {"DNS_RETRIES", "2"},
        {"MAXTHREADS", "4"},
        {"SSLMODE", "0"},
        {"SESSION_LOGGING", "logs/sessions"},
        {"SESSION_LOGMODE", "1"},
        {"LOG_VERBOSE", "1"},
        {"TRANSCRIPTS", "1"},
    };
    for (const auto &kv : module)
        set("TolvaneE", kv.first, kv.second);
    set("Host", "RETRY_SCHEDULE", "2s");
    set_acl({}); /* the peers are loopback exchangers */
    set("Host", "SHUTDOWN_WAIT", "20s");
    /* mail for this machine stays in the test's own folders */
    mkdir((base_ + "/mail").c_str(), 0700);
    set("Host", "MAIL_SPOOL", base_ + "/mail");
    set("Host", "ALIAS_FILE", base_ + "/aliases");
}

Tolvane::~Tolvane()
{
    // Ends a run that a test left going. The text from stop() is lost here, so a test that wants
    // to check it calls stop() itself before.
    if (pid_ > 0)
        stop();
}

// Replaces the key's line in the section or adds one. The section must be in the file already, as
// no header is written. The file is read and rewritten whole on each call.
void Tolvane::set(const std::string &section, const std::string &key, const std::string &value)
{
    std::string path = base_ + "/TOLVANE.INI";
    std::istringstream in(read_text(path));
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    std::string head = "[" + section + "]";
    // An index equal to the number of lines means "not found" for at and "up to the end of the
    // file" for end, which is right for the last section.
    size_t at = lines.size(), end = lines.size();
    bool inside = false;
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string &l = lines[i];
        if (!l.empty() && l[0] == '[') {
            if (inside) {
                end = i;
                break;
            }
            inside = strcasecmp(l.c_str(), head.c_str()) == 0;
            continue;
        }
        // The colon belongs to the comparison, so that setting LOG would not hit LOG_VERBOSE. If
        // the key occurs twice in the section, the later line is replaced.
        if (inside && starts_ci(l, (key + ":").c_str()))
            at = i;
    }
    std::string entry = key + ": " + value;
    if (at < lines.size()) {
        lines[at] = entry;
    } else {
        /* end of the section, before the blank lines that close it */
        size_t put = end;
        // With the lines "[A]", "K: 1", "" and "[B]", end is 3 and put goes back to 2, so the new
        // entry lands right below "K: 1" and the blank line still separates the sections.
        while (put > 0 && lines[put - 1].empty())
            put--;
        lines.insert(lines.begin() + (long)put, entry);
    }
    std::string out;
    for (const std::string &l : lines)
        out += l + "\n";
    write_text(path, out);
}

void Tolvane::set_acl(const std::vector<std::string> &entries)
{
    std::string text;
    for (const std::string &e : entries)
        text += e + "\r\n";
    // Replaces the whole list: entries of an earlier call are gone, while the loopback exchangers
    // are written each time, after the given entries.
    write_text(base_ + "/TOLVANEE.ACL", text + tvtest::kLoopbackExchangers);
}

void Tolvane::note_problem(const std::string &what, const RunResult &r)
{
    std::string s = sanitizer_report(r.err);
    // Collected rather than returned, so that a report from a short command shows up in the text
    // of the next stop() that ends a run.
    if (!s.empty())
        problems_.push_back(what + ": sanitizer report:\n" + s);
}

RunResult Tolvane::command(const std::vector<std::string> &args, const std::string &input)
{
    std::vector<std::string> argv = {bin_dir() + "/tolvane"};
    // The subcommand comes first and --base right behind it: {"queue", "--json"} becomes "tolvane
    // queue --base <folder> --json". The list must not be empty, or at() throws.
    argv.push_back(args.at(0));
    argv.push_back("--base");
    argv.push_back(base_);
    argv.insert(argv.end(), args.begin() + 1, args.end());
    RunResult r = run_program(argv, input, 120);
    note_problem("tolvane " + args[0], r);
    // A non-zero status of "run" is left to the caller to judge; for other commands it is a
    // problem.
    if (r.status != 0 && args[0] != "run")
        problems_.push_back("tolvane " + args[0] + " ended with " + std::to_string(r.status) +
                            ": " + r.err.substr(0, 500));
    return r;
}

std::string Tolvane::start(const std::vector<std::string> &extra)
{
    std::string sock = base_ + "/tolvane.sock";
    std::vector<std::string> argv = {bin_dir() + "/tolvane", "run", "--base", base_, "--verbose"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_ = spawn(argv, "", base_ + "/run.out", base_ + "/run.err");
    if (pid_ < 0)
        return "fork failed";
    int st = -1; /* the run's exit status once it ended (it is reaped by the first look) */
    bool up = wait_until(
        [&] {
            // An ended process can be reaped once, so the status is kept and the process is not
            // waited for again.
            if (st < 0)
                st = wait_pid(pid_, 0);
            return st >= 0 || access(sock.c_str(), F_OK) == 0;
        },
        20 * slow_factor());
    // Look once more, because the run can open its socket and end right after.
    if (st < 0)
        st = wait_pid(pid_, 0);
    if (st >= 0) {
        // The process is reaped and its number may be reused, so stop() must not signal it.
        pid_ = -1;
        return "tolvane run ended at once with " + std::to_string(st) + ": " +
               read_text(base_ + "/run.err").substr(0, 2000);
    }
    // The process still runs in this case. pid_ is kept so that stop() or the destructor can end
    // it.
    if (!up)
        return "tolvane run did not open its control socket";
    return "";
}

// Waits for a run that should end without a signal and returns its exit status, or a negative
// number if there is no run or it has not ended. Once it has ended, stop() returns at once, and
// the run's messages are read with run_output().
int Tolvane::ended_by_itself(double seconds)
{
    if (pid_ <= 0)
        return -1;
    int st = wait_pid(pid_, seconds * slow_factor());
    if (st >= 0)
        pid_ = -1;
    return st;
}

std::string Tolvane::stop()
{
    if (pid_ <= 0)
        return "";
    kill(pid_, SIGTERM);
    int st = wait_pid(pid_, 40 * slow_factor());
    std::string why;
    if (st == -1) {
        kill(pid_, SIGKILL);
        wait_pid(pid_, 10);
        why = "tolvane run did not stop within the bounded wait after SIGTERM";
    } else if (st != 0) {
        why = "tolvane run ended with status " + std::to_string(st);
    }
    pid_ = -1;
    // Read after the process has ended, since LeakSanitizer reports at exit. Problems noted from
    // the short commands are added below and then cleared, so that the next run starts with none.
    std::string err = read_text(base_ + "/run.err");
    std::string s = sanitizer_report(err);
    if (!s.empty())
        why += (why.empty() ? "" : "; ") + std::string("sanitizer report of tolvane run:\n") + s;
    for (const std::string &p : problems_)
        why += (why.empty() ? "" : "\n") + p;
    problems_.clear();
    return why;
}

std::string Tolvane::submit(const std::string &sender, const std::vector<std::string> &rcpts,
                            const std::string &msg)
{
    // The "--" keeps the recipients apart from the options, even if an address begins with a dash.
    std::vector<std::string> args = {"submit", "-i", "-f", sender, "--"};
    args.insert(args.end(), rcpts.begin(), rcpts.end());
    RunResult r = command(args, msg);
    if (r.status != 0)
        return "tolvane submit ended with " + std::to_string(r.status) + ": " + r.err;
    return "";
}

nlohmann::json Tolvane::queue()
{
    RunResult r = command({"queue", "--json"});
    nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    // Output that cannot be read gives the same empty array as an empty queue. Use queue_empty()
    // where the difference matters.
    return j.is_array() ? j : nlohmann::json::array();
}

std::map<int, long long> Tolvane::stats()
{
    std::map<int, long long> out;
    RunResult r = command({"stats", "--json"});
    nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    if (!j.is_array())
        return out;
    for (const auto &set : j)
        for (const auto &c : set.value("counters", nlohmann::json::array()))
            out[c.value("id", 0)] += c.value("value", 0LL);
    return out;
}

bool Tolvane::poll()
{
    return command({"poll"}).status == 0;
}

bool Tolvane::queue_empty()
{
    RunResult r = command({"queue", "--json"});
    nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    // All three conditions are needed, so that a failed command or unreadable output is not taken
    // for an empty queue.
    return r.status == 0 && j.is_array() && j.empty();
}

nlohmann::json Tolvane::recipient(const std::string &address)
{
    // Returns the first entry whose address matches exactly, including case, or an empty object if
    // the queue has none.
    for (const auto &job : queue())
        for (const auto &r : job.value("recipients", nlohmann::json::array()))
            if (r.value("address", std::string()) == address)
                return r;
    return nlohmann::json::object();
}

std::string Tolvane::general_log() const
{
    return read_text(base_ + "/logs/tolvanee.log");
}
std::string Tolvane::host_log() const
{
    return read_text(base_ + "/logs/tolvane.log");
}
std::string Tolvane::run_output() const
{
    return read_text(base_ + "/run.err");
}

std::string Tolvane::run_tail(size_t bytes) const
{
    std::string all = run_output();
    return all.size() > bytes ? all.substr(all.size() - bytes) : all;
}

std::vector<std::string> Tolvane::session_logs() const
{
    std::vector<std::string> names, out;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(base_ + "/logs/sessions", ec))
        names.push_back(e.path().string());
    // A directory is listed in no particular order, so sorting by name makes the result
    // repeatable. A missing folder gives an empty list, as the error goes to ec.
    std::sort(names.begin(), names.end());
    for (const std::string &n : names)
        out.push_back(read_text(n));
    return out;
}

/* ---- the bytes on the wire ---- */

std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

std::string message(const std::string &from, const std::string &to, const std::string &subject,
                    const std::string &body, bool with_date)
{
    // Lines end in LF here; check_transfer works out the CRLF form. The subject is also used in
    // the Message-ID, so it should be unique and free of spaces. Without a date the message
    // exercises the inserted Date header.
    std::string m = "From: " + from + "\nTo: " + to + "\nSubject: " + subject + "\n";
    if (with_date)
        m += "Date: Tue, 22 Dec 2026 10:00:00 +0000\n";
    m += "Message-ID: <" + subject + "@e2e.test>\n\n" + body;
    return m;
}

std::string first_difference(const std::string &expected, const std::string &actual)
{
    size_t i = 0;
    // If one text is the beginning of the other, the loop stops at the shorter length, and that is
    // reported as the difference.
    while (i < expected.size() && i < actual.size() && expected[i] == actual[i])
        i++;
    if (i == expected.size() && i == actual.size())
        return "";
    // A difference at byte 100 shows bytes 40 to 179. The start is never beyond i, so it lies
    // within both texts.
    size_t from = i > 60 ? i - 60 : 0;
    std::ostringstream s;
    s << "they differ at byte " << i << " (expected " << expected.size() << " bytes, got "
      << actual.size() << ")\n  expected: ..." << visible(expected.substr(from, 140))
      << "\n  received: ..." << visible(actual.substr(from, 140));
    return s.str();
}

// Returns an empty text if data is what the system should have made of submitted. It takes off the
// Received header, builds the expected rest from the submitted lines and compares the two byte for
// byte, apart from the value of an inserted Date.
std::string check_transfer(const std::string &submitted, const std::string &data)
{
    /* The system's own Received header. */
    static const std::regex received(
        "^Received: from Spooler by client\\.e2e\\.test \\(Tolvane/32 v4\\.91\\.226\\) "
        "ID [^;\\r\\n]+;\\r\\n    [^\\r\\n]+\\r\\n");
    std::smatch m;
    // The pattern is tried on the beginning alone, not on a large body. The match refers to this
    // string, so it has to be a named one that lives on while m is used.
    std::string head = data.substr(0, 400);
    if (!std::regex_search(head, m, received))
        return "the data does not begin with the system's Received header: " +
               visible(head.substr(0, 200));
    std::string rest = data.substr((size_t)m.length(0));

    /* The message as it must arrive; DATE_MARK stands for the inserted Date. */
    static const std::string DATE_MARK = "\x01"
                                         "DATE"
                                         "\x01";
    // The mark above is written in pieces because the D and A of DATE are hex digits and would
    // otherwise be read as part of \x01.
    std::string expected;
    bool headers = true, dated = false;
    size_t pos = 0;
    while (pos < submitted.size()) {
        size_t nl = submitted.find('\n', pos);
        std::string line =
            submitted.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        // A last line without a newline is still taken and expected with CRLF: "a\nb" becomes
        // "a\r\nb\r\n".
        pos = nl == std::string::npos ? submitted.size() : nl + 1;
        // Submitted lines may end in LF or CRLF; both lead to the same expected text.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (headers) {
            if (line.empty()) {
                headers = false;
                // At the blank line the headers are complete, so it is known whether a Date was
                // among them. The blank line itself is added further down, behind the mark.
                if (!dated) {
                    expected += "Comment: Missing date header inserted by host " +
                                std::string(CLIENT_NAME) + ".\r\n" + DATE_MARK;
                }
            } else if (starts_ci(line, "X-TRANSCRIPT-TO")) {
                // This header must not arrive, so it is left out. The same text after the blank
                // line is body and stays.
                continue;
            } else if (starts_ci(line, "DATE:")) {
                dated = true;
            }
        }
        expected += line + "\r\n";
    }
    size_t mark = expected.find(DATE_MARK);
    // Without a mark no Date was inserted, and the whole rest has to match.
    if (mark == std::string::npos)
        return first_difference(expected, rest);
    std::string before = expected.substr(0, mark), after = expected.substr(mark + DATE_MARK.size());
    // Compare up to the mark first and cut the received text to the same length, so that the
    // report points at a real difference and not at the date.
    if (rest.compare(0, before.size(), before) != 0)
        return first_difference(before, rest.substr(0, before.size()));
    // The time varies from run to run, so the form alone is checked. The day may be written as
    // "5", " 5" or "05".
    static const std::regex date_line("^Date: [A-Z][a-z][a-z], [ 0-9]?[0-9] [A-Z][a-z][a-z] "
                                      "[0-9]{4} [0-9:]{8} [-+][0-9]{4}\\r\\n");
    std::string tail = rest.substr(before.size());
    std::string tail_head = tail.substr(0, 200);
    if (!std::regex_search(tail_head, m, date_line))
        return "no inserted Date header where the message's headers end: " +
               visible(tail.substr(0, 120));
    // What is left begins with the blank line that ends the headers, so the inserted Date has to
    // be the last header.
    return first_difference(after, tail.substr((size_t)m.length(0)));
}

} // namespace e2e
