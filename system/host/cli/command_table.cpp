/*
 * command_table.cpp - the command line of `tolvane`: the table of commands,
 * the global options every command takes (--base DIR, --help), the general
 * usage and each command's help made from the table, and the dispatch to the
 * command's handler, which parses the rest of its arguments itself.
 *
 * Every bad input gives one line on standard error and a non-zero status:
 * 2 bad usage or input, 1 a failure of the system (no running host, an
 * unreadable store); config results map to their own statuses (see help).
 */
#include "system/host/cli/command_table.h"
#include "system/host/cli/exit_status.h"

#include <cstring>
#include <string>
#include <vector>

#include "system/host/cli/check_command.h"
#include "system/host/cli/config_command.h"
#include "system/host/cli/dkim_command.h"
#include "system/host/cli/init_command.h"
#include "system/host/cli/log_command.h"
#include "system/host/cli/queue_command.h"
#include "system/host/cli/reload_command.h"
#include "system/host/cli/run_command.h"
#include "system/host/cli/sendmail_command.h"
#include "system/host/cli/state_commands.h"
#include "system/host/cli/stats_command.h"
#include "system/host/cli/submit_command.h"

namespace tolvane::host::cli {

// Dispatches the word after the program name to a handler and builds the help output from the same
// rows, so both come from one table. tolvane_main looks first at the name the program was started
// under, then at the help words, then takes --base and --help out of the arguments; the rest goes
// with the matching row into a CommandLine for that row's handler. The printing functions split a
// row's options at line feeds into forms, and its help at the first empty line into summary and
// text. Array order is the order of the usage listing.
static const Command COMMANDS[] = {
    {"init", "[--myname NAME] [--queue URL]", init_command,
     "create the base directory, a commented TOLVANE.INI,\n"
     "TE_TS.TOL and an empty queue (existing files are kept)\n"
     "\n"
     "Creates DIR (others may pass it to reach DIR/submit.sock, not list it) with\n"
     "TOLVANE.INI, TE_TS.TOL, queue/, tmp/ and logs/ (each owner only).\n"
     "NAME (default: this machine's host name) becomes MYNAME. Existing files are\n"
     "never overwritten. Prints one line per file. When a step fails (a full disk),\n"
     "what this init made is removed again: the base is whole or not there.\n"
     "--queue URL puts the queue into a PostgreSQL database shared by many hosts\n"
     "(postgresql://user@host/db, no password in it: PGPASSFILE, ~/.pgpass or\n"
     "PGPASSWORD give it): a new TOLVANE.INI names it in [Host] QUEUE_DATABASE, and\n"
     "the queue's tables are created there, or brought to this version, keeping\n"
     "the jobs they hold.\n"},
    {"run", "[--user NAME] [--verbose] [--debug] [--console ADDR:PORT [--console-any]]",
     run_command,
     "load the delivery module and deliver until SIGINT or\n"
     "SIGTERM; in a terminal (or with --verbose) the module's\n"
     "console lines are shown on standard error; --console\n"
     "serves the web console and /metrics on a loopback\n"
     "address (another address only with --console-any)\n"
     "\n"
     "Loads tolvanee.so from the directory of this program and runs it. Jobs held by\n"
     "processes that are gone are released first. The control socket DIR/tolvane.sock\n"
     "(mode 0600) serves the other commands. The working directory becomes DIR, so\n"
     "relative file names in the settings mean files under DIR. SIGINT or SIGTERM\n"
     "stop it: no new jobs, a bounded wait ([Host] SHUTDOWN_WAIT) for deliveries\n"
     "in progress, exit 0. SIGHUP reopens the log files (after logrotate moved\n"
     "them) and reads the settings again, as tolvane reload does.\n"
     "\n"
     "A new job (submit, sendmail, the SMTP listener, the module's transcripts, the\n"
     "host's reports) is offered to the module at once, at most one extra scan of\n"
     "the queue a second; POLL paces the retries. Under systemd (Type=notify) run\n"
     "tells the service manager when it serves and when it stops, and its log\n"
     "lines and those of the module's general log also go to the journal, with\n"
     "the priority of their class (E error, W warning, others information).\n"
     "\n"
     "--user NAME: started by root, run works as NAME, who must own DIR. Without\n"
     "it root works as the owner of DIR (root only when root owns DIR), and so\n"
     "does every other command that root starts on DIR; run keeps only the right\n"
     "to bind ports below 1024.\n"
     "--verbose also copies the host's log lines to standard error.\n"
     "--debug also writes debug lines into the host's log: one per call of the\n"
     "queue store, with the operation, its time and whether it failed.\n"
     "--console ADDR:PORT serves the web console over HTTP: the module's status\n"
     "window (Pause, Poll now), the queue with its actions (hold, release, retry,\n"
     "delete, bounce) and each job's details, the statistics, the module's messages,\n"
     "/metrics in the Prometheus text format and /api/status, /api/queue and\n"
     "/api/stats as JSON. ADDR is an IP address ([::1] for IPv6) or localhost.\n"
     "Every request needs the token that each start writes to DIR/console.token\n"
     "(mode 0600): send \"Authorization: Bearer TOKEN\", or open /?token=TOKEN once\n"
     "in a browser, which keeps it in a cookie. The console controls the mail\n"
     "system, so it listens only on loopback addresses (127.0.0.0/8, ::1) unless\n"
     "--console-any is also given.\n"},
    {"submit", "[-f SENDER] [-t] [-i] [--] [RCPT...]", submit_command,
     "queue the message on standard input (sendmail style)\n"
     "\n"
     "Queues the message read from standard input; exits 0 only when the message\n"
     "and its envelope are on disk. -f gives the envelope sender (\"\" or \"<>\" for the\n"
     "null sender; without -f the first From: address), -t adds the To, Cc and Bcc\n"
     "addresses and removes the Bcc header, -i (or -oi) does not end the message at a\n"
     "line of a single dot. Prints nothing on success. A message that cannot be sent\n"
     "at all (MESSAGES AS QUEUED in tolvane(1): a NUL in a header, say) is refused\n"
     "with the reason, exit status 65.\n"},
    {"sendmail", "[-t] [-i] [-f SENDER] [-F NAME] [-v] [-bm|-bp|-bi|-q] [--] [RCPT...]",
     sendmail_command,
     "queue the message on standard input as a sendmail\n"
     "program does (also when started as sendmail; mailq lists\n"
     "the queue)\n"
     "\n"
     "Takes the message from standard input and hands it to the running host through\n"
     "DIR/submit.sock, which every local user may use: the host adds a Received field\n"
     "with the caller's uid, and From, Date and Message-ID fields when they are\n"
     "missing. Without a running host the owner of DIR (or root, acting as that\n"
     "owner) queues the message directly; anyone else gets exit status 75 and keeps\n"
     "the message. The base directory is --base DIR, TOLVANE_BASE, or " TOLVANE_DEFAULT_BASE ".\n"
     "-t adds the To, Cc and Bcc addresses and removes the Bcc header; -i (or -oi)\n"
     "does not end the message at a line of a single dot; -f SENDER (or -r) gives the\n"
     "envelope sender (\"\" or \"<>\" for the null sender; without it the caller's\n"
     "login name at MYNAME); -F NAME the full name of a From field that is added; -v\n"
     "prints the job identifier. -bm delivers (the default), -bp lists the queue as\n"
     "mailq does, -q makes the running host scan the queue now, -bi (or the name\n"
     "newaliases) checks the aliases file (ALIAS_FILE, read again by the host\n"
     "whenever it changes) and names each problem. A bare name (root) is completed\n"
     "with MYORIGIN; a -t address that is no address fails alone. Other options of sendmail "
     "programs (-oem, -oee, -odb, -odi,\n"
     "-o..., -B TYPE, -N DSN, -R, -V, -X, -O, -L, -h, -C, -U, -G, -n, -m) are taken\n"
     "and ignored; -bs and -bd are refused.\n"
     "Exit status: 0 queued, 64 bad usage, 65 a bad message (one that cannot be sent\n"
     "at all among them, with the reason) or address, 74 standard input unreadable,\n"
     "75 try again later, 77 not permitted.\n"},
    QUEUE_COMMAND,
    {"stats", "[--json] [--cluster]", stats_command,
     "the statistics counters\n"
     "\n"
     "The counters of every statistics set, from the running host or, without one,\n"
     "from the queue store. --cluster shows those of every host that shares the\n"
     "queue database (QUEUE_DATABASE) one host after the other, then their sums.\n"},
    {"log", "summary [FILE...]", log_command,
     "recipients delivered, deferred and bounced per domain\n"
     "per day, read from the mail log\n"
     "\n"
     "Reads the mail log's lines (see THE MAIL LOG in tolvane(1)) from the host's\n"
     "log ([Host] HOST_LOG) or from each FILE (a syslog file such as\n"
     "/var/log/mail.log, rotated host logs, - for standard input) and prints one\n"
     "row per day and recipient domain: recipients delivered (status=sent),\n"
     "deferred (one count per deferral) and bounced (status=bounced or expired).\n"},
    {"poll", "", state_command,
     "make the running module scan the queue now\n"
     "\n"
     "Forces a scan of the queue. Prints the state.\n"},
    {"pause", "", state_command,
     "stop handing out jobs\n"
     "\n"
     "The module hands out no more jobs.\n"},
    {"resume", "", state_command,
     "restart handing out jobs\n"
     "\n"
     "The module hands out jobs again.\n"},
    {"offline", "", state_command,
     "take the module off the network\n"
     "\n"
     "The module goes off the network.\n"},
    {"online", "", state_command,
     "put the module on the network again\n"
     "\n"
     "The module goes on the network again.\n"},
    {"reload", "", reload_command,
     "make the running host read TOLVANE.INI and TOLVANEE.ACL\n"
     "again: what may change while it runs is in force at\n"
     "once, the rest is named as waiting for a restart\n"
     "\n"
     "The running host (as on SIGHUP) reads TOLVANE.INI and the access list again\n"
     "and compares them, key by key, with what it read at its start or its last\n"
     "reload. A file the host refuses (a [Host] value that tolvane check reports)\n"
     "changes nothing: reload exits 78 with the reason. Of the keys that changed,\n"
     "these [Host] keys are in force at once: RETRY_SCHEDULE, QUEUE_LIFETIME,\n"
     "DELAY_WARNING, SHUTDOWN_WAIT, POSTMASTER, DEST_CONCURRENCY,\n"
     "DEST_CONCURRENCY_FOR, ALIAS_FILE, MAIL_SPOOL, ADMIN_ADDRESS and HOP_LIMIT (one\n"
     "taken out of the file gets its default); the [TolvaneE] keys that have a\n"
     "module variable, set as config set sets them (POLL at least 5), but\n"
     "DNS_TIMEOUT and DNS_RETRIES, which the module reads when it starts; and a\n"
     "changed TOLVANEE.ACL is loaded again. Every other change - [GENERAL], the\n"
     "other [Host] keys, [DKIM], other sections, SERVER_PORT, PIPELINING,\n"
     "DNS_TIMEOUT, DNS_RETRIES, a key taken out of [TolvaneE] - waits for the next\n"
     "start. Prints one line per changed setting, \"in force: [SECTION] KEY: VALUE\"\n"
     "or \"waits for a restart: ...\"; the host's log has the same lines.\n"},
    {"config",
     "get [--file] NAME\nset [--file] [--] NAME VALUE\nsave\nshow [-n]\nset SECTION.KEY VALUE",
     config_command,
     "show a module variable (NAME or Config.NAME), change it\n"
     "(for a file variable VALUE is a file name), or write the\n"
     "module's settings into TOLVANE.INI; show or change\n"
     "TOLVANE.INI itself\n"
     "\n"
     "show prints every setting of every section of TOLVANE.INI as the file gives\n"
     "it, with or without a running host; -n only those that differ from what\n"
     "tolvane init writes for a new installation (and MYNAME). set SECTION.KEY\n"
     "VALUE (Host.RETRY_SCHEDULE, TolvaneE.POLL, GENERAL.MYNAME) writes KEY: VALUE\n"
     "into that section of the file, keeping its other keys and every comment; the\n"
     "running host takes it at tolvane reload or its next start (tolvane check\n"
     "judges the file).\n"
     "\n"
     "NAME is a module variable such as Config.poll (the prefix may be left out).\n"
     "Integers and texts are shown and set as they are; a negative number is a\n"
     "value, and \"--\" before NAME ends the options. Config.acl is a file: get\n"
     "prints the access list, set copies the named file over it. Config.logfile and\n"
     "Config.failfile are texts (their path); with --file, get prints the file and\n"
     "set copies the named file over it.\n"},
    CHECK_COMMAND,
    DKIM_COMMAND,
    VERSION_COMMAND,
};

// Printed with fputs, which adds no line feed, so the text must end in one for the first row to
// start on its own line. The order shown is binding: tolvane_main takes argv[1] as the command, so
// in `tolvane --base DIR submit` the word --base itself is looked up as a command and refused.
static const char *const INTRODUCTION =
    "usage: tolvane COMMAND [--base DIR] [options]\n"
    "\n"
    "The base directory holds TOLVANE.INI, TE_TS.TOL, the queue, temporary files\n"
    "and logs of one installation. It is given with --base DIR or the environment\n"
    "variable TOLVANE_BASE.\n"
    "\n"
    "Commands:\n";

// The leading line feed makes the empty line between the last entry and this paragraph, since
// print_entry puts none after an entry.
static const char *const EXIT_STATUSES =
    "\n"
    "Exit status: 0 done, 64 bad usage, 65 bad input (a message or address that\n"
    "does not parse), 66 no such base directory, job or file, 69 no running host,\n"
    "70 the host failed or refused, 73 a file could not be made, 74 standard input\n"
    "unreadable, 75 try again later (the queue cannot be reached or written now),\n"
    "77 not permitted, 78 a configuration problem (tolvane check), as sysexits has\n"
    "them; config results: 3 bad size or form, 9 no such variable, 12 no such\n"
    "command, 13 file not found, 19 file not created, 20 buffer too small, 38 copy\n"
    "failed.\n";

// Width of the left part of a usage entry, counted in characters. A single form shares its line
// with the summary up to 23 characters, which keeps at least two blanks between them: "  log
// summary [FILE...]" has exactly 23 and fits, "  stats [--json] [--cluster]" has 28 and gets a
// line of its own.
static const size_t SUMMARY_COLUMN = 25;

/* lines - text split at line feeds (an empty text gives one empty line). */
static std::vector<std::string> lines(const std::string &text)
{
    // The result has one element more than the text has line feeds, so it is never empty.
    // print_entry and print_command_help rely on that: a row with options "" still gives one form,
    // and so one line with the command's name. A line feed at the very end yields an extra empty
    // element.
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        size_t end = text.find('\n', pos);
        // With "save\nshow" the first pass finds end 4 and stores 4 characters; the second starts
        // at 5, finds no line feed and stores the rest.
        out.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        if (end == std::string::npos)
            return out;
        // After a final line feed pos equals text.size(), which substr still accepts: it returns
        // an empty string instead of throwing.
        pos = end + 1;
    }
}

