/*
 * sendmail_command.cpp - `tolvane` started as sendmail or mailq (links of
 * those names), and `tolvane sendmail`: the way into the queue that cron,
 * scripts, PHP's mail() and the mail programs expect.
 *
 * sendmail reads the message on standard input, takes its recipients from the
 * arguments (and with -t from To, Cc and Bcc, the Bcc fields removed) and
 * hands it to the running host through base/submit.sock, which every local
 * user may use: the host records the caller's uid in the Received field and
 * without -f makes the sender the caller's login name at MYNAME; bare names
 * are completed with MYORIGIN when the host queues the message. When no host
 * runs, the owner of the base directory (or root, as that owner) queues the
 * message directly; anyone else gets a temporary failure and the message stays
 * with the caller. -bp is mailq, -q asks the running host for a queue run,
 * -bi (and the name newaliases) checks the aliases file; options of other
 * sendmail programs are taken and ignored. mailq lists the queue in the
 * classic layout for every local user: the owner (and root) from the store,
 * anyone else through the running host's submit.sock.
 *
 * The base directory: --base DIR (the tolvane form only), TOLVANE_BASE, else
 * the compiled-in default (TOLVANE_DEFAULT_BASE, as the package installs it).
 *
 * Serves the command table. Exit statuses as sendmail programs give them
 * (sysexits): 0 queued, 64 bad usage, 65 a bad message or address, 74 standard
 * input unreadable, 75 try again later (no running host, the queue failed),
 * 77 not permitted.
 */
#include "system/host/cli/sendmail_command.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "system/host/cli/check_command.h"
#include "system/host/cli/command_table.h"
#include "system/host/cli/exit_status.h"
#include "system/host/cli/host_request.h"
#include "system/host/cli/message_input.h"
#include "system/host/cli/sendmail_options.h"
#include "system/host/listener/local_socket.h"
#include "system/host/local/aliases.h"
#include "system/host/queue/classic_listing.h"
#include "system/host/queue/submission.h"
#include "system/host/settings/host_settings.h"
#include "system/host/store/queue_store.h"
#include "system/host/util/privileges.h"

