/*
 * admin.cpp - the administrator's actions on the queue (see admin.h): the
 * selection of jobs through the store's query, the hold and the lease taken
 * before a job is deleted or bounced so that no delivery runs under the action,
 * the report of a bounce through the queue's finishing, and one line in the
 * host's log per action.
 *
 * Serves cli/queue_admin_command.cpp and control/admin_requests.cpp. Talks to
 * the queue store, queue/finish (reports), the host's log and new_jobs (a job
 * released or retried is offered to the module at once).
 */
#include "system/host/queue/admin.h"

#include <cctype>
#include <chrono>
#include <thread>

#include "system/host/queue/finish.h"
#include "system/host/queue/lease_policy.h"
#include "system/host/queue/new_jobs.h"
#include "system/host/services/host_log.h"
#include "system/host/services/mail_log.h"
#include "system/host/store/queue_store.h"
#include "system/host/util/clock.h"

namespace tolvane::host {

const char *const kBounceNote = "deleted by the administrator";

namespace {

/* The actions by name, in the order of AdminAction. */
const char *const kActionNames[] = {"hold", "release", "delete", "bounce", "retry"};
constexpr int kActionCount = sizeof kActionNames / sizeof kActionNames[0];

/* The states a selection knows, and what each asks of the store. */
enum class SelState { Pending, Deferred, Held, Failed, Delivering };
const struct {
    const char *name;
    SelState state;
} kStates[] = {{"pending", SelState::Pending},
               {"deferred", SelState::Deferred},
               {"held", SelState::Held},
               {"failed", SelState::Failed},
               {"delivering", SelState::Delivering}};

constexpr int kLeaseWaitStepMs = 100;
constexpr size_t kShownHeadersMax = 64 * 1024;
constexpr size_t kJobIdDigitsMax = 15; /* ids stay below 2^60 */

/* state_named - the selection state of a name; 0 when unknown. */
int state_named(const std::string &name, SelState *state)
{
    for (const auto &s : kStates)
        if (name == s.name) {
            *state = s.state;
            return 1;
        }
    return 0;
}

/* plural - "1 recipient", "2 recipients". */
std::string plural(size_t n, const char *word)
{
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

/* job_summary - "0000002a (from a@b, 3 recipients)" for the log. */
std::string job_summary(const StoreJob &job)
{
    return job_id_text(job.id) + " (from " + (job.sender.empty() ? "<>" : job.sender) + ", " +
           plural(job.recipients.size(), "recipient") + ")";
}

/* take_lease_within - the job's lease for this action, waiting for a delivery
 * to give it back; 1 taken, 0 not within the wait (or the job is gone). */
int take_lease_within(int64_t id, int wait_seconds)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
    for (;;) {
        if (queue_store().take_lease(id, lease_seconds()))
            return 1;
        if (queue_store().job_flags(id) < 0 || std::chrono::steady_clock::now() >= until)
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(kLeaseWaitStepMs));
    }
}

/* refusal - why a delete or bounce did not happen: the job left meanwhile, or
 * a delivery kept its lease for the whole wait. */
std::string refusal(AdminAction action, int64_t id, int wait_seconds)
{
    StoreJob now;
    if (!queue_store().load_job(id, &now, false))
        return "is no longer in the queue";
    std::string who = now.lease_live ? " by pid " + std::to_string(now.owner_pid) : "";
    return "is being delivered" + who + "; not " +
           (action == AdminAction::Delete ? "deleted" : "bounced") + " (waited " +
           plural((size_t)wait_seconds, "second") +
           " for the delivery to end; try again later, or give --wait more time)";
}

/* pending_count - recipients of the job not final yet (0 when it is gone). */
size_t pending_count(int64_t id)
{
    StoreJob job;
    size_t n = 0;
    if (queue_store().load_job(id, &job, false))
        for (const StoreRecipient &r : job.recipients)
            n += r.state == RCPT_PENDING;
    return n;
}

/* give_hold_back - the hold this action put on the job is lifted again; when
 * the store fails that, the outcome says the job stays held. */
void give_hold_back(AdminOutcome *out)
{
    if (queue_store().set_held(out->id, 0) != 1)
        out->text += " (it stays held: the store did not take the release; release it by hand)";
}

/* log_bounced - the mail log's lines of the recipients an administrator bounced. */
void log_bounced(const StoreJob &job)
{
    int64_t now_ms = unix_time_now_ms();
    for (const StoreRecipient &r : job.recipients) {
        if (r.state != RCPT_PENDING)
            continue;
        OutcomeLine line;
        line.id = job_id_text(job.id);
        line.to = r.address;
        line.orig_to = r.orig_address;
        line.status = "bounced";
        line.delay = line.in_queue = (double)(now_ms - job.created * 1000) / 1000;
        line.reply = kBounceNote;
        mail_log_outcome(line);
    }
}

/* leased_action - delete or bounce under the job's lease. The job is held
 * while the action waits, so that no new delivery starts; a refused action
 * gives the hold back. */
AdminOutcome leased_action(AdminAction action, const StoreJob &job, int wait_seconds)
{
    AdminOutcome out{job.id, false, ""};
    bool held_here = !job.held && queue_store().set_held(job.id, 1) == 1;
    if (!take_lease_within(job.id, wait_seconds)) {
        out.text = refusal(action, job.id, wait_seconds);
        if (held_here)
            give_hold_back(&out);
        return out;
    }
    if (action == AdminAction::Delete) {
        out.done = queue_store().delete_job(job.id) == 1;
        out.text = out.done ? "deleted" : "could not be deleted (the store failed)";
        if (out.done)
            mail_log_removed(job_id_text(job.id));
    } else {
        int failed = queue_store().fail_pending(job.id, kBounceNote, unix_time_now());
        if (failed > 0)
            log_bounced(job);
        out.done = finish_job(job.id) == 1 && pending_count(job.id) == 0;
        bool null_sender = job.sender.empty() || job.sender == "<>";
        out.text = out.done ? "bounced: " + plural((size_t)failed, "recipient") + " failed; " +
                                  (null_sender ? "the null sender gets no report"
                                               : "a non-delivery report goes to " + job.sender)
                            : "could not be bounced (the store failed, or the report could "
                              "not be queued)";
    }
    if (!out.done && held_here)
        give_hold_back(&out);
    queue_store().release_lease(job.id); /* nothing when the job is gone */
    return out;
}

/* hold_or_release - the administrator's flag. */
AdminOutcome hold_or_release(const StoreJob &job, bool hold)
{
    AdminOutcome out{job.id, false, ""};
    if ((job.held != 0) == hold) {
        out.done = true;
        out.text = hold ? "was held already" : "was not held";
        return out;
    }
    out.done = queue_store().set_held(job.id, hold ? 1 : 0) == 1;
    if (!out.done)
        out.text = "could not be changed (the store failed)";
    else if (hold)
        out.text = job.lease_live ? "held (the delivery in progress ends as it will)" : "held";
    else
        out.text = "released";
    if (out.done && !hold)
        announce_new_job();
    return out;
}

/* retry_now - the pending recipients (of domain) due now. */
AdminOutcome retry_now(const StoreJob &job, const std::string &domain)
{
    AdminOutcome out{job.id, false, ""};
    out.done = queue_store().make_due(job.id, domain) == 1;
    if (!out.done)
        out.text = "could not be changed (the store failed)";
    else if (job.held)
        out.text = "due now, but held: release it to deliver it";
    else
        out.text = domain.empty() ? "due now" : "due now for " + domain;
    if (out.done && !job.held)
        announce_new_job();
    return out;
}

} // namespace

