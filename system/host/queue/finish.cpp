/*
 * finish.cpp - finishing jobs: a non-delivery report for the recipients that
 * failed and were not reported yet, a delay warning for those pending longer
 * than DELAY_WARNING, both queued with the null envelope sender to the sender
 * (never to the null sender itself), the recipients marked in the same commit
 * as the report; then the job leaves the queue when every recipient is final.
 *
 * Serves job_close (jobs/), the queue scans and the start of `run`. Talks to
 * the queue store, reports.cpp and queue_message.cpp.
 */
#include "system/host/queue/finish.h"

#include <memory>
#include <string>
#include <vector>

#include "system/host/queue/lease_policy.h"
#include "system/host/queue/queue_message.h"
#include "system/host/queue/reports.h"
#include "system/host/services/host_log.h"
#include "system/host/services/mail_log.h"
#include "system/host/settings/host_settings.h"
#include "system/host/store/queue_store.h"
#include "system/host/store/settled.h"
#include "system/host/util/clock.h"
#include "system/host/util/guard.h"

namespace tolvane::host {

/* shares_server - whether two recipients list a server in common. */
static bool shares_server(const StoreRecipient &a, const StoreRecipient &b)
{
    for (const std::string &s : a.servers)
        if (!s.empty() && s.rfind("000.", 0) != 0)
            for (const std::string &t : b.servers)
                if (s == t)
                    return true;
    return false;
}

/* report_recipient - a recipient with its own notes, for a report. One that
 * has none (a group's notes go to the recipient it was led by) gets the last
 * diagnostic of its last try: the newest note made by then about the job or
 * about a recipient that shares a server with it. */
static ReportRecipient report_recipient(const StoreJob &job, const StoreRecipient &r)
{
    ReportRecipient rr;
    rr.address = r.address;
    rr.orig_address = r.orig_address;
    rr.attempts = r.attempts;
    rr.last_try = r.last_try;
    for (const StoreNote &n : job.notes)
        if (n.recipient_id == r.id)
            rr.notes.push_back(n.text);
    if (!rr.notes.empty() || r.last_try == 0)
        return rr;
    const StoreNote *last = nullptr;
    for (const StoreNote &n : job.notes) {
        if (n.time > r.last_try)
            continue;
        bool related = n.recipient_id == 0;
        for (const StoreRecipient &o : job.recipients)
            related = related || (o.id == n.recipient_id && shares_server(o, r));
        if (related && (!last || n.time >= last->time))
            last = &n;
    }
    if (last)
        rr.notes.push_back(last->text);
    return rr;
}

/* original_headers - the header block of the job's message, at most 64 KiB. */
static std::string original_headers(const StoreJob &job)
{
    std::string headers;
    queue_store().read_headers(job, 65536, &headers);
    return headers;
}

/* null_sender - no reports go to the null sender. */
static bool null_sender(const std::string &sender)
{
    return sender.empty() || sender == "<>";
}

/* finish_job - reports, warnings and removal of a job whose lease we hold. */
int finish_job(int64_t id)
{
    return guarded("finish_job", 0, [&] {
        StoreJob job;
        if (!queue_store().load_job(id, &job))
            return 0;
        int64_t now = unix_time_now();
        std::shared_ptr<const HostSettings> settings = live_host_settings();
        std::vector<ReportRecipient> failed, delayed;
        std::vector<int64_t> failed_ids, delayed_ids;
        bool all_final = true;
        for (const StoreRecipient &r : job.recipients) {
            if (recipient_pending(r))
                all_final = false;
            if (failure_unreported(r)) {
                failed.push_back(report_recipient(job, r));
                failed_ids.push_back(r.id);
            }
            if (recipient_pending(r) && !r.warned && r.attempts > 0 &&
                settings->delay_warning > 0 && now - job.created >= settings->delay_warning) {
                delayed.push_back(report_recipient(job, r));
                delayed_ids.push_back(r.id);
            }
        }
        std::string headers;
        if ((!failed.empty() || !delayed.empty()) && !null_sender(job.sender))
            headers = original_headers(job);
        if (!failed.empty()) {
            std::string error;
            if (null_sender(job.sender)) {
                host_log_line("job %s: %zu recipient(s) failed; the null sender gets no report",
                              job_id_text(id).c_str(), failed.size());
                if (!queue_store().mark_reported(failed_ids)) {
                    host_log_line("job %s: cannot mark its failed recipients as reported; "
                                  "finished again later",
                                  job_id_text(id).c_str());
                    return 0;
                }
            } else {
                std::string report = compose_report(job, failed, false, headers, *settings, now);
                int64_t r = queue_message("<>", {job.sender}, report, JOB_KIND_REPORT, &error,
                                          &failed_ids, nullptr);
                if (!r) {
                    host_log_line("job %s: cannot queue the non-delivery report: %s",
                                  job_id_text(id).c_str(), error.c_str());
                    return 0;
                }
                host_log_line("job %s: non-delivery report %s queued to %s",
                              job_id_text(id).c_str(), job_id_text(r).c_str(), job.sender.c_str());
            }
        }
        if (!delayed.empty()) {
            std::string error;
            if (null_sender(job.sender)) {
                if (!queue_store().mark_warned(delayed_ids))
                    host_log_line("job %s: cannot mark its delayed recipients as warned; "
                                  "looked at again later",
                                  job_id_text(id).c_str());
            } else {
                std::string report = compose_report(job, delayed, true, headers, *settings, now);
                int64_t r = queue_message("<>", {job.sender}, report, JOB_KIND_REPORT, &error,
                                          nullptr, &delayed_ids);
                if (!r)
                    host_log_line("job %s: cannot queue the delay warning: %s",
                                  job_id_text(id).c_str(), error.c_str());
            }
        }
        if (all_final) {
            if (!queue_store().delete_job(id)) {
                host_log_line("job %s: every recipient is final, but the store did not remove "
                              "it; removed later",
                              job_id_text(id).c_str());
                return 0;
            }
            host_log_line("job %s: every recipient is final; removed from the queue",
                          job_id_text(id).c_str());
            mail_log_removed(job_id_text(id));
        }
        return 1;
    });
}

/* finish_after_run - the job's finishing now, or by the sweep. */
void finish_after_run(int64_t id)
{
    if (!finish_job(id))
        host_log_line("job %s: not finished after its run; the queue's sweep finishes it later",
                      job_id_text(id).c_str());
}

/* queue_sweep - finish unleased jobs with unreported failures or all final. */
int queue_sweep()
{
    std::vector<int64_t> ids;
    queue_store().jobs_needing_finish(&ids);
    int done = 0;
    for (int64_t id : ids) {
        if (!queue_store().take_lease(id, lease_seconds()))
            continue;
        done += finish_job(id);
        queue_store().release_lease(id);
    }
    return done;
}

} // namespace tolvane::host