/* summary_and_text - a row's help split at its first empty line. */
static void summary_and_text(const Command &c, std::string *summary, std::string *text)
{
    // A row's help must hold an empty line to have both parts. Without one the whole help counts
    // as summary, the usage listing prints all of it, and the command's own help shows nothing
    // below its synopsis.
    std::string help = c.help;
    // Both line feeds are dropped. For poll the gap is at 42, so the summary is the first 42
    // characters and the text starts at 44. As the summary then has no line feed at its end,
    // lines() adds no blank row to the listing.
    size_t gap = help.find("\n\n");
    *summary = gap == std::string::npos ? help : help.substr(0, gap);
    *text = gap == std::string::npos ? "" : help.substr(gap + 2);
}

/* print_entry - synopsis lines with the summary beside them from column 25. */
static void print_entry(FILE *to, const std::string &name, const std::string &options,
                        const std::string &summary)
{
    // Both vectors hold at least one element, so a row without options still prints its name, and
    // a single short form has a summary line to stand beside it.
    std::vector<std::string> forms = lines(options), said = lines(summary);
    // Index of the next summary line to print, shared by both loops: it is 1 after the first loop
    // when a summary line went beside the form, else 0, so no line is lost or printed twice.
    size_t s = 0;
    for (const std::string &form : forms) {
        std::string left = "  " + name + (form.empty() ? "" : " " + form);
        // The summary starts beside the synopsis only for a row with one form. config has five, so
        // these are listed first, one per line, and its summary follows below them as a block.
        if (left.size() + 1 < SUMMARY_COLUMN && s < said.size() && forms.size() == 1)
            fprintf(to, "%-*s%s\n", (int)SUMMARY_COLUMN, left.c_str(), said[s++].c_str());
        else
            fprintf(to, "%s\n", left.c_str());
    }
    // Padding an empty string to the column width gives the 25 blanks that line the remaining
    // summary lines up with the one printed beside the form.
    for (; s < said.size(); s++)
        fprintf(to, "%*s%s\n", (int)SUMMARY_COLUMN, "", said[s].c_str());
}

