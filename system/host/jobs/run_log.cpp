/*
 * run_log.cpp - the outcome lines of a run (run_log.h). The status is the
 * policy's: a recipient to retry is deferred, or expired when its lifetime
 * is over; the reason is the recipient's last note of the run (else the
 * run's last note about the whole job); a delivered recipient's reply is the
 * server's answer to the end of the data, when the connection is still one
 * of the thread's latest.
 *
 * Serves job_run.cpp. Talks to the session library's peer views and the mail log.
 */
#include "system/host/jobs/run_log.h"

#include "system/host/services/mail_log.h"

namespace tolvane::host {

namespace {

/* reason_of - the recipient's last note of the run, else the job's. */
std::string reason_of(const RunRecord &run, int64_t recipient_id)
{
    std::string job_note;
    for (auto it = run.notes.rbegin(); it != run.notes.rend(); ++it) {
        if (it->recipient_id == recipient_id)
            return it->text;
        if (it->recipient_id == 0 && job_note.empty())
            job_note = it->text;
    }
    return job_note;
}

/* status_of - the word of the outcome. */
const char *status_of(const RunOutcome &o, const RecipientUpdate &u)
{
    if (u.state == RCPT_DELIVERED)
        return "sent";
    if (u.state == RCPT_PENDING)
        return "deferred";
    return o.status == RCPT_STATUS_RETRY ? "expired" : "bounced";
}

/* with_relay - relay and the parts of the delay from the connection's view. */
void with_relay(const RunRecipient &r, OutcomeLine *line, int64_t created_ms, int64_t now_ms)
{
    line->delay = (double)(now_ms - created_ms) / 1000;
    line->in_queue = line->delay;
    if (r.relay.serial == 0)
        return;
    PeerView view = r.relay;
    PeerView later;
    if (peer_view_find(view.serial, &later))
        view = later; /* with the reply to the data's end, when it came since */
    line->relay_address = view.address;
    line->relay_name = view.name;
    line->port = view.port;
    int64_t end = view.data_reply_ms ? view.data_reply_ms : now_ms;
    line->in_queue = (double)(view.connect_ms - created_ms) / 1000;
    line->connecting = (double)(view.connected_ms - view.connect_ms) / 1000;
    line->transmitting = (double)(end - view.connected_ms) / 1000;
    if (line->status == "sent")
        line->reply = view.data_reply;
}

} // namespace

void log_run(const JobState &state, const std::vector<RunOutcome> &outcomes, const RunRecord &run,
             int64_t now_ms)
{
    for (const RecipientUpdate &u : run.recipients) {
        if (!u.state_set)
            continue;
        const RunOutcome *o = nullptr;
        for (const RunOutcome &candidate : outcomes)
            if (candidate.recipient_id == u.recipient_id)
                o = &candidate;
        const RunRecipient *r = nullptr;
        for (const RunRecipient &candidate : state.rcpts)
            if (candidate.id == u.recipient_id)
                r = &candidate;
        if (!o || !r)
            continue;
        OutcomeLine line;
        line.id = state.id_text;
        line.to = r->address;
        line.orig_to = r->orig_address;
        line.status = status_of(*o, u);
        with_relay(*r, &line, state.envelope.created * 1000, now_ms);
        if (line.status != "sent" || line.reply.empty())
            line.reply = reason_of(run, u.recipient_id);
        if (line.reply.empty())
            line.reply = line.status == "sent" ? "delivered" : "no reason given";
        mail_log_outcome(line);
    }
}

} // namespace tolvane::host
