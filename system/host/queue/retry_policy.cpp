/*
 * retry_policy.cpp - the queue's policy for the outcomes of a run: statuses 1
 * and 3 make a recipient final, status 4 schedules the next try by the retry
 * schedule (the last wait repeats) or, once the job is older than the queue
 * lifetime, fails the recipient with a note that says so: the lifetime as it
 * was given ("30 minutes", "1 day 6 hours") and the status code of an
 * expired delivery (4.4.7, RFC 3463), the last note of the recipient, so
 * that its report's Status is that code.
 *
 * Serves job_close (jobs/) and the sweep of crashed runs. Pure decisions on
 * values; record_run alone talks to the queue store.
 */
#include "system/host/queue/retry_policy.h"

#include <string>

#include "platform/host_interface.h"
#include "system/host/store/queue_store.h"

namespace tolvane::host {

/* retry_delay - the schedule's entry for this attempt; the last one repeats. */
int64_t retry_delay(const HostSettings &settings, int attempts)
{
    if (settings.retry_schedule.empty())
        return 4 * 3600;
    size_t i = attempts < 1 ? 0 : (size_t)(attempts - 1);
    if (i >= settings.retry_schedule.size())
        i = settings.retry_schedule.size() - 1;
    return settings.retry_schedule[i];
}

/* duration_text - seconds in days, hours, minutes and seconds, each part
 * only when it is not 0. */
std::string duration_text(int64_t seconds)
{
    static const struct {
        int64_t seconds;
        const char *name;
    } UNITS[] = {{86400, "day"}, {3600, "hour"}, {60, "minute"}, {1, "second"}};
    if (seconds <= 0)
        return "0 seconds";
    std::string text;
    for (const auto &unit : UNITS) {
        int64_t n = seconds / unit.seconds;
        seconds %= unit.seconds;
        if (n == 0)
            continue;
        if (!text.empty())
            text += ' ';
        text += std::to_string(n) + " " + unit.name + (n == 1 ? "" : "s");
    }
    return text;
}

/* lifetime_note - why a recipient to retry failed instead. */
std::string lifetime_note(const HostSettings &settings)
{
    return "4.4.7 Gave up: the message stayed in the queue longer than the queue lifetime of " +
           duration_text(settings.queue_lifetime) + ".";
}

/* plan_run - one RecipientUpdate per outcome; the run's notes, then those of
 * the policy. */
RunRecord plan_run(int64_t created, const std::vector<RunOutcome> &outcomes,
                   const std::vector<StoreNote> &notes, const HostSettings &settings, int64_t now)
{
    RunRecord run;
    run.notes = notes;
    bool expired = now - created >= settings.queue_lifetime;
    for (const RunOutcome &o : outcomes) {
        RecipientUpdate u;
        u.recipient_id = o.recipient_id;
        u.servers_set = o.servers_set;
        for (int i = 0; i < 4; i++)
            u.servers[i] = o.servers[i];
        if (o.status == RCPT_STATUS_ACCEPTED || o.status == RCPT_STATUS_FAILED) {
            u.state_set = true;
            u.state = o.status == RCPT_STATUS_ACCEPTED ? RCPT_DELIVERED : RCPT_FAILED;
            u.attempts = o.attempts + 1;
            u.last_try = now;
        } else if (o.status == RCPT_STATUS_RETRY) {
            u.state_set = true;
            u.state = expired ? RCPT_FAILED : RCPT_PENDING;
            u.attempts = o.attempts + 1;
            u.next_try = now + retry_delay(settings, u.attempts);
            u.last_try = now;
            if (expired) {
                StoreNote note;
                note.recipient_id = o.recipient_id;
                note.kind = NOTE_RECIPIENT;
                note.time = now;
                note.text = lifetime_note(settings);
                run.notes.push_back(note);
            }
        }
        if (u.servers_set || u.state_set)
            run.recipients.push_back(u);
    }
    return run;
}

/* record_run - the outcomes of pending recipients, with their stored attempts. */
int record_run(int64_t id, std::vector<RunOutcome> outcomes, const std::vector<StoreNote> &notes,
               const HostSettings &settings, int64_t now)
{
    StoreJob job;
    if (!queue_store().load_job(id, &job, false))
        return 0;
    std::vector<RunOutcome> pending;
    for (RunOutcome &o : outcomes) {
        for (const StoreRecipient &r : job.recipients) {
            if (r.id != o.recipient_id || r.state != RCPT_PENDING)
                continue;
            o.attempts = r.attempts;
            pending.push_back(o);
        }
    }
    return queue_store().apply_run(id, plan_run(job.created, pending, notes, settings, now),
                                   nullptr);
}

} // namespace tolvane::host