/* print_usage - the introduction, every row, help, the exit statuses. */
void print_usage(FILE *to)
{
    // fputs rather than fprintf with the text as format, so a percent sign in the text would be
    // printed as it stands.
    fputs(INTRODUCTION, to);
    for (const Command &c : COMMANDS) {
        std::string summary, text;
        // The text after the summary is dropped here; it appears in the command's own help.
        summary_and_text(c, &summary, &text);
        print_entry(to, c.name, c.options, summary);
    }
    // help has no row in COMMANDS because tolvane_main answers it before any lookup, so its entry
    // is written by hand. Its 16 characters leave room for the summary on the same line.
    print_entry(to, "help", "[COMMAND]", "this text, or the text of one command");
    fputs(EXIT_STATUSES, to);
}

/* print_command_help - "usage: tolvane NAME --base DIR FORM" per form, the text. */
void print_command_help(const Command &c, FILE *to)
{
    std::string summary, text;
    // The summary is split off but not printed here, so a row's text has to be understandable
    // without it.
    summary_and_text(c, &summary, &text);
    bool first = true;
    for (const std::string &form : lines(c.options)) {
        // The six blanks are as wide as "usage:", so the forms of a command such as config stand
        // under each other. An empty form also drops its separating blank, which leaves no
        // trailing space after DIR.
        fprintf(to, "%s tolvane %s --base DIR%s%s\n", first ? "usage:" : "      ", c.name,
                form.empty() ? "" : " ", form.c_str());
        first = false;
    }
    // The text brings its own line feeds, and an empty one prints nothing.
    fputs(text.c_str(), to);
}

