/*
 * recipient_outcome.h - why every recipient of a job ends a run as it does:
 * accepted, failed for good, or retried later. The delivery job and the mail
 * transaction decide which event happened; the operations here give the
 * statuses, count the statistics and write the log lines, progress lines and
 * notes that go with it. Owned by smtp/recipient_outcome.cpp.
 *
 * Results: the message operations and the network failures give the result
 * of the transaction they end (TRANSACTION_REFUSED or TRANSACTION_RETRY,
 * smtp/transaction.h); fail_server_recipients what
 * job_restore_recipient_position gave; the others nothing.
 */
#ifndef TV_SMTP_RECIPIENT_OUTCOME_H
#define TV_SMTP_RECIPIENT_OUTCOME_H

#include <cstdint>

#include "platform/baselib.h"
#include "platform/host_interface.h"
#include "smtp/recipient_group.h"

/* What an outcome concerns: the job (through its node in the active-jobs
 * list), and within a group the group's server, the server text of the
 * connection in hand (for the texts) and the group's members. Outside a group
 * (the resolution pass) server is 0, server_text "" and group 0. */
struct OutcomeScope {
    ListNode *node;
    uint32_t server;
    const char *server_text;
    RecipientGroup *group;
};

/* Why one recipient fails, before any server was asked or at its RCPT. */
enum class RecipientFailure {
    forbidden_domain,     /* the access list forbids the domain: for good */
    dns_transient,        /* the domain did not resolve for now: later */
    dns_permanent,        /* the domain does not resolve: for good */
    misconfigured_domain, /* its only exchangers are local addresses: for good */
    refused,              /* a 5 reply to RCPT: for good */
    deferred              /* a 4 reply to RCPT: later */
};

/* Why a message is not delivered over the connection in hand. */
enum class MessageFailure {
    mail_reply,    /* MAIL answered outside the 2 class */
    data_reply,    /* DATA answered outside the 2 and 3 classes */
    final_reply,   /* the reply to the message data is in the 4 or 5 class */
    too_large,     /* larger than the server's SIZE: not offered */
    line_too_long, /* a line longer than a line may be: given up */
    short_of_data  /* the host handed out clearly less data than the size */
};

/* Where the connection failed in the middle of a transaction. */
enum class NetworkFailure {
    mail_sent,    /* MAIL could not be sent */
    mail_reply,   /* no reply to MAIL */
    rcpt_sent,    /* RCPT could not be sent */
    rcpt_reply,   /* no reply to RCPT */
    data_command, /* DATA could not be sent, or no reply to it */
    data_sent,    /* the message data could not be sent */
    final_reply   /* the message went out to its end marker, and no reply came */
};

/* Why a recipient is retried later on its own. */
enum class RetryReason {
    no_server,     /* its server fields hold no server */
    no_final_reply /* a turn of the delivery pass left it without a status */
};

/* outcome_recipient_failure - the recipient in the record (the member, when it
 * is one of a group) fails for good or for now; text is the server's reply for
 * refused and deferred, else the message that says why. */
void outcome_recipient_failure(const OutcomeScope &scope, RecipientFailure why, const char *text,
                               GroupMember *member = nullptr);
/* outcome_delivered - the server accepted the recipient in the record. */
void outcome_delivered(const OutcomeScope &scope, GroupMember *member);
/* outcome_put_off - the server takes no more recipients in this transaction
 * (452): the member stays pending and goes in a new one. */
void outcome_put_off(const OutcomeScope &scope, GroupMember *member, const char *reply);
/* outcome_server_trouble - a 42x reply to RCPT: the server is in trouble, the
 * transaction ends for now and the recipients not yet tried keep their state. */
int outcome_server_trouble(const OutcomeScope &scope, const char *reply);

/* outcome_message_failure - the message is not delivered over this
 * connection: text is the server's reply for the three replies, else the
 * message that says why. The members fail for good where the server refused
 * the message for good (or it was not offered); else the transaction ends for
 * now and the delivery job retries the group. */
int outcome_message_failure(const OutcomeScope &scope, MessageFailure why, const char *text);
/* outcome_message_delivered - the server took the message: accepted (the
 * recipients it took) is added to *total when one is given. */
void outcome_message_delivered(const OutcomeScope &scope, int32_t size, int accepted, int *total);
/* outcome_network_failure - the connection failed in the middle of the
 * transaction: it ends for now. */
int outcome_network_failure(const OutcomeScope &scope, NetworkFailure where);

/* outcome_retry - every member of the group is retried later, also one the
 * server accepted at RCPT, but not one it refused for good. */
void outcome_retry(const OutcomeScope &scope);
/* outcome_site_failure - no server of the group could be used (each attempt
 * noted why): the group is retried later. */
void outcome_site_failure(const OutcomeScope &scope, const char *job_id);
/* outcome_retry_recipient - the recipient in the record (its text: recipient)
 * is retried later. */
void outcome_retry_recipient(const OutcomeScope &scope, RetryReason why,
                             const char *recipient = nullptr);

/* server_field_is_empty - a server field that holds no server. */
bool server_field_is_empty(const char *field);
/* outcome_last_server - whether the field tried at step (0 the primary, then
 * the fields after it in their cycle) is the last that holds a server, so that
 * its failure is the group's. */
bool outcome_last_server(const char (*fields)[JOBINFO_SERVER_SIZE], int primary, int step);

/* fail_server_recipients - status 1 and a note for every recipient of the job
 * that lists the server; with a group, only for its members (never one put off
 * to a new transaction). */
int fail_server_recipients(JobHandle job, uint32_t server, ListNode *node, const char *text,
                           const RecipientGroup *group = nullptr);

#endif
