/*
 * job_walk.cpp - a delivery thread inside the job it runs: the recipients of
 * the run (those not final when the job was opened) walked from a cursor,
 * walk 1 giving those whose try is due and that have no status yet, walk 0
 * every one of them; saved positions; JobInfo of the recipient in hand; its
 * status, the servers the DNS library found for it and diagnostic notes, all
 * kept until job_close; and the message data line by line. The size it
 * gives and the bytes read it counts are the data's as the module sends it
 * (store/wire_size.h: CR LF line ends).
 *
 * Serves the module's delivery threads and te_addr (resolver_callback).
 * Results as platform/host_interface.h says: 1 (a count, a position) success,
 * 0 none or failure.
 */
#include "system/host/jobs/job_walk.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/baselib.h"
#include "system/host/jobs/job_leases.h"
#include "system/host/jobs/job_state.h"
#include "system/host/local/own_addresses.h"
#include "system/host/services/host_log.h"
#include "system/host/settings/host_settings.h"
#include "system/host/store/wire_size.h"
#include "system/host/util/clock.h"
#include "system/host/util/text.h"

namespace tolvane::host {

static const size_t NOTE_MAX = 1000;

/* fill_info - JobInfo for the job and recipient r (-1: the first due one). */
static void fill_info(JobState *s, int r, JobInfo *info)
{
    memset(info, 0, sizeof *info);
    info->sender = s->envelope.sender.c_str();
    info->size = (int32_t)(s->envelope.wire_size > 0x7fffffff ? 0x7fffffff : s->envelope.wire_size);
    info->bytes_read = s->bytes_read;
    bounded_copy(info->job_id, JOBINFO_JOB_ID_SIZE, s->id_text.c_str(), JOBINFO_JOB_ID_SIZE - 1);
    if (r < 0) {
        for (size_t i = 0; i < s->rcpts.size(); i++) {
            if (s->rcpts[i].due && s->rcpts[i].status == 0) {
                r = (int)i;
                break;
            }
        }
    }
    if (r < 0 || (size_t)r >= s->rcpts.size()) {
        info->recipient = "";
        for (int i = 0; i < 4; i++)
            set_empty_server(info->server[i]);
        return;
    }
    const RunRecipient &rr = s->rcpts[(size_t)r];
    info->recipient = rr.address.c_str();
    info->attempts = rr.attempts;
    for (int i = 0; i < 4; i++)
        memcpy(info->server[i], rr.servers[i], JOBINFO_SERVER_SIZE);
}

/* give_up_for_lease - the run's lease is in doubt (lost, or not renewed in
 * time by this host's clock): its data ends here and the job info reads as
 * short of data, so the module gives the message up before its final dot;
 * said once per run. The state's lock is held. */
static bool give_up_for_lease(JobState *s)
{
    if (!lease_in_doubt(*s))
        return false;
    if (!s->doubt_logged)
        host_log_line("job %s: its lease is %s; the message goes out without its final dot "
                      "(the server drops it)",
                      s->id_text.c_str(), s->lease_lost.load() ? "lost" : "no longer trusted");
    s->doubt_logged = true;
    return true;
}

/* host_job_rewind - 1: the recipient cursor to the start; 2: the data. */
int TV_CDECL host_job_rewind(JobHandle job, int32_t what)
{
    auto s = find_state(job);
    if (!s)
        return 0;
    std::lock_guard<std::mutex> lock(s->m);
    if (what == JOB_REWIND_RECIPIENTS) {
        s->cursor = 0;
        s->in_hand = -1;
        return 1;
    }
    if (what == JOB_REWIND_DATA) {
        if (!open_data(s.get()))
            return 0;
        if (!s->data->rewind())
            return 0;
        s->bytes_read = 0;
        s->line_open = false;
        return 1;
    }
    return 0;
}

/* host_job_get_info - the job and its recipient in hand (or its first due one). */
int TV_CDECL host_job_get_info(JobHandle job, JobInfo *info)
{
    if (!info)
        return 0;
    auto s = find_state(job);
    if (!s)
        return 0;
    std::lock_guard<std::mutex> lock(s->m);
    fill_info(s.get(), s->in_hand, info);
    if (s->opened.load() && give_up_for_lease(s.get()))
        info->bytes_read = 0; /* the module then closes without the final dot */
    return 1;
}

/* host_job_read_line - the next data line with its line end; a longer line
 * comes in pieces of size-1; 0 at the end. */
int TV_CDECL host_job_read_line(JobHandle job, char *buffer, int32_t size)
{
    if (!buffer || size < 1)
        return 0;
    buffer[0] = 0;
    if (size < 2)
        return 0;
    auto s = reading_state(job);
    if (!s)
        return 0;
    std::lock_guard<std::mutex> lock(s->m);
    if (give_up_for_lease(s.get()) || !open_data(s.get()))
        return 0;
    /* s->m guards the data: one reader at a time */
    int32_t n = s->data->read_line(buffer, size);
    /* a last line without a line end gets its CR LF on the wire all the same */
    int64_t sent = n > 0 ? wire_size_of_piece(buffer, (size_t)n) : s->line_open ? WIRE_LINE_END : 0;
    s->line_open = n > 0 && buffer[n - 1] != '\n';
    s->bytes_read = (int32_t)std::min<int64_t>((int64_t)s->bytes_read + sent, 0x7fffffff);
    return n;
}

/* host_job_next_recipient - the next recipient from the cursor: pending_only 1
 * those due and without a status in this run, 0 every recipient of the run. */
int TV_CDECL host_job_next_recipient(JobHandle job, int32_t pending_only, JobInfo *info)
{
    auto s = find_state(job);
    if (!s)
        return 0;
    std::lock_guard<std::mutex> lock(s->m);
    for (size_t i = s->cursor; i < s->rcpts.size(); i++) {
        const RunRecipient &r = s->rcpts[i];
        if (pending_only && (!r.due || r.status != 0))
            continue;
        s->in_hand = (int)i;
        s->cursor = i + 1;
        if (info)
            fill_info(s.get(), s->in_hand, info);
        return 1;
    }
    s->cursor = s->rcpts.size();
    s->in_hand = -1;
    return 0;
}

/* note_relay - the connection of the calling thread that a status came
 * through: the latest one, when it was made in this run to one of the
 * recipient's servers (else the status came from elsewhere: DNS, the policy). */
static void note_relay(const JobState &s, RunRecipient *r)
{
    PeerView view;
    if (!peer_view_current(&view) || view.connected_ms < s.opened_ms)
        return;
    for (const char *server : r->servers)
        if (strncmp(server, view.address, JOBINFO_SERVER_SIZE) == 0) {
            r->relay = view;
            return;
        }
}

/* host_job_set_recipient_status - status 1, 3 or 4 for the recipient in hand;
 * the last status given in a run counts. */
int TV_CDECL host_job_set_recipient_status(JobHandle job, int32_t status, int32_t zero)
{
    if (status != RCPT_STATUS_FAILED && status != RCPT_STATUS_ACCEPTED &&
        status != RCPT_STATUS_RETRY)
        return 0;
    auto s = find_state(job);
    if (!s)
        return 0;
    std::lock_guard<std::mutex> lock(s->m);
    if (!s->opened || s->in_hand < 0)
        return 0;
    RunRecipient &r = s->rcpts[(size_t)s->in_hand];
    r.status = status;
    note_relay(*s, &r);
    return 1;
}

/* host_resolver_callback - the servers of the recipient in hand. */
int TV_CDECL host_resolver_callback(JobHandle job, const char *domain, int32_t count,
                                    const char (*servers)[JOBINFO_SERVER_SIZE])
{
    auto s = find_state(job);
    if (!s)
        return 0;
    std::lock_guard<std::mutex> lock(s->m);
    if (s->in_hand < 0)
        return 0;
    RunRecipient &r = s->rcpts[(size_t)s->in_hand];
    /* a server that is this host itself is left out: mail sent there comes
     * back; when every server is this host the recipient fails */
    std::vector<std::string> kept;
    std::string own;
    for (int i = 0; servers && i < count && i < 4; i++) {
        char text[JOBINFO_SERVER_SIZE];
        memcpy(text, servers[i], JOBINFO_SERVER_SIZE);
        text[JOBINFO_SERVER_SIZE - 1] = 0;
        if (is_own_server(text, domain ? domain : "", g_host_settings))
            own = text;
        else
            kept.emplace_back(text);
    }
    for (int i = 0; i < 4; i++) {
        if ((size_t)i < kept.size())
            copy_server(r.servers[i], kept[(size_t)i].c_str());
        else
            set_empty_server(r.servers[i]);
    }
    r.servers_set = true;
    if (!own.empty() && kept.empty() && s->opened) {
        r.status = RCPT_STATUS_FAILED;
        StoreNote n;
        n.kind = NOTE_RECIPIENT;
        n.recipient_id = r.id;
        n.time = unix_time_now();
        n.text = loops_back_note(domain ? domain : "", own);
        s->notes.push_back(n);
    }
    return 1;
}

/* host_job_add_diagnostic - a note about the recipient in hand (kind 1) or the
 * job (kind 2), kept with the run until job_close. */
int TV_CDECL host_job_add_diagnostic(JobHandle job, int32_t kind, const char *line)
{
    if (!line)
        return 0;
    auto s = find_state(job);
    if (!s)
        return 0;
    std::lock_guard<std::mutex> lock(s->m);
    StoreNote n;
    n.kind = kind == NOTE_RECIPIENT ? NOTE_RECIPIENT : NOTE_TRANSACTION;
    if (n.kind == NOTE_RECIPIENT && s->in_hand >= 0)
        n.recipient_id = s->rcpts[(size_t)s->in_hand].id;
    n.time = unix_time_now();
    std::string text(line, strnlen(line, NOTE_MAX));
    for (char &c : text)
        if (c == '\r' || c == '\n' || c == '\t')
            c = ' ';
    n.text = trim(text);
    if (n.text.empty())
        return 1;
    if (!s->opened)
        return 0;
    s->notes.push_back(n);
    return 1;
}

/* host_job_save_recipient_position - remember cursor and recipient in hand. */
intptr_t TV_CDECL host_job_save_recipient_position(JobHandle job, int32_t one)
{
    auto s = find_state(job);
    if (!s)
        return 0;
    std::lock_guard<std::mutex> lock(s->m);
    s->saved.push_back({s->cursor, s->in_hand});
    return (intptr_t)s->saved.size();
}

/* host_job_restore_recipient_position - back to a saved position. */
int TV_CDECL host_job_restore_recipient_position(JobHandle job, intptr_t position, int32_t one)
{
    auto s = find_state(job);
    if (!s)
        return 0;
    std::lock_guard<std::mutex> lock(s->m);
    if (position < 1 || (size_t)position > s->saved.size())
        return 0;
    s->cursor = s->saved[(size_t)position - 1].first;
    s->in_hand = s->saved[(size_t)position - 1].second;
    return 1;
}

} // namespace tolvane::host