// Compares whole names, case included, so abbreviations do not match. Of two rows with the same
// name the first would win, which leaves the second unreachable. name must not be null, since
// strcmp reads it; help_for tests for that before calling. The pointer leads into the static table
// and stays valid while the program runs.
const Command *find_command(const char *name)
{
    for (const Command &c : COMMANDS)
        if (strcmp(c.name, name) == 0)
            return &c;
    // Null is an ordinary result: help_for turns it into the general usage or an error,
    // tolvane_main into the unknown command error.
    return nullptr;
}

/* help_for - `tolvane help [COMMAND]` and COMMAND --help: the command's text,
 * or the general usage. */
static int help_for(const char *name)
{
    // A null name asks for the general usage, as `tolvane --help` and a bare `tolvane help` do.
    const Command *c = name ? find_command(name) : nullptr;
    // Three outcomes: a row in the table gives its own text; a name that is neither a row nor
    // "help" is a usage error; null and "help" itself fall through to the general usage, so
    // `tolvane help help` works although the table has no such row.
    if (c)
        print_command_help(*c, stdout);
    else if (name && strcmp(name, "help") != 0)
        return usage_error("no command '" + std::string(name) + "' to explain");
    else
        print_usage(stdout);
    // Help that was asked for goes to standard output with status 0, unlike the same usage printed
    // for a missing command.
    return EXIT_DONE;
}

