/*
 * host_cli.cpp - the command line of `tolvane`: the base directory (--base DIR
 * or TOLVANE_BASE), the help texts, and the commands that are not a program of
 * their own: queue, stats, poll, pause, resume, online, offline and config
 * (get, set, save) through the control socket of the running host.
 *
 * Every bad input gives one line on standard error and a non-zero status:
 * 2 bad usage or input, 1 a failure of the system (no running host, an
 * unreadable store); config results map to their own statuses (see help).
 */
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "system/host/console.h"
#include "system/host/host.h"

// The exit numbers in the last paragraph repeat those assigned in config_result_message, so a
// status changed in one place must be changed in the other. The text goes out through fputs and
// not printf, so a percent sign in it would need no escaping.
static const char *const USAGE =
    "usage: tolvane COMMAND [--base DIR] [options]\n"
    "\n"
    "The base directory holds TOLVANE.INI, TE_TS.TOL, the queue, temporary files\n"
    "and logs of one installation. It is given with --base DIR or the environment\n"
    "variable TOLVANE_BASE.\n"
    "\n"
    "Commands:\n"
    "  init [--myname NAME]   create the base directory, a commented TOLVANE.INI,\n"
    "                         TE_TS.TOL and an empty queue (existing files are kept)\n"
    "  run [--verbose] [--console ADDR:PORT [--console-any]]\n"
    "                         load the delivery module and deliver until SIGINT or\n"
    "                         SIGTERM; in a terminal (or with --verbose) the module's\n"
    "                         console lines are shown on standard error; --console\n"
    "                         serves the web console and /metrics on a loopback\n"
    "                         address (another address only with --console-any)\n"
    "  submit [-f SENDER] [-t] [-i] [RCPT...]\n"
    "                         queue the message on standard input (sendmail style)\n"
    "  queue [--json]         every job with sender, size and each recipient's state,\n"
    "                         attempts, next try, servers and last note\n"
    "  stats [--json]         the statistics counters\n"
    "  poll                   make the running module scan the queue now\n"
    "  pause | resume         stop or restart handing out jobs\n"
    "  offline | online       take the module off or on the network\n"
    "  config get NAME        show a module variable (NAME or Config.NAME)\n"
    "  config set NAME VALUE  change it (for a file variable VALUE is a file name)\n"
    "  config save            write the module's settings into TOLVANE.INI\n"
    "  help [COMMAND]         this text, or the text of one command\n"
    "\n"
    "Exit status: 0 done, 1 failure of the system (for instance no running host),\n"
    "2 bad usage or input; config results: 3 bad size or form, 9 no such variable,\n"
    "12 no such command, 13 file not found, 19 file not created, 20 buffer too small,\n"
    "38 copy failed.\n";

// One entry pairs a command word with its complete help text. print_help compares the name
// exactly, case included, and adds nothing to the text, so each text has to carry its own final
// newline.
struct CommandHelp {
    const char *name;
    const char *text;
};

