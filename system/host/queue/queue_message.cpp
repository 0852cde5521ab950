/*
 * queue_message.cpp - a new message into the queue: the checks every source
 * of mail shares (an open store, at least one recipient), lines longer than
 * SMTP carries made fit (long_lines.h: folded headers, bodies re-encoded as
 * quoted-printable; logged), a DKIM signature for the From domain when
 * [DKIM] has a key for it (dkim.h; after the lines are fitted, so that it
 * covers the bytes that go out), then the store writes the data and commits the
 * envelope, both durable before the id; then
 * the job is announced (new_jobs.h): in the running host through the new-job
 * signal (set_new_job_signal), from any other process to the running host.
 *
 * Serves `tolvane submit`, the listener, the module's drafts and the host's
 * reports. The new id, or 0 with a reason.
 */
#include "system/host/queue/queue_message.h"

#include <atomic>
#include <strings.h>

#include "system/host/queue/dkim.h"
#include "system/host/queue/long_lines.h"
#include "system/host/queue/message_headers.h"
#include "system/host/queue/new_jobs.h"
#include "system/host/services/host_log.h"
#include "system/host/services/mail_log.h"
#include "system/host/settings/host_settings.h"
#include "system/host/store/queue_store.h"

namespace tolvane::host {

static std::atomic<void (*)()> g_new_job_signal{nullptr};

/* message_id_of - the Message-ID field's value; "" without one. */
static std::string message_id_of(const std::string &data)
{
    for (const Header &h : parse_headers(data, header_end(data)))
        if (h.name.size() == 10 && strncasecmp(h.name.c_str(), "Message-ID", 10) == 0)
            return h.value;
    return "";
}

/* log_queued - the mail log's line of the new job. */
static void log_queued(int64_t id, const NewJob &job, const std::string &data,
                       const std::string &origin)
{
    QueuedLine line;
    line.id = job_id_text(id);
    line.sender = job.sender;
    line.size = (int64_t)data.size();
    line.recipients = job.recipients.size();
    line.message_id = message_id_of(data);
    line.origin = job.kind == JOB_KIND_REPORT ? "origin=report" : origin;
    mail_log_queued(line);
}

/* queue_message - one NewJob for the store. */
int64_t queue_message(const std::string &sender, const std::vector<std::string> &recipients,
                      const std::string &data, int kind, std::string *error,
                      const std::vector<int64_t> *reported, const std::vector<int64_t> *warned,
                      const std::string &origin, const std::vector<std::string> *orig_recipients)
{
    QueueStore &store = queue_store();
    if (!store.is_open()) {
        *error = "the queue store is not open";
        return 0;
    }
    if (recipients.empty()) {
        *error = "no recipients";
        return 0;
    }
    NewJob job;
    job.sender = sender;
    job.recipients = recipients;
    job.kind = kind;
    if (reported)
        job.reported = *reported;
    if (warned)
        job.warned = *warned;
    if (orig_recipients)
        job.orig_recipients = *orig_recipients;
    std::string fitted;
    LineFit fit;
    bool refit = fit_long_lines(data, &fitted, &fit);
    std::string signed_data, dkim_note;
    bool dkim = false;
    if (!g_host_settings.dkim_keys.empty()) {
        signed_data = refit ? fitted : data;
        dkim = dkim_sign_message(g_host_settings.base, g_host_settings.dkim_keys, &signed_data,
                                 &dkim_note) == 1;
    }
    int64_t id = store.add_job(job, dkim ? signed_data : refit ? fitted : data, error);
    if (id > 0 && !dkim_note.empty())
        host_log_line("job %s: DKIM: %s", job_id_text(id).c_str(), dkim_note.c_str());
    if (id > 0 && refit)
        host_log_line("job %s: lines SMTP cannot carry (over %zu characters, NUL, bare CR): %d "
                      "header line(s) folded, %d body(ies) re-encoded as quoted-printable, %d "
                      "left as they were",
                      job_id_text(id).c_str(), SMTP_LINE_MAX, fit.folded, fit.encoded, fit.left);
    if (id > 0) {
        log_queued(id, job, refit ? fitted : data, origin);
        announce_new_job();
    }
    return id;
}

void set_new_job_signal(void (*signal)())
{
    g_new_job_signal.store(signal);
}

int signal_new_job()
{
    void (*signal)() = g_new_job_signal.load();
    if (!signal)
        return 0;
    signal();
    return 1;
}

} // namespace tolvane::host
