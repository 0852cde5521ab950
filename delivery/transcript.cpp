/*
 * transcript.cpp - transcript requests: a sender's X-TRANSCRIPT-TO header, the
 * temporary file that collects the dialogue of every connection that delivered
 * the message, and the transcript message queued at the end of the job.
 *
 * Serves the delivery job: transcript_begin at its start (only while the
 * TRANSCRIPTS setting is not 0), transcript_save_section after each connection
 * on which the mail transaction ran, transcript_finish at the normal end and
 * transcript_abandon on the early ways out. The dialogue lines themselves are
 * recorded in the JobSlot's transcript list (job_buffers.cpp); this file sets
 * that list up and writes it out. Every temporary file it is given or makes is
 * deleted before the job ends, whatever happened.
 *
 * Return contract: nothing is reported; a request that cannot be honoured is
 * dropped silently and delivery goes on.
 * Talks to the host (g_host: job data, addresses, temporary names, dates, the
 * transcript builder and the queue), config/settings (HELO, MYNAME), the base
 * library (lists, paths, bounded copies) and the runtime layer (file delete).
 */
#include "delivery/transcript.h"

#include <strings.h>

#include <cstring>

#include "config/settings.h"
#include "core/host_interface.h"
#include "delivery/job_slot.h"
#include "platform/winrt.h"

namespace {

constexpr int32_t kHeaderLineRead = 8188; /* job_read_line's limit */
constexpr int32_t kAddressLimit = 255;
constexpr int32_t kHeaderTextMax = 127;
constexpr int32_t kQueuedFlags = 0x500;

const char kTemplateName[] = "TE_TS.TOL";

// header_is - whether line begins with name, case ignored.
bool header_is(const char *line, const char *name)
{
    return strncasecmp(line, name, std::strlen(name)) == 0;
}

// temp_name - a fresh temporary file name from the host into out; 1 when given.
int temp_name(char *out)
{
    out[0] = '\0';
    intptr_t ok = g_host->host_service(HOST_SERVICE_TEMP_NAME, reinterpret_cast<intptr_t>(out), 0);
    return ok && out[0] ? 1 : 0;
}

// drop_file - close the transcript file when open and delete it.
void drop_file(TranscriptRequest *request)
{
    if (request->file) {
        std::fclose(request->file);
        request->file = nullptr;
    }
    if (request->file_name[0])
        wr_delete_file(request->file_name);
    request->file_name[0] = '\0';
}

// client_name - HELO when set and not empty, else MYNAME.
const char *client_name()
{
    if (setting_is_set_nonempty(g_settings.helo))
        return setting_text(g_settings.helo);
    const char *myname = setting_text(g_settings.myname);
    return myname ? myname : "";
}

// queue_transcript - build the transcript message into a body file and queue
// it; the body file is deleted here in every case.
void queue_transcript(TranscriptRequest *request, JobHandle job, const DateTimeRecord *start,
                      const DateTimeRecord *last)
{
    JobInfo info;
    std::memset(&info, 0, sizeof info);
    g_host->job_get_info(job, &info);
    info.job_id[JOBINFO_JOB_ID_SIZE - 1] = '\0';

    char finished[HOST_DATE_TEXT_SIZE] = "";
    char started[HOST_DATE_TEXT_SIZE] = "";
    if (last)
        g_host->format_date(0, finished, last);
    if (start)
        g_host->format_date(0, started, start);

    TranscriptArgs args;
    args.address = request->address;
    args.subject = request->subject;
    args.message_date = request->date;
    args.finished_date = finished;
    args.job_id = info.job_id;
    args.started_date = started;
    args.client_name = client_name();

    char body[TV_PATH_MAX];
    if (!temp_name(body))
        return;
    char template_path[TV_PATH_MAX];
    if (pth_make_path(template_path, "base:", kTemplateName) &&
        g_host->build_transcript(template_path, body, request->file_name, job, &args)) {
        JobHandle created = g_host->job_create(0, 0);
        if (created) {
            char subject[4 + 50 + 1];
            bounded_format(subject, sizeof subject, nullptr, "TS: %.50s", request->subject);
            g_host->job_set_field(created, JOB_FIELD_RECIPIENT,
                                  reinterpret_cast<intptr_t>(request->address));
            g_host->job_set_field(created, JOB_FIELD_SUBJECT, reinterpret_cast<intptr_t>(subject));
            g_host->job_set_field(created, JOB_FIELD_BODY_FILE, reinterpret_cast<intptr_t>(body));
            g_host->job_set_field(created, JOB_FIELD_FLAGS, kQueuedFlags);
            JobHandle queued = g_host->job_submit(created, 0);
            if (queued) {
                g_host->job_close(queued);
                g_host->job_unlock(queued);
            }
            g_host->job_discard(created);
        }
    }
    wr_delete_file(body);
}

} // namespace