// A command with no entry here still gets help, because print_help falls back to the general text.
// The order of entries does not matter.
static const CommandHelp HELP[] = {
    {"init", "usage: tolvane init --base DIR [--myname NAME]\n"
             "Creates DIR (owner only) with TOLVANE.INI, TE_TS.TOL, queue/, tmp/ and logs/.\n"
             "NAME (default: this machine's host name) becomes MYNAME. Existing files are\n"
             "never overwritten. Prints one line per file.\n"},
    {"run", "usage: tolvane run --base DIR [--verbose] [--console ADDR:PORT [--console-any]]\n"
            "Loads tolvanee.so from the directory of this program and runs it. Jobs held by\n"
            "processes that are gone are released first. The control socket DIR/tolvane.sock\n"
            "(mode 0600) serves the other commands. The working directory becomes DIR, so\n"
            "relative file names in the settings mean files under DIR. SIGINT or SIGTERM\n"
            "stop it: no new jobs, a bounded wait ([Host] SHUTDOWN_WAIT) for deliveries\n"
            "in progress, exit 0.\n"
            "--verbose also copies the host's log lines to standard error.\n"
            "--console ADDR:PORT serves the web console over HTTP: the module's status\n"
            "window (Pause, Poll now), the queue, the statistics, the module's messages,\n"
            "/metrics in the Prometheus text format and /api/status, /api/queue and\n"
            "/api/stats as JSON. ADDR is an IP address ([::1] for IPv6) or localhost.\n"
            "Every request needs the token that each start writes to DIR/console.token\n"
            "(mode 0600): send \"Authorization: Bearer TOKEN\", or open /?token=TOKEN once\n"
            "in a browser, which keeps it in a cookie. The console controls the mail\n"
            "system, so it listens only on loopback addresses (127.0.0.0/8, ::1) unless\n"
            "--console-any is also given.\n"},
    {"submit",
     "usage: tolvane submit --base DIR [-f SENDER] [-t] [-i] [--] [RCPT...]\n"
     "Queues the message read from standard input; exits 0 only when the message\n"
     "and its envelope are on disk. -f gives the envelope sender (\"\" or \"<>\" for the\n"
     "null sender; without -f the first From: address), -t adds the To, Cc and Bcc\n"
     "addresses and removes the Bcc header, -i (or -oi) does not end the message at a\n"
     "line of a single dot. Prints nothing on success.\n"},
    {"queue", "usage: tolvane queue --base DIR [--json]\n"
              "One block per job: identifier, sender, size, arrival, the process delivering it;\n"
              "one line per recipient: state (pending, delivered, failed), attempts, next try,\n"
              "servers and last diagnostic note. --json gives an array of job objects.\n"},
    {"stats", "usage: tolvane stats --base DIR [--json]\n"
              "The counters of every statistics set, from the running host or, without one,\n"
              "from the queue store.\n"},
    {"poll", "usage: tolvane poll --base DIR\nForces a scan of the queue. Prints the state.\n"},
    {"pause", "usage: tolvane pause --base DIR\nThe module hands out no more jobs.\n"},
    {"resume", "usage: tolvane resume --base DIR\nThe module hands out jobs again.\n"},
    {"offline", "usage: tolvane offline --base DIR\nThe module goes off the network.\n"},
    {"online", "usage: tolvane online --base DIR\nThe module goes on the network again.\n"},
    {"config", "usage: tolvane config get [--file] NAME\n"
               "       tolvane config set [--file] NAME VALUE\n"
               "       tolvane config save\n"
               "NAME is a module variable such as Config.poll (the prefix may be left out).\n"
               "Integers and texts are shown and set as they are. Config.acl is a file: get\n"
               "prints the access list, set copies the named file over it. Config.logfile and\n"
               "Config.failfile are texts (their path); with --file, get prints the file and\n"
               "set copies the named file over it.\n"},
};

/* Module variables and their kinds: a keyword table with a parallel switch. */
static const char *const VARIABLES[] = {"session_logging",
                                        "session_logmode",
                                        "failfile",
                                        "helo",
                                        "host",
                                        "poll",
                                        "scratch",
                                        "returnlines",
                                        "timeout",
                                        "esmtp",
                                        "nameservers",
                                        "logfile",
                                        "log_verbose",
                                        "dns_timeout",
                                        "dns_retries",
                                        "transcripts",
                                        "maxthreads",
                                        "sslmode",
                                        "acl"};
// These numbers stay inside this file: a request names the kind in words ("int", "file" or
// "text"), which cmd_config derives from them.
enum { VAR_TEXT = 1, VAR_INT = 4, VAR_FILE = 13 };
// The position ties this table to VARIABLES: "poll" is at index 5 there, and index 5 here is
// VAR_INT. A new variable must be inserted at the same index in both. The loop in variable_kind is
// bounded by the size of VARIABLES alone, so a missing kind would shift the later entries and make
// the last lookup read past the end.
static const int VARIABLE_KINDS[] = {
    VAR_TEXT, VAR_INT,  VAR_FILE, VAR_TEXT, VAR_TEXT, VAR_INT, VAR_TEXT, VAR_INT, VAR_INT, VAR_INT,
    VAR_TEXT, VAR_FILE, VAR_INT,  VAR_INT,  VAR_INT,  VAR_INT, VAR_INT,  VAR_INT, VAR_FILE};

