/*
 * queue_command.cpp - `tolvane queue [--json]`: every job of the queue store
 * with its sender, size, arrival, hold and the host and process delivering it, and one
 * line per recipient (state, attempts, next try, servers, last note); with
 * --json the array the web console's queue pages read too. `tolvane queue
 * show` and the administrator's actions are queue_admin_command.cpp's; `tolvane
 * queue recover` queues again what the store set aside into lost+found;
 * `tolvane queue shape` counts the pending recipients per domain by age, with
 * each destination's concurrency beside them while a host runs.
 *
 * Serves the command table. Exit status 0, 75 when the store cannot be opened,
 * 1 when, recovering, a message stays in lost+found, 64 bad usage.
 */
#include "system/host/cli/queue_command.h"

#include <cstdio>
#include <string>
#include <vector>

#include "system/host/cli/exit_status.h"
#include "system/host/cli/queue_admin_command.h"
#include "system/host/control/client.h"
#include "system/host/queue/queue_json.h"
#include "system/host/queue/queue_shape.h"
#include "system/host/store/queue_store.h"
#include "system/host/util/clock.h"

namespace tolvane::host::cli {

/* print_job - one job for people. */
static void print_job(const StoreJob &j)
{
    printf(
        "%s  from %s  %lld bytes  queued %s%s%s%s\n", job_id_text(j.id).c_str(), j.sender.c_str(),
        (long long)j.size, format_local_time(j.created).c_str(),
        j.kind == JOB_KIND_REPORT ? "  (report)" : "", j.held ? "  held" : "",
        j.lease_live
            ? ("  in delivery by " + j.lease_host + " pid " + std::to_string(j.owner_pid)).c_str()
            : "");
    for (const StoreRecipient &r : j.recipients) {
        std::string servers;
        for (const std::string &s : shown_servers(r))
            servers += (servers.empty() ? "" : ",") + s;
        std::string note = last_note(j, r.id);
        printf("    %-40s %-9s attempts %d", r.address.c_str(), RECIPIENT_STATE_NAMES[r.state & 3],
               r.attempts);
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

/* recover_command - `tolvane queue recover`. */
static int recover_command(CommandLine &line)
{
    int status = line.resolve_base(false);
    if (status != 0)
        return status;
    std::string error;
    if (!open_queue_store_for_recovery(line.base(), &error)) {
        fprintf(stderr, "tolvane queue recover: %s\n", error.c_str());
        return EXIT_TEMPFAIL;
    }
    std::vector<std::string> lines;
    int queued = queue_store().recover_lost_data(&lines);
    close_queue_store();
    for (const std::string &l : lines)
        printf("%s\n", l.c_str());
    printf("%d message(s) queued again, %d left in lost+found\n", queued,
           (int)lines.size() - queued);
    return (int)lines.size() == queued ? 0 : 1;
}

/* How long `queue shape` waits for the running host's destinations. */
static const int SHAPE_HOST_WAIT_MS = 5000;

/* shape_command - `queue shape`: the pending recipients per domain by age,
 * and each destination's concurrency when a host runs. */
static int shape_command(CommandLine &line)
{
    int status = line.resolve_base(false);
    if (status != 0)
        return status;
    std::string error;
    if (!open_queue_store_for_reading(line.base(), &error)) {
        fprintf(stderr, "tolvane queue shape: %s\n", error.c_str());
        return EXIT_TEMPFAIL;
    }
    std::vector<StoreJob> jobs;
    queue_store().list_jobs(&jobs);
    close_queue_store();
    std::vector<ShapeRow> rows = queue_shape(jobs, unix_time_now());
    /* a running host adds each destination's concurrency; without one (or one
     * that does not answer soon) the shape stands alone */
    nlohmann::json request = {{"cmd", "destinations"}, {"domains", shape_domains(rows)}};
    std::string text;
    if (control_request(line.base(), request.dump(), &text, &error, SHAPE_HOST_WAIT_MS)) {
        nlohmann::json reply = nlohmann::json::parse(text, nullptr, false);
        if (reply.is_object() && reply.value("ok", false) && reply.contains("destinations") &&
            reply["destinations"].is_array()) {
            std::vector<DestinationRow> destinations;
            for (const auto &d : reply["destinations"])
                destinations.push_back(destination_row_from_json(d));
            shape_add_destinations(&rows, destinations);
        }
    }
    fputs(queue_shape_text(rows).c_str(), stdout);
    return EXIT_DONE;
}

/* queue_command - the queue for people or programs. */
int queue_command(CommandLine &line)
{
    if (!line.args().empty() && queue_subcommand(line.args()[0]))
        return queue_admin_command(line);
    bool json = false;
    ArgumentReader args(line.args());
    if (!args.done() && args.peek() == "shape") {
        args.take();
        if (!args.done())
            return unknown_option(args.peek(), "queue shape");
        return shape_command(line);
    }
    if (!args.done() && args.peek() == "recover") {
        args.take();
        if (!args.done())
            return unknown_option(args.peek(), "queue recover");
        return recover_command(line);
    }
    while (!args.done()) {
        if (!args.flag("--json"))
            return unknown_option(args.peek(), "queue");
        json = true;
    }
    int status = line.resolve_base(false);
    if (status != 0)
        return status;
    std::string error;
    if (!open_queue_store_for_reading(line.base(), &error)) {
        fprintf(stderr, "tolvane queue: %s\n", error.c_str());
        return EXIT_TEMPFAIL;
    }
    std::vector<StoreJob> jobs;
    queue_store().list_jobs(&jobs);
    if (json) {
        printf("%s\n", queue_json_text(jobs).c_str());
    } else {
        if (jobs.empty())
            printf("the queue is empty\n");
        for (const StoreJob &j : jobs)
            print_job(j);
    }
    close_queue_store();
    return 0;
}

} // namespace tolvane::host::cli
