/*
 * failure_report.cpp - telling the host why a recipient or a transaction
 * failed: add_failure_note hands one line to the host as a diagnostic note on
 * the job, report_recipient_failure also shows it as an indented progress line,
 * report_everywhere writes one text of the module's own to the general log,
 * the progress lines and the notes at once.
 *
 * Serves smtp/recipient_outcome (which decides what each failure does to the
 * recipients) and the delivery job (notes about policy and connections, always
 * with flag 0).
 *
 * A note holds at most 252 characters of its text and CR LF; a progress line
 * two blanks and at most 75 characters. The flag chooses the note's kind: 0 a
 * note about a recipient, anything else a note about the transaction.
 *
 * Return contract: no results. Talks to the host (g_host: notes), the network
 * library (g_net: address conversion), the job buffers (progress lines) and
 * diag/general_log (LOGFILE).
 */
#include "smtp/failure_report.h"

#include <cstring>

#include "config/settings.h"
#include "core/host_interface.h"
#include "core/network_library.h"
#include "core/text_util.h"
#include "delivery/job_slot.h"
#include "diag/general_log.h"

namespace {

constexpr int kNoteBuffer = 256;
constexpr int kLineBuffer = 256; /* one text for several destinations */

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

// report_everywhere - the text as one line (a domain may carry a line break
// from the message's envelope) to the general log, the progress and a note.
void report_everywhere(ListNode *node, char class_letter, const char *text)
{
    char line[kLineBuffer];
    bounded_copy(line, sizeof line, text ? text : "", -1);
    one_line(line);
    JobSlot *slot = job_slot_of(node);
    log_line(setting_text(g_settings.logfile), slot ? static_cast<long>(slot->serial) : -1,
             class_letter, "%s", line);
    progress_line(node, line);
    add_failure_note(0, slot ? slot->job : 0, line);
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
