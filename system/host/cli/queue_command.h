/*
 * queue_command.h - `tolvane queue`: the jobs of the queue for people or programs.
 */
#ifndef TV_SYSTEM_HOST_CLI_QUEUE_COMMAND_H
#define TV_SYSTEM_HOST_CLI_QUEUE_COMMAND_H

#include "system/host/cli/command_table.h"

namespace tolvane::host::cli {

/* queue_command - the handler of the command table; the exit status. */
int queue_command(CommandLine &line);

/* The row of the command table: the listing, show and the actions. */
inline constexpr Command QUEUE_COMMAND = {
    "queue",
    "[--json]\n"
    "shape\n"
    "recover\n"
    "show ID [--json]\n"
    "hold|release|delete|bounce|retry ID... [--wait TIME]\n"
    "hold|release|delete|bounce|retry SELECTION [--wait TIME]",
    queue_command,
    "list every job with sender, size and each recipient's\n"
    "state, attempts, next try, servers and last note; show\n"
    "one job; hold, release, delete, bounce or retry jobs\n"
    "\n"
    "Without a word: one block per job: identifier, sender, size, arrival, the\n"
    "process delivering it; one line per recipient: state (pending, delivered,\n"
    "failed), attempts, next try, servers and last diagnostic note. --json gives\n"
    "an array of job objects.\n"
    "\n"
    "shape counts the recipients not yet final per recipient domain by how long\n"
    "their message has been in the queue: columns from 0, 5, 10, 20, 40, 80 and\n"
    "160 minutes on, the domains with most first after the TOTAL row; a domain\n"
    "whose recipients pile up in the later columns is the one that is stuck.\n"
    "While a host runs, two columns follow from it: running (the domain's\n"
    "deliveries now) and limit (how many it may have at once, DEST_CONCURRENCY\n"
    "or its pattern's), with \"throttled (of N)\" where throttling answers lowered\n"
    "the limit below the configured N.\n"
    "\n"
    "mailq (and sendmail -bp) lists the queue in the classic layout: per job the\n"
    "queue id (with * while it is being delivered, ! while held), size, arrival\n"
    "time and sender, then each recipient not yet final under the reason it waits\n"
    "in parentheses; the last line \"-- N Kbytes in M Requests.\", or \"Mail queue\n"
    "is empty\". -v is accepted. Every local user may run it: the owner of DIR and\n"
    "root read the queue, anyone else gets the listing from the running host\n"
    "through DIR/submit.sock (envelopes and reasons only, never a message's\n"
    "content; the host's log names the uid that asked); without a running host\n"
    "others get exit status 75.\n"
    "\n"
    "recover sets a damaged queue.db aside (queue.db.damaged-TIME; run refuses to\n"
    "start on one), removes the data of jobs the queue knows as finished (a crash\n"
    "may leave it behind; never queued again), moves message data that no job names into\n"
    "queue/lost+found and queues every message there again from the envelope kept\n"
    "beside it (its recipients are tried again from the start); one line per\n"
    "message. Data without an envelope stays in lost+found. Exit status 0 when\n"
    "everything was queued again.\n"
    "\n"
    "show ID prints one job: its envelope (sender, size, arrival, hold, the\n"
    "process delivering it), every recipient with its state, attempts, last and\n"
    "next try and servers, the history of its attempts (every diagnostic note\n"
    "with its time) and the headers of the message; --json gives one object.\n"
    "\n"
    "The actions work on the queue itself, whether or not a host runs, and each\n"
    "one is written into the host's log (HOST_LOG) with who asked:\n"
    "  hold: the job is not delivered until it is released.\n"
    "  release: the hold ends; the job is delivered as it is due.\n"
    "  delete: the job leaves the queue; the sender is not told.\n"
    "  bounce: every pending recipient fails with \"deleted by the administrator\"\n"
    "  and the sender gets a non-delivery report.\n"
    "  retry: the pending recipients are due now (with --domain only those in\n"
    "  that domain); the running host delivers them at once.\n"
    "\n"
    "Jobs are named by their identifiers, or SELECTION selects them: --domain D\n"
    "(a recipient in domain D), --sender ADDRESS, --state STATE (pending,\n"
    "deferred, held, failed, delivering), --age TIME (in the queue for at least\n"
    "TIME: 30m, 2h, 1d), or --all for every job; the conditions given must all\n"
    "hold, and with --domain and --state one and the same recipient meets both.\n"
    "A job being delivered is never deleted or bounced under the delivery: it is\n"
    "held and the action waits for the delivery to end, at most --wait TIME\n"
    "(default 30s, at most 10m), and is refused when it takes longer. Exit status\n"
    "1 when an action did not happen for one of the jobs.\n"};

} // namespace tolvane::host::cli

#endif
