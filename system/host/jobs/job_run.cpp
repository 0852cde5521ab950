/*
 * job_run.cpp - the run of a queued job: job_open takes the lease (unless the
 * administrator holds the job, another process has it, nothing in it is due
 * or its data is missing), job_close applies what the run found through the
 * queue's policy and then finishes the job (reports, removal), job_unlock and
 * job_defer let it go unchanged.
 *
 * The job a search handed out opens with the next ones of the search claimed
 * in one step (job_search.cpp); those then open without a store call, unless
 * their lease is no longer trusted by this host's clock (job_leases.h). A
 * run's statuses stay in memory until job_close: a recipient accepted at
 * RCPT may still fail with the data, and a crash before the close repeats the
 * run instead of losing mail. Serves the module's poller and delivery threads
 * (many at once). Results as platform/host_interface.h says: 1 success, 0 not.
 *
 * A run counts against the destinations of its due recipients from job_open
 * to its end (destinations.h): job_open gives 0 when one of them runs as many
 * as it may, and the end tells each destination what the run found there.
 */
#include "system/host/jobs/job_run.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "system/host/console/activity.h"
#include "system/host/jobs/destinations.h"
#include "system/host/jobs/job_handle.h"
#include "system/host/jobs/job_leases.h"
#include "system/host/jobs/job_local.h"
#include "system/host/jobs/job_search.h"
#include "system/host/jobs/job_state.h"
#include "system/host/jobs/run_log.h"
#include "system/host/jobs/unstored_runs.h"
#include "system/host/queue/finish.h"
#include "system/host/queue/lease_policy.h"
#include "system/host/queue/retry_policy.h"
#include "system/host/services/host_log.h"
#include "system/host/services/mail_log.h"
#include "system/host/settings/host_settings.h"
#include "system/host/store/queue_store.h"
#include "system/host/util/clock.h"
#include "system/host/util/guard.h"