/* tolvane_main - the command, the global options, then its handler. */
int tolvane_main(int argc, char **argv)
{
    // Reduces argv[0] to the part after its last slash: "/usr/sbin/mailq" gives "mailq", a name
    // without a slash is kept, and a missing argv[0] becomes "" so that the strcmp calls below
    // have a string to read.
    const char *program = argc > 0 && argv[0] ? strrchr(argv[0], '/') : nullptr;
    program = program ? program + 1 : (argc > 0 && argv[0] ? argv[0] : "");
    // Tested before the argument count, because mailq is normally started without arguments and
    // would otherwise get the usage. run_as_named receives the arguments as they came, with no
    // global option taken out.
    if (strcmp(program, "sendmail") == 0 || strcmp(program, "mailq") == 0 ||
        strcmp(program, "newaliases") == 0)
        return run_as_named(program, argc, argv);
    // Guards the read of argv[1] below. The usage goes to standard error with a failing status, as
    // no command was given.
    if (argc < 2) {
        print_usage(stderr);
        return EXIT_USAGE;
    }
    // From here on argv[1] is the command, whatever it looks like; the global options are searched
    // for from argv[2] on.
    std::string name = argv[1];
    if (name == "--help" || name == "-h")
        return help_for(nullptr);
    // A word after help names the command to explain; further words are ignored.
    if (name == "help")
        return help_for(argc > 2 ? argv[2] : nullptr);

    std::string base_arg;
    std::vector<std::string> args;
    // Global options may stand anywhere after the command and are removed, so handlers see just
    // their own arguments in their original order.
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        // The second test matches "--base=" at the start of the argument, so a longer word such as
        // --baseline is left for the handler.
        if (a == "--base" || a.rfind("--base=", 0) == 0) {
            if (a == "--base" && i + 1 >= argc)
                return usage_error("--base needs a directory");
            // The separate form also consumes the next argument, whatever it is, which the check
            // above made sure exists. In the joined form "--base=" is 7 characters, so
            // "--base=/srv/t" yields "/srv/t". When the option is repeated, the last directory
            // counts.
            base_arg = a == "--base" ? argv[++i] : a.substr(7);
            // Refusing an empty directory keeps "" free to mean that --base was not given, on
            // which CommandLine falls back to TOLVANE_BASE and then to the default.
            if (base_arg.empty())
                return usage_error("--base needs a directory");
        } else if (a == "--help" || a == "-h") {
            // Returns before the command is looked up or a base directory resolved, so help works
            // without an installation. An unknown name gets help_for's own error.
            return help_for(name.c_str());
        } else {
            args.push_back(a);
        }
    }
    // Looked up after the loop, so a faulty --base is reported ahead of an unknown command.
    const Command *command = find_command(name.c_str());
    if (!command)
        return usage_error("unknown command '" + name + "'");
    // CommandLine keeps a reference to the row, which is sound because the table is static. That
    // row is also how a handler shared by several rows, such as state_command, can tell which
    // command was typed, since args does not hold the name.
    CommandLine line(*command, args, base_arg);
    // The base directory is still unresolved here: the handler checks its options first and then
    // calls resolve_base, so a usage error does not depend on an existing directory. Its return
    // value is passed on unchanged.
    return command->handler(line);
}

} // namespace tolvane::host::cli
