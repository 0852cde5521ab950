/*
 * failure_report.h - telling the host why a recipient or a transaction failed.
 * Owned by smtp/failure_report.cpp.
 */
#ifndef TV_SMTP_FAILURE_REPORT_H
#define TV_SMTP_FAILURE_REPORT_H

#include <cstdint>

#include "platform/baselib.h"
#include "platform/host_interface.h"
#include "smtp/recipient_group.h"

#define FAILURE_NOTE_MAX     252
#define FAILURE_PROGRESS_MAX 75

void add_failure_note(int flag, JobHandle job, const char *text);
void report_recipient_failure(int flag, JobHandle job, ListNode *node, const char *text);
/* fail_server_recipients - status 1 and a note for every recipient of the job
 * that lists the server; with a group, only for its members (never one put off
 * to a new transaction). */
int fail_server_recipients(JobHandle job, uint32_t server, ListNode *node, const char *text,
                           const RecipientGroup *group = nullptr);

/* recipient_lists_server - 1 when one of the record's four server fields converts
 * to the given address (the address 0 only by a field that reads "0.0.0.0"; an
 * empty slot or a text that is no address names no server). */
int recipient_lists_server(const JobInfo *info, uint32_t server);

#endif
