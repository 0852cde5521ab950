/*
 * queue_admin_command.cpp - `tolvane queue show ID [--json]` and `tolvane
 * queue hold|release|delete|bounce|retry` with job identifiers or a selection
 * (--domain, --sender, --state, --age, --all) and, for delete and bounce, the
 * wait for a delivery in progress (--wait). The actions work on the queue
 * store directly, so they serve whether or not a host runs; a job released or
 * retried is announced to the running host, which delivers it at once.
 *
 * Serves the command table (through queue_command.cpp). Talks to
 * queue/admin (the actions, their log lines), the store and queue_json.
 */
#include "system/host/cli/queue_admin_command.h"
#include "system/host/cli/exit_status.h"

#include <cstdio>
#include <string>
#include <vector>

#include "system/host/queue/admin.h"
#include "system/host/queue/queue_json.h"
#include "system/host/settings/host_settings.h"
#include "system/host/store/queue_store.h"
#include "system/host/util/clock.h"
#include "system/host/util/privileges.h"

namespace tolvane::host::cli {

namespace {

/* the wait of delete and bounce for a delivery in progress, unless --wait */
constexpr int64_t kDefaultWaitSeconds = 30;

/* open_store - the store of the command's base directory (only to read it,
 * or to change it); 0 with a line. */
int open_store(CommandLine &line, bool reading)
{
    std::string error;
    if (reading ? open_queue_store_for_reading(line.base(), &error)
                : open_queue_store(line.base(), &error))
        return 1;
    fprintf(stderr, "tolvane queue: %s\n", error.c_str());
    return 0;
}

/* print_history - every note, oldest first, with its time and recipient. */
void print_history(const StoreJob &job)
{
    printf("history:\n");
    if (job.notes.empty())
        printf("  (no attempt yet)\n");
    for (const StoreNote &n : job.notes) {
        std::string who = note_recipient(job, n);
        printf("  %s  %s  %s\n", format_local_time(n.time).c_str(),
               who.empty() ? "(the job)" : who.c_str(), n.text.c_str());
    }
}

/* print_show - one job for people: envelope, recipients, history, headers. */
void print_show(const StoreJob &job, const std::string &headers)
{
    printf("job %s: %s from %s, %lld bytes, queued %s\n", job_id_text(job.id).c_str(),
           job.kind == JOB_KIND_REPORT ? "a report of the host" : "a message",
           job.sender.empty() ? "<>" : job.sender.c_str(), (long long)job.size,
           format_local_time(job.created).c_str());
    if (job.held)
        printf("  held by the administrator (tolvane queue release %s delivers it)\n",
               job_id_text(job.id).c_str());
    if (job.lease_live)
        printf("  in delivery by pid %d\n", job.owner_pid);
    printf("recipients:\n");
    for (const StoreRecipient &r : job.recipients) {
        printf("  %s  %s  attempts %d", r.address.c_str(), RECIPIENT_STATE_NAMES[r.state & 3],
               r.attempts);
        if (r.last_try > 0)
            printf("  last try %s", format_local_time(r.last_try).c_str());
        if (r.state == RCPT_PENDING && r.attempts > 0)
            printf("  next try %s", format_local_time(r.next_try).c_str());
        std::string servers;
        for (const std::string &s : shown_servers(r))
            servers += (servers.empty() ? "" : ",") + s;
        if (!servers.empty())
            printf("  servers %s", servers.c_str());
        printf("\n");
    }
    print_history(job);
    printf("headers:\n");
    size_t pos = 0;
    while (pos < headers.size()) {
        size_t end = headers.find('\n', pos);
        if (end == std::string::npos)
            end = headers.size();
        printf("  %s\n", headers.substr(pos, end - pos).c_str());
        pos = end + 1;
    }
}

/* show - `queue show ID [--json]`. */
int show(CommandLine &line)
{
    bool json = false;
    std::string id_text;
    ArgumentReader args(line.args());
    args.take(); /* "show" */
    while (!args.done()) {
        if (args.flag("--json")) {
            json = true;
        } else if (!ArgumentReader::looks_like_option(args.peek()) && id_text.empty()) {
            id_text = args.take();
        } else {
            return id_text.empty() ? unknown_option(args.peek(), "queue show")
                                   : usage_error("queue show takes one job identifier");
        }
    }
    int64_t id = 0;
    if (id_text.empty())
        return usage_error("queue show needs a job identifier");
    if (!parse_job_id(id_text, &id))
        return usage_error("'" + id_text + "' is not a job identifier (tolvane queue shows them)");
    int status = line.resolve_base(false);
    if (status != 0)
        return status;
    if (!open_store(line, true))
        return EXIT_TEMPFAIL;
    StoreJob job;
    std::string headers;
    if (!admin_show(id, &job, &headers)) {
        fprintf(stderr, "tolvane queue show: there is no job %s in the queue\n", id_text.c_str());
        close_queue_store();
        return EXIT_NOINPUT;
    }
    if (json)
        printf("%s\n", job_show_json(job, headers).c_str());
    else
        print_show(job, headers);
    close_queue_store();
    return 0;
}

/* read_duration - *seconds of a duration option's value; 0 with a usage line. */
int read_duration(const std::string &value, int64_t *seconds)
{
    if (parse_duration(value, seconds))
        return 1;
    usage_error("'" + value + "' is not a duration (30s, 15m, 2h, 1d)");
    return 0;
}

/* read_selection - the operands and options of an action; 0 after a usage
 * line (exit status 2). */
int read_selection(CommandLine &line, const char *verb, AdminSelection *s, int64_t *wait)
{
    ArgumentReader args(line.args());
    args.take(); /* the action */
    std::string error, age, wait_text;
    bool operands_only = false;
    while (!args.done()) {
        if (operands_only || !ArgumentReader::looks_like_option(args.peek())) {
            s->ids.push_back(args.take());
            continue;
        }
        if (args.options_end()) {
            operands_only = true;
            continue;
        }
        if (args.flag("--all")) {
            s->all = true;
            continue;
        }
        int got = args.value("--domain", "a domain", &s->domain, &error);
        if (got == 0)
            got = args.value("--sender", "an address", &s->sender, &error);
        if (got == 0)
            got = args.value("--state", "a state", &s->state, &error);
        if (got == 0)
            got = args.value("--age", "a duration (30m, 2h, 1d)", &age, &error);
        if (got == 0)
            got = args.value("--wait", "a duration (30s, 2m)", &wait_text, &error);
        if (got == 0) {
            unknown_option(args.peek(), verb);
            return 0;
        }
        if (got < 0) {
            usage_error(error);
            return 0;
        }
    }
    if ((!age.empty() && !read_duration(age, &s->min_age)) ||
        (!wait_text.empty() && !read_duration(wait_text, wait)))
        return 0;
    std::string problem = admin_selection_problem(*s);
    if (problem.empty() && *wait > kAdminWaitMax)
        problem = "--wait is at most " + std::to_string(kAdminWaitMax) + " seconds";
    if (!problem.empty()) {
        usage_error("queue " + std::string(verb) + ": " + problem);
        return 0;
    }
    return 1;
}

/* act - an action on the named or selected jobs, one line per job. */
int act(CommandLine &line, AdminAction action)
{
    const char *verb = admin_action_name(action);
    AdminSelection selection;
    int64_t wait = kDefaultWaitSeconds;
    if (!read_selection(line, verb, &selection, &wait))
        return EXIT_USAGE;
    int status = line.resolve_base(false);
    if (status != 0)
        return status;
    if (!open_store(line, false))
        return EXIT_TEMPFAIL;
    std::vector<int64_t> ids;
    std::string error;
    if (!admin_select(selection, &ids, &error)) {
        fprintf(stderr, "tolvane queue %s: %s\n", verb, error.c_str());
        close_queue_store();
        return EXIT_TEMPFAIL;
    }
    if (ids.empty())
        printf("no job in the queue matches\n");
    std::string requester = invoking_user() + " on the command line";
    size_t done = 0;
    for (int64_t id : ids) {
        AdminOutcome out = admin_apply(action, id, requester, (int)wait, selection.domain);
        printf("%s: %s\n", job_id_text(id).c_str(), out.text.c_str());
        done += out.done;
    }
    if (ids.size() > 1)
        printf("%zu of %zu jobs: %s\n", done, ids.size(),
               done == ids.size() ? "done" : "see above");
    close_queue_store();
    return done == ids.size() ? 0 : 1;
}

} // namespace

bool queue_subcommand(const std::string &word)
{
    AdminAction action;
    return word == "show" || admin_action_named(word, &action);
}

int queue_admin_command(CommandLine &line)
{
    const std::string &word = line.args()[0];
    AdminAction action;
    if (word == "show")
        return show(line);
    if (!admin_action_named(word, &action))
        return unknown_option(word, "queue");
    return act(line, action);
}

} // namespace tolvane::host::cli