/* variable_kind - VAR_* of a full name, VAR_TEXT for names the table lacks. */
static int variable_kind(const std::string &full)
{
    if (!istarts(full, "Config."))
        return VAR_TEXT;
    // The 7 is the length of "Config.". For "config.POLL" the rest is "POLL", which matches "poll"
    // because both comparisons ignore case.
    std::string rest = full.substr(7);
    for (size_t i = 0; i < sizeof VARIABLES / sizeof VARIABLES[0]; i++)
        if (iequals(rest, VARIABLES[i]))
            return VARIABLE_KINDS[i];
    return VAR_TEXT;
}

/* config_result_message - the text and exit status of a handler's code. */
const char *config_result_message(int code, int *exit_status)
{
    // The MV_ codes come from the module's handler, while the statuses are what a calling script
    // sees. Every branch sets *exit_status, so the caller's initial value does not survive. Code 0
    // is not a success: report_code also passes 0 when the reply has no code at all, and it ends
    // as status 1.
    switch (code) {
    case MV_DONE:
        *exit_status = 0;
        return "done";
    case MV_DONE_FILE_COPIED:
        *exit_status = 0;
        return "done, the file was copied";
    case MV_BAD_SIZE:
        *exit_status = 3;
        return "the value has the wrong size or form for this variable";
    case MV_NO_SUCH_VARIABLE:
        *exit_status = 9;
        return "no such variable";
    case MV_NO_SUCH_COMMAND:
        *exit_status = 12;
        return "no such command";
    case MV_FILE_NOT_FOUND:
        *exit_status = 13;
        return "file not found";
    case MV_CREATE_FAILED:
        *exit_status = 19;
        return "the file could not be created";
    case MV_BUFFER_TOO_SMALL:
        *exit_status = 20;
        return "buffer too small";
    case MV_COPY_FAILED:
        *exit_status = 38;
        return "copying the file failed";
    case 0:
        *exit_status = 1;
        return "the module did not answer (no registration)";
    default:
        *exit_status = 1;
        return "unexpected result from the module";
    }
}

/* print_help - the general or one command's text. */
static int print_help(const char *command, FILE *to)
{
    // An unknown command name is not an error here. The loop finds no match and the general text
    // is printed, still with status 0.
    if (command) {
        for (const CommandHelp &h : HELP) {
            if (strcmp(h.name, command) == 0) {
                fputs(h.text, to);
                return 0;
            }
        }
    }
    fputs(USAGE, to);
    return 0;
}

/* usage_error - one line and the pointer to help. */
static int usage_error(const std::string &text)
{
    // The result is always 2, so a caller can print the message and leave with one return
    // statement.
    fprintf(stderr, "tolvane: %s (tolvane --help shows the usage)\n", text.c_str());
    return 2;
}

/* resolve_base - an absolute base directory; must exist unless creating. */
static int resolve_base(const std::string &given, bool create, std::string *base)
{
    // The base is chosen in order: --base first, then TOLVANE_BASE, and an environment variable
    // that is set but empty counts as missing. The result is 0 or the exit status to leave with,
    // and *base is written only on success.
    std::string b = given;
    if (b.empty()) {
        const char *env = getenv("TOLVANE_BASE");
        b = env ? env : "";
    }
    if (b.empty())
        return usage_error("no base directory: give --base DIR or set TOLVANE_BASE");
    // A relative name is joined to the current directory: "mail" given in /srv becomes
    // "/srv/mail". The path has to be absolute because a running host changes its working
    // directory, after which a relative base would point elsewhere.
    if (b[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd))
            return usage_error("cannot resolve the base directory " + b);
        b = std::string(cwd) + "/" + b;
    }
    // Trailing slashes go, so "/srv/mail//" becomes "/srv/mail", and file names can be appended
    // with a single slash. The size test keeps the root directory "/" from becoming an empty
    // string.
    while (b.size() > 1 && b.back() == '/')
        b.pop_back();
    struct stat st;
    // For init the directory may not exist yet, so the function leaves before the checks below and
    // before realpath, which fails on a missing path. The base for init can therefore still
    // contain symbolic links or "..".
    if (create) {
        *base = b;
        return 0;
    }
    if (stat(b.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr,
                "tolvane: the base directory %s does not exist (tolvane init "
                "--base DIR creates one)\n",
                b.c_str());
        return 2;
    }
    // An existing directory is not enough. Requiring TOLVANE.INI stops a mistyped --base from
    // being taken for an installation, and the commands that open the store or the control socket
    // are not reached.
    if (stat((b + "/TOLVANE.INI").c_str(), &st) != 0) {
        fprintf(stderr, "tolvane: %s is not a Tolvane base directory (no TOLVANE.INI)\n",
                b.c_str());
        return 2;
    }
    // Symbolic links are resolved so that different spellings of one directory give the same base.
    // If realpath fails, the absolute path built above is used instead.
    char real[PATH_MAX];
    *base = realpath(b.c_str(), real) ? real : b;
    return 0;
}