int admin_action_named(const std::string &name, AdminAction *action)
{
    for (int i = 0; i < kActionCount; i++)
        if (name == kActionNames[i]) {
            *action = static_cast<AdminAction>(i);
            return 1;
        }
    return 0;
}

const char *admin_action_name(AdminAction action)
{
    return kActionNames[static_cast<int>(action)];
}

const char *admin_state_names()
{
    return "pending, deferred, held, failed, delivering";
}

int parse_job_id(const std::string &text, int64_t *id)
{
    if (text.empty() || text.size() > kJobIdDigitsMax)
        return 0;
    int64_t value = 0;
    for (unsigned char c : text) {
        if (!isxdigit(c))
            return 0;
        value = value * 16 + (isdigit(c) ? c - '0' : tolower(c) - 'a' + 10);
    }
    if (value <= 0)
        return 0;
    *id = value;
    return 1;
}

std::string admin_selection_problem(const AdminSelection &s)
{
    bool conditions = !s.domain.empty() || !s.sender.empty() || !s.state.empty() || s.min_age != 0;
    if (s.ids.empty() && !conditions && !s.all)
        return "name the jobs (their identifiers) or select them (--domain, --sender, --state, "
               "--age, or --all for every job)";
    if (!s.ids.empty() && (conditions || s.all))
        return "give either job identifiers or a selection, not both";
    int64_t id = 0;
    for (const std::string &text : s.ids)
        if (!parse_job_id(text, &id))
            return "'" + text + "' is not a job identifier (tolvane queue shows them)";
    SelState state;
    if (!s.state.empty() && !state_named(s.state, &state))
        return "--state takes " + std::string(admin_state_names()) + ", not '" + s.state + "'";
    if (s.min_age < 0)
        return "--age cannot be negative";
    return "";
}