namespace tolvane::host {

static int let_go(JobHandle job);

/* host_job_open - the lease and the job's state for a run; then the host's own
 * part of it (job_local.h): a job left with nothing for the module ends here. */
int TV_CDECL host_job_open(JobHandle job)
{
    if (!is_queue_handle(job) || g_stopping.load())
        return 0;
    QueueStore &store = queue_store();
    std::shared_ptr<JobState> s;
    int opened = guarded("job_open", -1, [&] {
        /* a job the search claimed is leased and loaded already */
        s = take_claimed(job);
        if (!s && claim_from_search(job))
            s = take_claimed(job);
        if (s)
            s->opening = true; /* its lease stays named in renewals */
        if (s && lease_in_doubt(*s)) {
            /* claimed in a batch, but not opened while its lease was trusted */
            host_log_line("job %s: its lease %s before the run began; given back",
                          s->id_text.c_str(), s->lease_lost.load() ? "was lost" : "ran out");
            store.release_lease((int64_t)job);
            drop_state(job);
            return 0;
        }
        if (!s) {
            ClaimScope claiming;
            StoreJob loaded;
            int64_t asked_at = steady_ms();
            if (store.open_job((int64_t)job, lease_seconds(), &loaded) != OpenResult::Opened)
                return 0;
            s = state_of_job(job, std::move(loaded));
            lease_taken(*s, asked_at);
            s->opening = true;
        }
        bool any_due = false, first_try = false;
        std::vector<std::string> domains;
        for (const RunRecipient &r : s->rcpts) {
            any_due = any_due || r.due;
            first_try = first_try || (r.due && r.attempts == 0);
            std::string domain = domain_of(r.address);
            if (r.due && std::find(domains.begin(), domains.end(), domain) == domains.end())
                domains.push_back(domain);
        }
        /* past the queue lifetime no retry is started: the recipients fail now
         * (a message is still tried once, however late its first try comes) */
        int64_t now = unix_time_now();
        std::shared_ptr<const HostSettings> settings = live_host_settings();
        if (any_due && !first_try && now - s->envelope.created >= settings->queue_lifetime) {
            if (store.fail_pending((int64_t)job, lifetime_note(*settings), now) > 0)
                finish_after_run((int64_t)job);
            store.release_lease((int64_t)job);
            drop_state(job);
            return 0;
        }
        if (any_due && !destination_start(job, domains)) {
            store.release_lease((int64_t)job);
            drop_state(job);
            return 0;
        }
        if (!any_due || !open_data(s.get())) {
            destination_finish(job, {});
            if (any_due)
                host_log_line("job %s: cannot open its message data", s->id_text.c_str());
            store.release_lease((int64_t)job);
            drop_state(job);
            return 0;
        }
        s->opened_ms = unix_time_now_ms();
        s->opened = true;
        s->opening = false;
        keep_state(s);
        return 1;
    });
    if (opened < 0) {
        if (s)
            s->opening = false;
        destination_finish(job, {});
        store.release_lease((int64_t)job);
    }
    if (opened <= 0)
        return 0;
    bool for_module = false;
    guarded_call("job_open (its local part)", [&] {
        for_module = settle_local_recipients(s.get()) > 0;
        if (!for_module)
            host_job_close(job);
    });
    if (for_module)
        return 1;
    let_go(job);
    return 0;
}

/* run_outcomes - what the run found; a due recipient left without a status
 * counts as status 4. */
static std::vector<RunOutcome> run_outcomes(const JobState &s)
{
    std::vector<RunOutcome> outcomes;
    for (const RunRecipient &r : s.rcpts) {
        RunOutcome o;
        o.recipient_id = r.id;
        o.attempts = r.attempts;
        o.status = r.status != 0 ? r.status : (r.due ? RCPT_STATUS_RETRY : 0);
        o.servers_set = r.servers_set;
        for (int i = 0; i < 4; i++)
            o.servers[i] = r.servers[i];
        outcomes.push_back(o);
    }
    return outcomes;
}

/* count_outcomes - the run's recipients in the console's plots of the last hour. */
static void count_outcomes(const std::vector<RunOutcome> &outcomes)
{
    for (const RunOutcome &o : outcomes) {
        if (o.status == RCPT_STATUS_ACCEPTED)
            activity_note(Outcome::delivered);
        else if (o.status == RCPT_STATUS_RETRY)
            activity_note(Outcome::deferred);
        else if (o.status == RCPT_STATUS_FAILED)
            activity_note(Outcome::failed);
    }
}

/* destination_outcomes - per domain of the run: whether a recipient there was
 * accepted, and whether a note of the run there (or of the whole run, for a
 * domain nothing was delivered to) tells of throttling or no connection. */
static std::vector<DestinationOutcome> destination_outcomes(const JobState &s)
{
    std::vector<DestinationOutcome> outcomes;
    auto outcome_of = [&outcomes](const std::string &domain) -> DestinationOutcome & {
        for (DestinationOutcome &o : outcomes)
            if (o.domain == domain)
                return o;
        outcomes.push_back({domain, false, false});
        return outcomes.back();
    };
    for (const RunRecipient &r : s.rcpts)
        if (r.due)
            outcome_of(domain_of(r.address)).delivered |= r.status == RCPT_STATUS_ACCEPTED;
    for (const StoreNote &n : s.notes) {
        if (!throttling_text(n.text))
            continue;
        for (const RunRecipient &r : s.rcpts)
            if (r.due && (n.recipient_id == r.id || n.recipient_id == 0)) {
                DestinationOutcome &o = outcome_of(domain_of(r.address));
                o.throttled |= n.recipient_id == r.id || !o.delivered;
            }
    }
    return outcomes;
}

/* host_job_close - apply the run: statuses, server fields and notes; then the
 * reports; the lease goes back. A run the store did not take is kept and
 * stored again (unstored_runs.h); one of a job that left the queue, or whose
 * lease another process took (the store kept its deliveries), ends here. */
int TV_CDECL host_job_close(JobHandle job)
{
    auto s = find_state(job);
    if (!s)
        return 0;
    forget_reading(s);
    std::lock_guard<std::mutex> lock(s->m);
    /* the run ends here for its destinations, also when its lease was lost */
    destination_finish(job,
                       s->opened ? destination_outcomes(*s) : std::vector<DestinationOutcome>{});
    if (!s->opened)
        return 1;
    QueueStore &store = queue_store();
    int64_t id = s->envelope.id;
    int closed = guarded("job_close", -1, [&] {
        std::vector<RunOutcome> outcomes = run_outcomes(*s);
        RunRecord run = plan_run(s->envelope.created, outcomes, s->notes, *live_host_settings(),
                                 unix_time_now());
        run.remove_when_settled = true;
        run.lease_generation = s->envelope.lease_generation;
        int removed = 0;
        int stored = store.apply_run(id, run, &removed);
        if (stored != RUN_NOT_STORED && stored != RUN_UNKNOWN) {
            count_outcomes(outcomes);
            log_run(*s, outcomes, run, unix_time_now_ms());
        }
        if (stored == RUN_NOT_STORED || stored == RUN_UNKNOWN) {
            /* The lease stays: the run is stored again until the store takes it. */
            bool kept = keep_unstored_run(id, s->id_text, run);
            if (kept)
                host_log_line(stored == RUN_UNKNOWN
                                  ? "job %s: the answer to the run's commit was lost; the run is "
                                    "kept and applied again (once only) when the store answers"
                                  : "job %s: cannot record the run in the queue store; kept, and "
                                    "stored again every second",
                              s->id_text.c_str());
            else
                store.release_lease(id);
            s->opened = false;
            return 0;
        }
        s->opened = false;
        if (stored == RUN_JOB_GONE) {
            host_log_line("job %s: left the queue during its run; the run is dropped",
                          s->id_text.c_str());
            return 1;
        }
        if (stored == RUN_FENCED)
            return 1; /* logged by the store; the new holder finishes the job */
        if (removed) {
            /* every recipient final, nothing to report: the run removed the job */
            host_log_line("job %s: every recipient is final; removed from the queue",
                          s->id_text.c_str());
            mail_log_removed(s->id_text);
            return 1;
        }
        finish_after_run(id);
        store.release_lease(id);
        return 1;
    });
    if (closed >= 0)
        return closed;
    s->opened = false;
    store.release_lease(id);
    return 0;
}

/* let_go - release the lease without applying anything and forget the job.
 * Once a run has closed, the poller's next search may claim the job again
 * before the run's unlock comes: that state and its lease are the search's
 * (it opens the job or gives the lease back) and stay. */
static int let_go(JobHandle job)
{
    auto s = find_state(job);
    if (!s)
        return 0;
    {
        std::lock_guard<std::mutex> lock(s->m);
        if (s->claimed.load() && !s->opened.load())
            return 1;
        if (s->opened)
            queue_store().release_lease(s->envelope.id);
        s->opened = false;
    }
    destination_finish(job, {});
    drop_state(job);
    return 1;
}

/* host_job_unlock - the end of a run: the job is let go. */
int TV_CDECL host_job_unlock(JobHandle job)
{
    if (!is_queue_handle(job))
        return 0;
    return let_go(job);
}

/* host_job_defer - give the job back unchanged. */
int TV_CDECL host_job_defer(JobHandle job, int32_t zero)
{
    if (!is_queue_handle(job))
        return 0;
    return let_go(job);
}

/* host_job_mark_busy - the job is being delivered. */
int TV_CDECL host_job_mark_busy(JobHandle job)
{
    auto s = find_state(job);
    if (!s)
        return 0;
    std::lock_guard<std::mutex> lock(s->m);
    s->busy = true;
    return 1;
}

} // namespace tolvane::host