/* state_text - the module's state bits for people. */
static std::string state_text(uint32_t s)
{
    // Bit 0x1 means online, 0x40 paused and 0x10000 no network instance. For example, 0x41 gives
    // "online, paused" and 0x10000 gives "offline, not paused, no network instance".
    std::string t = (s & 0x1) ? "online" : "offline";
    t += (s & 0x40) ? ", paused" : ", not paused";
    if (s & 0x10000)
        t += ", no network instance";
    return t;
}

/* request - one control request; the parsed reply or 0 with a message. */
static int request(const std::string &base, const nlohmann::json &q, nlohmann::json *reply)
{
    // A result of 1 means success here, the reverse of the exit statuses used by the cmd_
    // functions. Callers therefore test for a false result and return 1 themselves, and the
    // message has been printed by then.
    std::string text, error;
    if (!control_request(base, q.dump(), &text, &error)) {
        fprintf(stderr, "tolvane: %s\n", error.c_str());
        return 0;
    }
    *reply = nlohmann::json::parse(text, nullptr, false);
    // The parse was told not to throw, so malformed text gives a discarded value, which is not an
    // object. This test has to come before the calls to value() below, because they throw on
    // anything but an object.
    if (!reply->is_object()) {
        fprintf(stderr, "tolvane: the running host gave an answer that is not understood\n");
        return 0;
    }
    // A refusal that carries a "code" is passed on as a success of the request itself, so that
    // report_code can turn the code into its own message and exit status. Only a refusal without a
    // code ends here.
    if (!reply->value("ok", false) && !reply->contains("code")) {
        fprintf(stderr, "tolvane: %s\n", reply->value("error", std::string("failed")).c_str());
        return 0;
    }
    return 1;
}

/* cmd_state - poll, pause, resume, online, offline. */
static int cmd_state(const std::string &base, const std::string &command)
{
    // These are request bits, not the state bits read by state_text: pausing sends 0x40 and
    // resuming sends 0x80, whereas the state shows both through 0x40 alone. The last case catches
    // every other word as offline, so tolvane_main must let only the five state commands through.
    uint32_t flags = command == "poll"     ? 0x400
                     : command == "pause"  ? 0x40
                     : command == "resume" ? 0x80
                     : command == "online" ? 0x1
                                           : 0x2;
    nlohmann::json reply;
    if (!request(base, {{"cmd", "state"}, {"set", 1}, {"flags", flags}}, &reply))
        return 1;
    // The text printed is the state the host reports after the change, not the state that was
    // asked for.
    uint32_t after = reply.value("after", 0u);
    printf("%s%s\n", command == "poll" ? "poll forced; " : "", state_text(after).c_str());
    return 0;
}

/* cmd_stats - from the running host, else from the store. */
static int cmd_stats(const std::string &base, bool json)
{
    std::string error, text;
    // The host is asked first, and its reply holds the finished text in either form, so nothing is
    // formatted here. A failed connection, an unreadable answer and a refusal all fall through
    // silently to the store, and an error text from this attempt is not shown.
    if (control_request(base, nlohmann::json({{"cmd", "stats"}}).dump(), &text, &error)) {
        nlohmann::json reply = nlohmann::json::parse(text, nullptr, false);
        if (reply.is_object() && reply.value("ok", false)) {
            fputs(reply.value(json ? "json" : "text", std::string()).c_str(), stdout);
            return 0;
        }
    }
    /* no running host: what the store holds */
    if (!store_open(base, &error)) {
        fprintf(stderr, "tolvane stats: %s\n", error.c_str());
        return 1;
    }
    fputs((json ? stats_json() : stats_text()).c_str(), stdout);
    store_close();
    return 0;
}

