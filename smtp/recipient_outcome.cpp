/*
 * recipient_outcome.cpp - why every recipient of a job ends a run as it does.
 * The one place that gives recipient statuses (1 failed for good, 3 accepted
 * by the server, 4 retry later), counts what each outcome counts, and writes
 * the log lines, progress lines and notes that say why.
 *
 * Serves the delivery job (the resolution pass, the server choice, a group
 * that got no usable connection or whose transaction failed for now, a leader
 * left pending) and the mail transaction (each RCPT reply, a message refused or
 * put off, a connection that failed in the middle).
 *
 * The outcomes, by what they concern:
 *  - one recipient: refused or deferred before any server was asked (the
 *    access list, name resolution, only local exchangers) or at its RCPT;
 *    accepted at RCPT; put off to a new transaction (452 after others were
 *    accepted);
 *  - the message over one connection: refused for good (a 5 reply to MAIL, to
 *    DATA or after the data, too large for the server, a line too long):
 *    every member that lists the server fails with a note; put off (a 4 reply
 *    to MAIL, to DATA or after the data, data short of its size, a 42x to
 *    RCPT, a network failure): the delivery job retries the group;
 *  - the group: retried when its transaction failed for now, or when no
 *    server of the group could be used (a site failure); a server's own
 *    failure is the group's only when it was the last server of the group.
 *
 * Texts: the network failures name the server; each names where the dialogue
 * broke. "Network write failure during data transmission to %s" is the
 * message data that could not be sent; "Network or protocol failure after the
 * message data with %s" is a reply to the end of the data that never came
 * (the server closed or went silent after the end marker: the message may
 * have arrived). A 4 reply after the data is the server putting the message
 * off, not a network failure: it is logged and shown, and counted with no
 * TCP/IP error.
 *
 * Return contract: see smtp/recipient_outcome.h.
 * Talks to the host (g_host: statuses, the recipient cursor), the network
 * library (g_net: address conversion), smtp/failure_report (notes and
 * progress reports), the job buffers (progress lines), diag/general_log,
 * core/statistics and config/settings (LOGFILE).
 */
#include "smtp/recipient_outcome.h"

#include <cstdarg>
#include <cstring>

#include "config/settings.h"
#include "core/host_interface.h"
#include "core/network_library.h"
#include "core/statistics.h"
#include "delivery/job_slot.h"
#include "diag/general_log.h"
#include "smtp/failure_report.h"
#include "smtp/transaction.h"

