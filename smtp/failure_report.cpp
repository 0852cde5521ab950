/*
 * failure_report.cpp - telling the host why a recipient or a transaction
 * failed: add_failure_note hands one line to the host as a diagnostic note on
 * the job, report_recipient_failure also shows it as an indented progress line,
 * fail_server_recipients fails for good every recipient of the job that was to
 * go through a given server.
 *
 * Serves the mail transaction (report and fail) and the delivery job (notes
 * about policy, name resolution and connections, always with flag 0).
 *
 * A note holds at most 252 characters of its text and CR LF; a progress line
 * two blanks and at most 75 characters. The flag chooses the note's kind: 0 a
 * note about a recipient, anything else a note about the transaction.
 *
 * Return contract: no results, except fail_server_recipients, which gives what
 * job_restore_recipient_position gave (callers ignore it).
 * Talks to the host (g_host: notes, recipients, statuses, the recipient
 * cursor), the network library (g_net: address conversion) and the job buffers
 * (progress lines).
 */
#include "smtp/failure_report.h"

#include <cstring>

#include "core/host_interface.h"
#include "core/network_library.h"
#include "core/text_util.h"
#include "delivery/job_slot.h"

namespace {

constexpr int kNoteBuffer = 256;

} // namespace

// add_failure_note - one diagnostic note on the job.
void add_failure_note(int flag, JobHandle job, const char *text)
{
    char note[kNoteBuffer];
    bounded_copy(note, sizeof note, text ? text : "", FAILURE_NOTE_MAX);
    one_line(trim_newline(note)); /* a line break inside would split the note */
    size_t n = std::strlen(note);
    std::memcpy(note + n, "\r\n", 3); /* n <= 252, so this fits */
    g_host->job_add_diagnostic(job, flag ? NOTE_TRANSACTION : NOTE_RECIPIENT, note);
}

// report_recipient_failure - the text as an indented progress line and a note.
void report_recipient_failure(int flag, JobHandle job, ListNode *node, const char *text)
{
    if (!text)
        text = "";
    progress_printf(node, "  %.75s\n", text);
    add_failure_note(flag, job, text);
}

namespace {

// field_names_server - whether a server field's text is the server. A field
// that is not an address (an empty slot among them) converts to 0 as 0.0.0.0
// does; so the address 0 is named only by a field that reads "0.0.0.0", the
// unspecified address an access-list entry may allow.
bool field_names_server(const char *text, uint32_t server)
{
    if (g_net.tcp_string_to_ipv4(text, nullptr) != server)
        return false;
    return server != 0 || std::strcmp(text, "0.0.0.0") == 0;
}

} // namespace

// recipient_lists_server - whether one of the record's server fields is the
// server.
int recipient_lists_server(const JobInfo *info, uint32_t server)
{
    if (!info)
        return 0;
    for (int i = 0; i < 4; i++) {
        char text[JOBINFO_SERVER_SIZE];
        bounded_copy(text, sizeof text, info->server[i], JOBINFO_SERVER_SIZE - 1);
        if (field_names_server(text, server))
            return 1;
    }
    return 0;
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