// The index is the recipient's state masked with 3, which keeps any value inside these four
// entries. The order therefore has to follow the state numbers: 0 pending, 1 failed, 3 delivered.
static const char *const STATE_NAMES[] = {"pending", "failed", "?", "delivered"};

/* last_note - the newest note of a recipient (0: of the job). */
static std::string last_note(const StoreJob &j, int64_t recipient)
{
    // There is no early exit, so the last match in the list wins; "newest" thus relies on j.notes
    // being in order of age. With no match the result is an empty string, which cmd_queue tests
    // for before printing a note.
    std::string t;
    for (const StoreNote &n : j.notes)
        if (n.recipient_id == recipient)
            t = n.text;
    return t;
}

/* delivering - a live process holds the job's lease. */
static bool delivering(const StoreJob &j)
{
    // A process number alone proves little, since the system reuses it: if process 812 ends and an
    // unrelated one becomes 812, the start ticks differ and the job does not count as in delivery.
    // An expired lease also rules it out, even while the owner lives. The process lookup comes
    // last and is skipped when the cheaper tests have settled the matter.
    return j.owner_pid != 0 && j.lease_expiry > now_seconds() &&
           process_start_ticks(j.owner_pid) == j.owner_start;
}

/* queue_json_text - the jobs as `tolvane queue --json` prints them (the web
 * console's queue pages show the same). */