namespace {

constexpr int kTextBuffer = 256;
const char kProcessingError[] = "421 Internal Tolvane Processing error.\r\n";

/* What a recipient failure gives, counts and logs. */
struct FailureRule {
    RecipientFailure why;
    int32_t status;
    int statistic;
    char log_class;
    bool server_reply; /* the text is the server's: shown indented and cut */
};

constexpr FailureRule kFailureRules[] = {
    {RecipientFailure::forbidden_domain, RCPT_STATUS_FAILED, STAT_FORBIDDEN_SITES, 'E', false},
    {RecipientFailure::dns_transient, RCPT_STATUS_RETRY, STAT_DNS_TRANSIENT, 'W', false},
    {RecipientFailure::dns_permanent, RCPT_STATUS_FAILED, STAT_DNS_PERMANENT, 'E', false},
    {RecipientFailure::misconfigured_domain, RCPT_STATUS_FAILED, STAT_DNS_PERMANENT, 'E', false},
    {RecipientFailure::refused, RCPT_STATUS_FAILED, STAT_RCPT_5XX, 'E', true},
    {RecipientFailure::deferred, RCPT_STATUS_RETRY, STAT_RCPT_4XX, 'W', true},
};

/* The text of each network failure, with the server in hand. */
struct NetworkText {
    NetworkFailure where;
    const char *format;
};

constexpr NetworkText kNetworkTexts[] = {
    {NetworkFailure::mail_sent, "Network write failure during MAIL FROM with %.20s"},
    {NetworkFailure::mail_reply, "Network or protocol failure after MAIL FROM with %.20s"},
    {NetworkFailure::rcpt_sent, "Network write failure during RCPT TO with %.20s"},
    {NetworkFailure::rcpt_reply, "Network or protocol failure after RCPT TO with %.20s"},
    {NetworkFailure::data_command, "Network or protocol failure during DATA with %.20s"},
    {NetworkFailure::data_sent, "Network write failure during data transmission to %.20s"},
    {NetworkFailure::final_reply, "Network or protocol failure after the message data with %.20s"},
};

// job_of - the job the scope's node runs (0 without a slot).
JobHandle job_of(const OutcomeScope &scope)
{
    JobSlot *slot = job_slot_of(scope.node);
    return slot ? slot->job : 0;
}

// outcome_log - a general-log line of the class for the job.
void outcome_log(const OutcomeScope &scope, char class_letter, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void outcome_log(const OutcomeScope &scope, char class_letter, const char *format, ...)
{
    JobSlot *slot = job_slot_of(scope.node);
    char text[GENERAL_LOG_TEXT];
    va_list args;
    va_start(args, format);
    bounded_vformat(text, sizeof text, nullptr, format, args);
    va_end(args);
    log_line(setting_text(g_settings.logfile), slot ? static_cast<long>(slot->serial) : -1,
             class_letter, "%s", text);
}

// set_status - a status for the recipient in the record.
void set_status(const OutcomeScope &scope, int32_t status)
{
    g_host->job_set_recipient_status(job_of(scope), status, 0);
}

// rule_of - the rule of a recipient failure.
const FailureRule &rule_of(RecipientFailure why)
{
    for (const FailureRule &rule : kFailureRules)
        if (rule.why == why)
            return rule;
    return kFailureRules[0];
}

// network_error - the end of every network failure: counted, logged and shown;
// the transaction ends for now.
int network_error(const OutcomeScope &scope)
{
    count_statistic(STAT_TCP_ERRORS);
    outcome_log(scope, 'E', "%.80s", "TCP/IP error.");
    progress_line(scope.node, "TCP/IP error during processing.\r\n");
    return TRANSACTION_RETRY;
}

// closing - the text in hand as a progress line: refused for a 5 reply, else
// for now.
int closing(const OutcomeScope &scope, const char *text)
{
    progress_printf(scope.node, "%.75s\r\n", text);
    return text[0] == '5' ? TRANSACTION_REFUSED : TRANSACTION_RETRY;
}

// refuse_members - the server refused the message for good: its members fail.
void refuse_members(const OutcomeScope &scope, const char *text)
{
    fail_server_recipients(job_of(scope), scope.server, scope.node, text, scope.group);
}

// not_sent - a message that was not offered or was given up: the members fail
// for good with the text that says why.
int not_sent(const OutcomeScope &scope, const char *text)
{
    outcome_log(scope, 'E', "%.80s", text);
    refuse_members(scope, text);
    progress_printf(scope.node, "%.75s\r\n", text);
    return TRANSACTION_REFUSED;
}

// mail_refused - MAIL answered outside the 2 class: a 4 reply is noted about
// the transaction, a 5 reply fails the members.
int mail_refused(const OutcomeScope &scope, const char *reply)
{
    count_statistic(STAT_MAIL_ERRORS);
    if (reply[0] == '4') {
        outcome_log(scope, 'W', "%.80s", reply);
        report_recipient_failure(1, job_of(scope), scope.node, reply);
    } else if (reply[0] == '5') {
        outcome_log(scope, 'E', "%.80s", reply);
        refuse_members(scope, reply);
    }
    return closing(scope, reply);
}

// data_refused - DATA answered outside the 2 and 3 classes: the text that
// says so begins with the reply's class.
int data_refused(const OutcomeScope &scope, const char *reply)
{
    char line[kTextBuffer];
    bounded_copy(line, sizeof line, reply, -1);
    trim_newline(line);
    count_statistic(STAT_DATA_ERRORS);
    char text[kTextBuffer];
    bounded_format(text, sizeof text, nullptr, " : Unexpected DATA reply '%.35s' from mail host.\n",
                   line);
    if (line[0])
        text[0] = line[0];
    outcome_log(scope, 'E', "%.80s", text);
    report_recipient_failure(1, job_of(scope), scope.node, text);
    if (text[0] == '5')
        refuse_members(scope, text);
    return closing(scope, text);
}

// final_reply_refused - the reply to the message data in the 4 class puts the
// message off (no note), in the 5 class fails the members.
int final_reply_refused(const OutcomeScope &scope, const char *reply)
{
    if (reply[0] == '4') {
        outcome_log(scope, 'W', "DATA state transient error - %.80s", reply);
        return closing(scope, reply);
    }
    outcome_log(scope, 'E', "DATA state failure - %.80s", reply);
    count_statistic(STAT_DATA_ERRORS);
    refuse_members(scope, reply);
    return closing(scope, reply);
}

} // namespace

// outcome_recipient_failure - status, statistic, log line, progress line and
// note of one failed recipient, as its rule says.
void outcome_recipient_failure(const OutcomeScope &scope, RecipientFailure why, const char *text,
                               GroupMember *member)
{
    const FailureRule &rule = rule_of(why);
    count_statistic(rule.statistic);
    if (rule.server_reply) {
        outcome_log(scope, rule.log_class, "%.80s", text);
        report_recipient_failure(0, job_of(scope), scope.node, text);
    } else {
        report_everywhere(scope.node, rule.log_class, text);
    }
    set_status(scope, rule.status);
    if (member)
        member->status = rule.status;
}

// outcome_delivered - status 3 for the recipient in the record.
void outcome_delivered(const OutcomeScope &scope, GroupMember *member)
{
    set_status(scope, RCPT_STATUS_ACCEPTED);
    member->status = RCPT_STATUS_ACCEPTED;
}

// outcome_put_off - the member stays pending for a new transaction; counted
// with the other 4 replies to RCPT, shown but not noted.
void outcome_put_off(const OutcomeScope &scope, GroupMember *member, const char *reply)
{
    outcome_log(scope, 'W', "%.80s", reply);
    count_statistic(STAT_RCPT_4XX);
    progress_printf(scope.node, "  %.75s\n", reply);
    member->resend = true;
}

// outcome_server_trouble - a 42x to RCPT: the failure text and the server's
// words as notes about the transaction, then the network-error path.
int outcome_server_trouble(const OutcomeScope &scope, const char *reply)
{
    outcome_log(scope, 'W', "%.80s", reply);
    char text[kTextBuffer];
    bounded_format(text, sizeof text, nullptr,
                   "Temporary network failure during RCPT TO with %.20s", scope.server_text);
    JobHandle job = job_of(scope);
    report_recipient_failure(1, job, scope.node, text);
    add_failure_note(1, job, reply);
    count_statistic(STAT_RCPT_42X);
    return network_error(scope);
}

// outcome_message_failure - the message over this connection, by why.
int outcome_message_failure(const OutcomeScope &scope, MessageFailure why, const char *text)
{
    switch (why) {
    case MessageFailure::mail_reply:
        return mail_refused(scope, text);
    case MessageFailure::data_reply:
        return data_refused(scope, text);
    case MessageFailure::final_reply:
        return final_reply_refused(scope, text);
    case MessageFailure::too_large:
        count_statistic(STAT_MAIL_ERRORS);
        return not_sent(scope, text);
    case MessageFailure::line_too_long:
        return not_sent(scope, text);
    case MessageFailure::short_of_data:
        count_statistic(STAT_INTERNAL_ERRORS);
        outcome_log(scope, 'E', "%.80s", kProcessingError);
        progress_line(scope.node, "File error processing job.\n");
        return TRANSACTION_RETRY;
    }
    return TRANSACTION_RETRY;
}

// outcome_message_delivered - the acceptance line; the caller's count grows.
void outcome_message_delivered(const OutcomeScope &scope, int32_t size, int accepted, int *total)
{
    if (total)
        *total += accepted;
    progress_printf(scope.node, "[%d bytes] Message accepted for delivery by %s.",
                    static_cast<int>(size), scope.server_text);
}

// outcome_network_failure - the text of where it broke, about the
// transaction, then the network-error path.
int outcome_network_failure(const OutcomeScope &scope, NetworkFailure where)
{
    const char *format = kNetworkTexts[0].format;
    for (const NetworkText &entry : kNetworkTexts)
        if (entry.where == where)
            format = entry.format;
    char text[kTextBuffer];
    bounded_format(text, sizeof text, nullptr, format, scope.server_text);
    report_recipient_failure(1, job_of(scope), scope.node, text);
    return network_error(scope);
}

// outcome_retry - status 4 for every member not refused for good; the
// recipient cursor is kept.
void outcome_retry(const OutcomeScope &scope)
{
    JobHandle job = job_of(scope);
    intptr_t position = g_host->job_save_recipient_position(job, 1);
    g_host->job_rewind(job, JOB_REWIND_RECIPIENTS);
    JobInfo record;
    while (g_host->job_next_recipient(job, 0, &record)) {
        const GroupMember *member = group_member(scope.group, &record);
        if (member && member->status != RCPT_STATUS_FAILED)
            set_status(scope, RCPT_STATUS_RETRY);
    }
    g_host->job_restore_recipient_position(job, position, 1);
}

// outcome_site_failure - the group is retried; the job's log says so.
void outcome_site_failure(const OutcomeScope &scope, const char *job_id)
{
    outcome_retry(scope);
    outcome_log(scope, 'E', "Processing of job %s incomplete or failed.", job_id);
}

// outcome_retry_recipient - status 4 for the recipient in the record; one left
// pending by a turn is logged by name.
void outcome_retry_recipient(const OutcomeScope &scope, RetryReason why, const char *recipient)
{
    set_status(scope, RCPT_STATUS_RETRY);
    if (why == RetryReason::no_final_reply)
        outcome_log(scope, 'W', "No final reply for %.80s; retrying later.",
                    recipient ? recipient : "");
}

// server_field_is_empty - empty text, or the empty slot "000.".
bool server_field_is_empty(const char *field)
{
    return field[0] == '\0' || std::strncmp(field, JOBINFO_EMPTY_SERVER, 4) == 0;
}

// outcome_last_server - no field after the step, up to the primary again,
// holds a server.
bool outcome_last_server(const char (*fields)[JOBINFO_SERVER_SIZE], int primary, int step)
{
    for (int next = step + 1; next < 4; next++)
        if (!server_field_is_empty(fields[(primary + next) % 4]))
            return false;
    return true;
}

// fail_server_recipients - status 1 and a note for every recipient of the job,
// whatever its state, that lists the server and, with a group, is one of its
// members still in this transaction; the recipient cursor is kept.
int fail_server_recipients(JobHandle job, uint32_t server, ListNode *node, const char *text,
                           const RecipientGroup *group)
{
    intptr_t position = g_host->job_save_recipient_position(job, 1);
    g_host->job_rewind(job, JOB_REWIND_RECIPIENTS);
    JobInfo info;
    while (g_host->job_next_recipient(job, 0, &info)) {
        if (!recipient_lists_server(&info, server))
            continue;
        const GroupMember *member = group_member(group, &info);
        if (group && (!member || member->resend))
            continue;
        g_host->job_set_recipient_status(job, RCPT_STATUS_FAILED, 0);
        report_recipient_failure(0, job, node, text);
    }
    return g_host->job_restore_recipient_position(job, position, 1);
}