namespace tolvane::host::cli {

namespace {

/* fail - "NAME: text" on standard error, the exit status back. */
int fail(const char *name, int status, const std::string &text)
{
    fprintf(stderr, "%s: %s\n", name, text.c_str());
    return status;
}

/* base_directory - the given one, TOLVANE_BASE, or the default; absolute. */
std::string base_directory(const std::string &given)
{
    std::string b = given;
    if (b.empty()) {
        const char *env = getenv("TOLVANE_BASE");
        b = env && *env ? env : TOLVANE_DEFAULT_BASE;
    }
    if (b[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd))
            b = std::string(cwd) + "/" + b;
    }
    while (b.size() > 1 && b.back() == '/')
        b.pop_back();
    return b;
}

/* login_name - the caller's login name (its real uid's). */
std::string login_name()
{
    struct passwd pw, *found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return "uid" + std::to_string((unsigned long)getuid());
}

/* become_owner - as root, drop to the owner of base (nothing to do for
 * anyone else); false when that failed. Files of the queue must never come
 * to belong to root. */
bool become_owner(const std::string &base, const char *name)
{
    std::string error;
    if (assume_base_identity(base, RunAs{}, &error))
        return true;
    fprintf(stderr, "%s: %s\n", name, error.c_str());
    return false;
}

/* may_write_queue - the caller owns the base directory. */
bool may_write_queue(const std::string &base)
{
    struct stat st;
    return stat(base.c_str(), &st) == 0 && st.st_uid == geteuid();
}

/* queue_directly - no host runs: the message into the store of base, as its
 * owner; without a sender given the caller's login name at MYNAME sends it.
 * The exit status. */
int queue_directly(const char *name, const std::string &base, listener::Envelope envelope,
                   bool have_sender, const std::string &login, std::string &&message)
{
    std::string error;
    if (!host_read_settings(base, &g_host_settings, &error))
        return fail(name, EXIT_TEMPFAIL, error);
    if (!have_sender)
        envelope.sender = login + "@" + mail_host_name(g_host_settings);
    if (!open_queue_store(base, &error))
        return fail(name, EXIT_TEMPFAIL, error);
    listener::Accepted verdict = submit_message(envelope, std::move(message));
    close_queue_store();
    if (!verdict.ok && !verdict.temporary)
        return fail(name, EXIT_DATAERR, "the message cannot be sent: " + verdict.error);
    if (!verdict.ok)
        return fail(name, EXIT_TEMPFAIL, "cannot queue the message: " + verdict.error);
    warn_when_run_refuses(name, base);
    return EXIT_DONE;
}

/* deliver - the message on standard input into the queue. */
int deliver(const char *name, const std::string &base, const SendmailRequest &r)
{
    std::string message, error;
    int status = read_message(stdin, r.ignore_dots, SUBMISSION_SIZE_MAX, &message, &error);
    if (status != 0)
        return fail(name, status == 1 ? EXIT_IOERR : EXIT_DATAERR, error);
    std::vector<Header> headers = parse_headers(message, header_end(message));
    std::vector<std::string> recipients;
    for (const std::string &given : r.recipients)
        if (add_recipients(given, "recipient", &recipients, &error) != 0)
            return fail(name, EXIT_DATAERR, error);
    if (r.from_headers && header_recipients(headers, &message, &recipients, &error) != 0)
        return fail(name, EXIT_DATAERR, error);
    if (require_an_address(recipients, &error) != 0)
        return fail(name, EXIT_DATAERR, error);
    listener::LocalRequest request;
    request.recipients = unique_mailboxes(recipients);
    if (request.recipients.empty())
        return fail(name, EXIT_USAGE, "no recipients: give them as arguments or use -t");
    if (r.have_sender && given_sender(r.sender, &request.sender, &error) != 0)
        return fail(name, EXIT_DATAERR, error);
    request.have_sender = r.have_sender;
    request.sender_name = r.full_name;

    listener::LocalReply reply;
    int answered = listener::local_submit(base + "/submit.sock", request, message, &reply, &error);
    if (answered == 1) {
        if (!reply.ok)
            return fail(name, reply.temporary ? EXIT_TEMPFAIL : EXIT_DATAERR, reply.error);
        if (r.verbose)
            fprintf(stderr, "%s: queued as %s\n", name, reply.job_id.c_str());
        return EXIT_DONE;
    }
    if (answered < 0)
        return fail(name, EXIT_TEMPFAIL, error);
    /* no host runs: only the owner (or root as the owner) may write the queue */
    long uid = (long)getuid();
    std::string login = login_name();
    if (!become_owner(base, name))
        return EXIT_TEMPFAIL;
    if (!may_write_queue(base))
        return fail(name, EXIT_TEMPFAIL, error + "; the message was not taken");
    listener::Envelope envelope;
    envelope.sender = request.sender == "<>" ? "" : request.sender;
    envelope.sender_name = r.full_name;
    envelope.recipients = request.recipients;
    envelope.origin.protocol = "local";
    envelope.origin.local_uid = uid;
    status = queue_directly(name, base, envelope, r.have_sender, login, std::move(message));
    if (status == EXIT_DONE && r.verbose)
        fprintf(stderr, "%s: queued directly (no running host)\n", name);
    return status;
}

/* list_queue - mailq (and -bp): the queue in the classic layout. The owner
 * of base (and root, as the owner) reads the store; every other local user
 * asks the running host through submit.sock, which knows the caller by the
 * kernel's word; without a running host they are told to try again later. */
int list_queue(const char *name, const std::string &base, const std::vector<std::string> &args)
{
    for (const std::string &a : args)
        if (a != "-v" && a != "-bp")
            return fail(name, EXIT_USAGE, "unknown option '" + a + "' (mailq takes -v)");
    if (!become_owner(base, name))
        return EXIT_TEMPFAIL;
    std::string error, text;
    if (may_write_queue(base)) {
        if (!host_read_settings(base, &g_host_settings, &error) ||
            !open_queue_store_for_reading(base, &error))
            return fail(name, EXIT_TEMPFAIL, error);
        std::vector<StoreJob> jobs;
        queue_store().list_jobs(&jobs);
        close_queue_store();
        fputs(classic_listing(jobs).c_str(), stdout);
        return EXIT_DONE;
    }
    int answered = listener::local_listing(base + "/submit.sock", &text, &error);
    if (answered == 0)
        return fail(name, EXIT_TEMPFAIL,
                    error + "; without a running host only the owner of " + base +
                        " reads its queue");
    if (answered < 0)
        return fail(name, EXIT_TEMPFAIL, error);
    fputs(text.c_str(), stdout);
    return EXIT_DONE;
}

/* run_queue - -q: a forced poll of the running host. */
int run_queue(const char *name, const std::string &base)
{
    if (!become_owner(base, name))
        return EXIT_TEMPFAIL;
    if (!may_write_queue(base))
        return fail(name, EXIT_NOPERM,
                    "only the owner of " + base + " (and root) may run the queue");
    nlohmann::json reply;
    if (!host_request(base, {{"cmd", "state"}, {"set", 1}, {"flags", 0x400}}, &reply))
        return EXIT_TEMPFAIL;
    return EXIT_DONE;
}

/* check_aliases - -bi and newaliases: the host reads the aliases file again
 * whenever it changes, so there is nothing to build; the file is judged and
 * every problem named (entries refused, loops among the aliases). */
int check_aliases(const char *name, const std::string &base)
{
    HostSettings settings;
    std::string error;
    if (!host_read_settings(base, &settings, &error))
        host_settings_defaults(&settings, base); /* the file of the defaults then */
    const std::string &file = settings.local_mail.alias_file;
    std::shared_ptr<const AliasTable> table = current_aliases(file);
    std::vector<std::string> problems = alias_file_problems(*table, local_names(settings));
    for (const std::string &p : problems)
        fprintf(stderr, "%s: %s\n", name, p.c_str());
    printf("%s: %zu alias%s, %zu problem%s\n", file.c_str(), table->aliases.size(),
           table->aliases.size() == 1 ? "" : "es", problems.size(),
           problems.size() == 1 ? "" : "s");
    return problems.empty() ? EXIT_DONE : EXIT_DATAERR;
}

/* sendmail - the whole program, for a name ("sendmail" or "tolvane sendmail"). */
int sendmail(const char *name, const std::string &given_base, const std::vector<std::string> &args)
{
    SendmailRequest r;
    std::string error;
    if (!parse_sendmail_options(args, &r, &error))
        return fail(name, EXIT_USAGE, error);
    std::string base = base_directory(given_base);
    switch (r.mode) {
    case SendmailMode::list_queue:
        return list_queue(name, base, {});
    case SendmailMode::run_queue:
        return run_queue(name, base);
    case SendmailMode::rebuild_aliases:
        return check_aliases(name, base);
    case SendmailMode::deliver:
        break;
    }
    return deliver(name, base, r);
}

} // namespace

int sendmail_command(CommandLine &line)
{
    return sendmail("tolvane sendmail", line.base_argument(), line.args());
}

int run_as_named(const char *program, int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (strcmp(program, "mailq") == 0)
        return list_queue("mailq", base_directory(""), args);
    if (strcmp(program, "newaliases") == 0)
        return check_aliases("newaliases", base_directory(""));
    return sendmail("sendmail", "", args);
}

} // namespace tolvane::host::cli