std::string queue_json_text(const std::vector<StoreJob> &jobs)
{
    // The explicit array makes an empty queue print as []. A default json value would print as
    // null, which a program expecting a list could not walk through.
    nlohmann::json out = nlohmann::json::array();
    for (const StoreJob &j : jobs) {
        nlohmann::json rcpts = nlohmann::json::array();
        for (const StoreRecipient &r : j.recipients) {
            nlohmann::json notes = nlohmann::json::array();
            // j.notes holds the notes of all recipients and of the job itself in one list. Each
            // recipient picks out those with its own id here, and the job's own notes, with
            // recipient id 0, are gathered further down.
            for (const StoreNote &n : j.notes)
                if (n.recipient_id == r.id)
                    notes.push_back(n.text);
            nlohmann::json servers = nlohmann::json::array();
            // Comparing rfind at position 0 with 0 is a test for a prefix. Empty entries and those
            // beginning with "000." are left out, and the plain listing in cmd_queue uses the same
            // filter, so both must change together.
            for (const std::string &s : r.servers)
                if (!s.empty() && s.rfind("000.", 0) != 0)
                    servers.push_back(s);
            // next_try is given as 0 unless the recipient is pending, so a reader need not compare
            // it with the state. last_diagnostic repeats the final element of notes, or is empty
            // when there is none.
            rcpts.push_back({{"address", r.address},
                             {"state", STATE_NAMES[r.state & 3]},
                             {"attempts", r.attempts},
                             {"next_try", r.state == RCPT_PENDING ? r.next_try : 0},
                             {"last_try", r.last_try},
                             {"servers", servers},
                             {"reported", r.reported != 0},
                             {"warned", r.warned != 0},
                             {"last_diagnostic", last_note(j, r.id)},
                             {"notes", notes}});
        }
        nlohmann::json job_notes = nlohmann::json::array();
        for (const StoreNote &n : j.notes)
            if (n.recipient_id == 0)
                job_notes.push_back(n.text);
        out.push_back({{"id", job_id_text(j.id)},
                       {"sender", j.sender},
                       {"size", j.size},
                       {"created", j.created},
                       {"kind", j.kind == JOB_KIND_REPORT ? "report" : "message"},
                       {"held", j.held != 0},
                       {"delivering_pid", delivering(j) ? j.owner_pid : 0},
                       {"recipients", rcpts},
                       {"notes", job_notes}});
    }
    // The output is indented by two spaces and keeps non-ASCII characters as they are. Addresses
    // and notes may contain bytes that are not valid UTF-8; the replace handler puts a substitute
    // character there, where the default handler would throw and lose the whole listing.
    return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

/* cmd_queue - the queue for people or programs. */
static int cmd_queue(const std::string &base, bool json)
{
    std::string error;
    // The queue is read straight from the store and not through the control socket, so this
    // command works with or without a running host.
    if (!store_open(base, &error)) {
        fprintf(stderr, "tolvane queue: %s\n", error.c_str());
        return 1;
    }
    std::vector<StoreJob> jobs;
    store_list_jobs(&jobs);
    if (json) {
        printf("%s\n", queue_json_text(jobs).c_str());
    } else {
        if (jobs.empty())
            printf("the queue is empty\n");
        for (const StoreJob &j : jobs) {
            // The string built for the process number is a temporary. It lives until the end of
            // the whole printf statement, so its c_str() is valid here but could not be kept in a
            // pointer for later use.
            printf("%s  from %s  %lld bytes  queued %s%s%s%s\n", job_id_text(j.id).c_str(),
                   j.sender.c_str(), (long long)j.size, format_local_time(j.created).c_str(),
                   j.kind == JOB_KIND_REPORT ? "  (report)" : "", j.held ? "  held" : "",
                   delivering(j) ? ("  in delivery by pid " + std::to_string(j.owner_pid)).c_str()
                                 : "");
            for (const StoreRecipient &r : j.recipients) {
                std::string servers;
                for (const std::string &s : r.servers)
                    if (!s.empty() && s.rfind("000.", 0) != 0)
                        servers += (servers.empty() ? "" : ",") + s;
                std::string note = last_note(j, r.id);
                // The widths only pad: an address over 40 characters is printed in full and pushes
                // the rest of its line to the right. The 9 fits "delivered", the longest state
                // name.
                printf("    %-40s %-9s attempts %d", r.address.c_str(), STATE_NAMES[r.state & 3],
                       r.attempts);
                // The next try is shown only after a first attempt, so a fresh recipient has no
                // such entry. The JSON form gives the value for every pending recipient.
                if (r.state == RCPT_PENDING && r.attempts > 0)
                    printf("  next try %s", format_local_time(r.next_try).c_str());
                if (!servers.empty())
                    printf("  servers %s", servers.c_str());
                if (!note.empty())
                    printf("  last: %s", note.c_str());
                printf("\n");
            }
            std::string job_note = last_note(j, 0);
            if (!job_note.empty())
                printf("    job note: %s\n", job_note.c_str());
        }
    }
    store_close();
    return 0;
}

/* full_name - Config. in front of a bare variable name. */
static std::string full_name(const std::string &name)
{
    // Any dot counts as a prefix: "poll" becomes "Config.poll", while "Config.poll" and a name
    // with some other prefix stay as they are.
    return name.find('.') == std::string::npos ? "Config." + name : name;
}

/* report_code - the message and status of a config result. */
static int report_code(const nlohmann::json &reply, const std::string &name, bool quiet_done)
{
    // A reply without a code counts as code 0, which config_result_message reports as a module
    // that did not answer. A reply with MV_FILE_NOT_FOUND prints its line on standard error and
    // returns 13.
    int code = reply.value("code", 0), status = 1;
    const char *text = config_result_message(code, &status);
    // quiet_done is set for get, where standard output must hold the value and nothing else.
    // Failures are printed regardless of it.
    if (status != 0)
        fprintf(stderr, "tolvane config: %s: %s (result %d)\n", name.c_str(), text, code);
    else if (!quiet_done)
        printf("%s: %s\n", name.c_str(), text);
    // The code and "ok" are judged separately. A code that means done, together with "ok" false,
    // still ends as status 1 with the host's error text; a missing "ok" counts as true.
    if (status == 0 && !reply.value("ok", true)) {
        fprintf(stderr, "tolvane config: %s: %s\n", name.c_str(),
                reply.value("error", std::string("failed")).c_str());
        return 1;
    }
    return status;
}

/* cmd_config - get, set and save through the running host's registry. */
static int cmd_config(const std::string &base, const std::vector<std::string> &args)
{
    if (args.empty())
        return usage_error("config needs get, set or save");
    bool file = false;
    std::vector<std::string> rest;
    // The scan starts at 1 because args[0] is the verb. --file may stand anywhere after the verb
    // but not before it: "config --file get acl" takes "--file" for the verb and is refused.
    for (size_t i = 1; i < args.size(); i++) {
        if (args[i] == "--file")
            file = true;
        else if (args[i].size() > 1 && args[i][0] == '-' && args[i] != "-")
            return usage_error("unknown option '" + args[i] + "' for config");
        else
            rest.push_back(args[i]);
    }
    const std::string &verb = args[0];
    nlohmann::json reply;
    if (verb == "save") {
        if (!rest.empty() || file)
            return usage_error("config save takes no arguments");
        if (!request(base, {{"cmd", "config-save"}}, &reply))
            return 1;
        return report_code(reply, "Config.Save", false);
    }
    if (verb != "get" && verb != "set")
        return usage_error("config needs get, set or save, not '" + verb + "'");
    if ((verb == "get" && rest.size() != 1) || (verb == "set" && rest.size() != 2))
        return usage_error(verb == "get" ? "config get needs one NAME"
                                         : "config set needs NAME and VALUE");
    std::string name = full_name(rest[0]);
    // A name the table lacks is treated as text and still sent, so the verdict on an unknown
    // variable comes from the running host and not from this table.
    int kind = variable_kind(name);
    bool acl = iequals(name, "Config.acl");
    if (file && kind != VAR_FILE)
        return usage_error(name + " is not a file variable");
    // Config.acl is always handled as a file. Config.logfile and Config.failfile are "text",
    // meaning their path, until --file makes them "file", meaning the contents.
    std::string kind_text = kind == VAR_INT ? "int" : ((acl || file) ? "file" : "text");
    nlohmann::json q = {{"name", name}, {"kind", kind_text}};
    if (verb == "get") {
        q["cmd"] = "config-get";
        if (!request(base, q, &reply))
            return 1;
        // The status is checked before anything is printed, so a failed get leaves standard output
        // empty.
        int status = report_code(reply, name, true);
        if (status != 0)
            return status;
        // A file's contents are written without an added newline, so redirected output does not
        // gain one. Integers and texts get a newline.
        if (kind == VAR_INT)
            printf("%d\n", reply.value("value", 0));
        else if (kind_text == "file")
            fputs(reply.value("value", std::string()).c_str(), stdout);
        else
            printf("%s\n", reply.value("value", std::string()).c_str());
        return 0;
    }
    q["cmd"] = "config-set";
    const std::string &value = rest[1];
    if (kind == VAR_INT) {
        char *end = nullptr;
        // strtoll sets errno on overflow but does not clear it on success, so an old value would
        // look like a failure. The end pointer catches trailing text: "12x" stops at the x and is
        // refused.
        errno = 0;
        long long v = strtoll(value.c_str(), &end, 10);
        if (value.empty() || *end != 0 || errno != 0 || v < INT32_MIN || v > UINT32_MAX)
            return usage_error(name + " needs a whole number, not '" + value + "'");
        // The upper limit is that of an unsigned 32-bit number, and the value is sent as the
        // signed number with the same bits: 4294967295 goes out as -1, while 2147483647 is
        // unchanged.
        q["int"] = (int32_t)(uint32_t)(v & 0xffffffffLL);
    } else if (kind_text == "file") {
        // Only the path is sent, not the contents. It is made absolute here, against the directory
        // of the caller, because the host works in its base directory and would look for a
        // relative name there.
        char real[PATH_MAX];
        if (!realpath(value.c_str(), real)) {
            fprintf(stderr, "tolvane config: %s: cannot find the file %s\n", name.c_str(),
                    value.c_str());
            // This is the status that config_result_message gives for a missing file, so a script
            // sees 13 whether the file is missed here or by the module.
            return 13;
        }
        q["value"] = real;
    } else {
        // The bytes are read as unsigned so that those of 0x80 and above, as in UTF-8 text, do not
        // compare as negative and get refused. A tab is the one control character below the space
        // that is let through.
        for (unsigned char c : value)
            if (c < ' ' && c != '\t')
                return usage_error(name + " cannot hold line breaks or control characters");
        q["value"] = value;
    }
    if (!request(base, q, &reply))
        return 1;
    return report_code(reply, name, false);
}

/* tolvane_main - the command and its options. */
int tolvane_main(int argc, char **argv)
{
    // The comma operator drops print_help's 0 and returns 2: a call without a command is bad
    // usage, so the text goes to standard error. The help requests below print to standard output
    // and return 0, and need no base directory.
    if (argc < 2)
        return print_help(nullptr, stderr), 2;
    std::string command = argv[1];
    if (command == "--help" || command == "-h")
        return print_help(nullptr, stdout);
    if (command == "help")
        return print_help(argc > 2 ? argv[2] : nullptr, stdout);

    std::string base_arg, myname;
    std::string console;
    bool json = false, verbose = false, have_base = false, console_any = false;
    std::vector<std::string> rest;
    // These are the original argv pointers, since cmd_submit takes a count and an array like main
    // does. No program name comes first: element 0 is already the first argument meant for submit.
    std::vector<char *> submit_args;
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        // --base and --help are recognised before the submit branch, so they are taken out of its
        // arguments; everything else is handed over untouched for cmd_submit to interpret. In the
        // joined form the 7 is the length of "--base=". When --base is repeated, the last one
        // counts.
        if (a == "--base" || a.rfind("--base=", 0) == 0) {
            if (a == "--base") {
                if (i + 1 >= argc)
                    return usage_error("--base needs a directory");
                base_arg = argv[++i];
            } else {
                base_arg = a.substr(7);
            }
            have_base = true;
            if (base_arg.empty())
                return usage_error("--base needs a directory");
        } else if (a == "--help" || a == "-h") {
            return print_help(command.c_str(), stdout);
        } else if (command == "submit") {
            submit_args.push_back(argv[i]);
        } else if (a == "--json" && (command == "queue" || command == "stats")) {
            json = true;
        } else if (a == "--verbose" && command == "run") {
            verbose = true;
        } else if ((a == "--console" || a.rfind("--console=", 0) == 0) && command == "run") {
            if (a == "--console") {
                if (i + 1 >= argc)
                    return usage_error("--console needs ADDR:PORT");
                console = argv[++i];
            } else {
                console = a.substr(10);
            }
            if (console.empty())
                return usage_error("--console needs ADDR:PORT");
        } else if (a == "--console-any" && command == "run") {
            console_any = true;
        } else if (a == "--myname" && command == "init") {
            if (i + 1 >= argc)
                return usage_error("--myname needs a name");
            // The increment takes the option's value out of the scan, so the next round does not
            // read it as an option. The check before it keeps the index inside argv.
            myname = argv[++i];
        } else if (command == "config") {
            rest.push_back(a);
        } else {
            return usage_error("unknown option '" + a + "' for " + command);
        }
    }
    (void)have_base;

    // A name added here also needs its own branch in the dispatch below. Without one it would
    // reach cmd_state, which treats any word it does not know as offline and would take the module
    // off the network.
    static const char *const COMMANDS[] = {"init",  "run",    "submit", "queue",   "stats", "poll",
                                           "pause", "resume", "online", "offline", "config"};
    bool known = false;
    for (const char *c : COMMANDS)
        known = known || command == c;
    if (!known)
        return usage_error("unknown command '" + command + "'");
    if (console_any && console.empty())
        return usage_error("--console-any goes with --console ADDR:PORT");
    // The address is checked before the base directory is looked up, so a bad one ends with status
    // 2 before any installation is read. Only run can get here, as the loop accepts --console for
    // no other command.
    if (!console.empty()) {
        std::string error;
        if (!console_configure(console, console_any, &error))
            return usage_error(error);
    }

    std::string base;
    int rc = resolve_base(base_arg, command == "init", &base);
    if (rc != 0)
        return rc;
    // The base is set first because init skips the reading of settings below; its TOLVANE.INI may
    // not exist yet. For init, this is the only field filled in here.
    g_settings.base = base;
    if (command != "init") {
        std::string error;
        HostSettings settings;
        // The settings are read into a local object and copied to g_settings only on success,
        // before any command runs. Failure counts as bad input, status 2, so a faulty TOLVANE.INI
        // stops even queue and stats.
        if (!host_read_settings(base, &settings, &error))
            return usage_error(error);
        g_settings = settings;
    }

    if (command == "init")
        return cmd_init(base, myname);
    if (command == "run")
        return cmd_run(base, verbose);
    if (command == "submit")
        return cmd_submit(base, (int)submit_args.size(), submit_args.data(), stdin);
    if (command == "queue")
        return cmd_queue(base, json);
    if (command == "stats")
        return cmd_stats(base, json);
    if (command == "config")
        return cmd_config(base, rest);
    // Only poll, pause, resume, online and offline are left at this point, because the check
    // against COMMANDS has refused unknown words and the branches above have returned for the
    // others.
    return cmd_state(base, command);
}