// transcript_request_init - an empty request.
void transcript_request_init(TranscriptRequest *request)
{
    std::memset(request, 0, sizeof *request);
    request->file = nullptr;
    request->first_section = 1;
}

// transcript_begin - scan the message headers for a request and, when there
// is one, open the transcript file and start recording the dialogue.
void transcript_begin(TranscriptRequest *request, ListNode *node, JobHandle job)
{
    if (!request)
        return;
    char line[kHeaderLineRead];
    g_host->job_rewind(job, JOB_REWIND_DATA);
    while (g_host->job_read_line(job, line, kHeaderLineRead)) {
        line[kHeaderLineRead - 1] = '\0';
        trim_newline(line);
        if (!line[0])
            break;
        if (header_is(line, "X-TRANSCRIPT-TO")) {
            const char *colon = std::strchr(line, ':');
            if (colon)
                g_host->parse_address(request->address, skipws(colon + 1), kAddressLimit);
        } else if (header_is(line, "SUBJECT:")) {
            bounded_copy(request->subject, sizeof request->subject, skipws(line + 8),
                         kHeaderTextMax);
        } else if (header_is(line, "DATE:")) {
            bounded_copy(request->date, sizeof request->date, skipws(line + 5), kHeaderTextMax);
        }
    }
    request->address[sizeof request->address - 1] = '\0';
    if (!request->address[0])
        return;

    JobSlot *slot = job_slot_of(node);
    if (slot && temp_name(request->file_name))
        request->file = std::fopen(request->file_name, "wb");
    if (!request->file) {
        /* No file, no request; a name the host made goes all the same. */
        drop_file(request);
        request->address[0] = '\0';
        return;
    }
    setup_list(&slot->transcript, sizeof(char *), 0, 0);
}

// transcript_save_section - count the connection's accepted recipients and,
// when it delivered to any, write its dialogue as a section of the file.
void transcript_save_section(TranscriptRequest *request, ListNode *node, int accepted)
{
    if (!request)
        return;
    request->total_accepted += accepted;
    if (accepted <= 0 || !request->file)
        return;
    if (request->first_section)
        request->first_section = 0;
    else
        std::fputs("\r\n", request->file);
    JobSlot *slot = job_slot_of(node);
    if (!slot)
        return;
    for (const ListNode *n = slot->transcript.first; n; n = n->next) {
        if (!n->data)
            continue;
        char text[TRANSCRIPT_TEXT_MAX + 8];
        bounded_copy(text, sizeof text, static_cast<const char *>(n->data), -1);
        trim_newline(text);
        std::fprintf(request->file, "%.256s\r\n", text);
    }
}

// transcript_finish - at the job's normal end: queue the transcript message
// when any recipient was delivered, and delete the temporary files.
void transcript_finish(TranscriptRequest *request, ListNode *node, JobHandle job,
                       const DateTimeRecord *start, const DateTimeRecord *last)
{
    if (!request || !request->file)
        return;
    std::fclose(request->file);
    request->file = nullptr;
    if (request->total_accepted > 0)
        queue_transcript(request, job, start, last);
    drop_file(request);
}

// transcript_abandon - on an early way out: close and delete the file.
void transcript_abandon(TranscriptRequest *request, ListNode *node)
{
    if (!request || !request->file)
        return;
    drop_file(request);
}