int admin_select(const AdminSelection &s, std::vector<int64_t> *ids, std::string *error)
{
    ids->clear();
    if (!s.ids.empty()) {
        for (const std::string &text : s.ids) {
            int64_t id = 0;
            parse_job_id(text, &id);
            if (queue_store().job_flags(id) < 0) {
                *error = "there is no job " + text + " in the queue";
                return 0;
            }
            ids->push_back(id);
        }
        return 1;
    }
    JobQuery query;
    query.recipient_domain = s.domain;
    query.sender = s.sender;
    SelState state = SelState::Pending;
    bool by_state = !s.state.empty() && state_named(s.state, &state);
    if (by_state && (state == SelState::Pending || state == SelState::Deferred))
        query.recipient_state = RCPT_PENDING;
    if (by_state && state == SelState::Deferred)
        query.recipient_tried = 1;
    if (by_state && state == SelState::Failed)
        query.recipient_state = RCPT_FAILED;
    if (by_state && state == SelState::Held)
        query.held = 1;
    if (s.min_age > 0)
        query.created_before = unix_time_now() - s.min_age;
    JobPage page;
    if (!queue_store().select_jobs(query, &page)) {
        *error = "the queue store could not be read";
        return 0;
    }
    for (const StoreJob &job : page.jobs)
        if (!by_state || state != SelState::Delivering || job.lease_live)
            ids->push_back(job.id);
    return 1;
}

int admin_show(int64_t id, StoreJob *job, std::string *headers)
{
    if (!queue_store().load_job(id, job))
        return 0;
    if (!queue_store().read_headers(*job, kShownHeadersMax, headers))
        *headers = "(the message data is missing)";
    return 1;
}

AdminOutcome admin_apply(AdminAction action, int64_t id, const std::string &requester,
                         int wait_seconds, const std::string &domain)
{
    AdminOutcome out{id, false, ""};
    StoreJob job;
    if (!queue_store().load_job(id, &job, false)) {
        out.text = "is not in the queue";
        return out;
    }
    if (wait_seconds < 0)
        wait_seconds = 0;
    if (wait_seconds > kAdminWaitMax)
        wait_seconds = kAdminWaitMax;
    switch (action) {
    case AdminAction::Hold:
    case AdminAction::Release:
        out = hold_or_release(job, action == AdminAction::Hold);
        break;
    case AdminAction::Retry:
        out = retry_now(job, domain);
        break;
    case AdminAction::Delete:
    case AdminAction::Bounce:
        out = leased_action(action, job, wait_seconds);
        break;
    }
    host_log_line("queue: %s of job %s asked by %s: %s", admin_action_name(action),
                  job_summary(job).c_str(), requester.c_str(), out.text.c_str());
    return out;
}

} // namespace tolvane::host
