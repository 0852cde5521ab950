/*
 * drafts.cpp - the module's drafts: a recipient list, a subject, a body file
 * and flags, collected by job_set_field and queued by job_submit as a message
 * of the mail system (null envelope sender, the host's own From, Date and
 * Message-ID headers) to the recipients. Drafts live in memory until
 * job_discard; their handles have the top bit set.
 *
 * Serves the module's transcript requests. Results as the callback table says:
 * 1 / a handle for success, 0 failure.
 */
#include "system/host/queue/drafts.h"

#include <map>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "system/host/jobs/job_handle.h"
#include "system/host/queue/queue_message.h"
#include "system/host/services/address.h"
#include "system/host/services/dates.h"
#include "system/host/services/host_log.h"
#include "system/host/settings/host_settings.h"
#include "system/host/store/records.h"
#include "system/host/util/clock.h"
#include "system/host/util/files.h"
#include "system/host/util/guard.h"
#include "system/host/util/text.h"

namespace tolvane::host {

struct Draft {
    std::vector<std::string> recipients;
    std::string subject;
    std::string body_file;
    intptr_t flags = 0;
};
static std::mutex g_drafts_mutex;
static std::map<JobHandle, Draft> g_drafts;
static uint32_t g_draft_serial = 0;

/* host_job_create - a new, empty draft. */
JobHandle TV_CDECL host_job_create(int32_t a, int32_t b)
{
    std::lock_guard<std::mutex> guard(g_drafts_mutex);
    g_draft_serial = (g_draft_serial + 1) & ~DRAFT_HANDLE_BIT;
    if (g_draft_serial == 0)
        g_draft_serial = 1;
    JobHandle h = DRAFT_HANDLE_BIT | g_draft_serial;
    g_drafts[h] = Draft();
    return h;
}

/* host_job_discard - forget a draft. */
int TV_CDECL host_job_discard(JobHandle job)
{
    std::lock_guard<std::mutex> guard(g_drafts_mutex);
    return g_drafts.erase(job) ? 1 : 0;
}

/* one_line - a header value without line breaks or control characters. */
static std::string one_line(const char *text, size_t max)
{
    std::string out;
    for (size_t i = 0; text[i] && out.size() < max; i++) {
        unsigned char c = (unsigned char)text[i];
        out += (c < ' ' || c == 127) ? ' ' : (char)c;
    }
    return trim(out);
}

/* host_job_set_field - 1 adds a recipient, 2 the subject, 5 the body file,
 * 9 the flags; 0 for another field or a recipient that does not parse. */
int TV_CDECL host_job_set_field(JobHandle job, int32_t field, intptr_t value)
{
    std::lock_guard<std::mutex> guard(g_drafts_mutex);
    auto it = g_drafts.find(job);
    if (it == g_drafts.end())
        return 0;
    const char *text = (const char *)value;
    return guarded("job_set_field", 0, [&] {
        switch (field) {
        case JOB_FIELD_RECIPIENT: {
            if (!text)
                return 0;
            std::string bare = bare_address(text), why;
            if (!valid_mailbox(bare, &why))
                return 0;
            it->second.recipients.push_back(bare);
            return 1;
        }
        case JOB_FIELD_SUBJECT:
            if (!text)
                return 0;
            it->second.subject = one_line(text, 500);
            return 1;
        case JOB_FIELD_BODY_FILE:
            if (!text)
                return 0;
            it->second.body_file = text;
            return 1;
        case JOB_FIELD_FLAGS:
            it->second.flags = value;
            return 1;
        default:
            return 0;
        }
    });
}

/* host_job_submit - queue the draft as a message from the mail system (null
 * envelope sender); the queued job's handle, or 0. The draft stays until
 * job_discard. */
JobHandle TV_CDECL host_job_submit(JobHandle job, int32_t zero)
{
    Draft d;
    {
        std::lock_guard<std::mutex> guard(g_drafts_mutex);
        auto it = g_drafts.find(job);
        if (it == g_drafts.end())
            return 0;
        d = it->second;
    }
    return guarded("job_submit", JobHandle{0}, [&]() -> JobHandle {
        std::string body;
        if (d.recipients.empty() || d.body_file.empty() || !read_file(d.body_file, &body) ||
            body.size() > MESSAGE_MAX)
            return 0;
        std::string myname = mail_host_name(g_host_settings);
        std::string from = report_sender(*live_host_settings());
        int64_t now = unix_time_now();
        std::string message = "From: Mail Delivery System <" + from + ">\n";
        message += "To: ";
        for (size_t i = 0; i < d.recipients.size(); i++)
            message += (i ? ", <" : "<") + d.recipients[i] + ">";
        message += "\nSubject: " + d.subject + "\n";
        message += "Date: " + rfc5322_date(now) + "\n";
        message += "Message-ID: <" + std::to_string(now) + "." + std::to_string(getpid()) + "." +
                   std::to_string(job & ~DRAFT_HANDLE_BIT) + "@" + myname + ">\n";
        message += "Auto-Submitted: auto-generated\n";
        message += "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n"
                   "Content-Transfer-Encoding: 8bit\n\n";
        message += body;
        if (!body.empty() && body.back() != '\n')
            message += "\n";
        std::string error;
        int64_t id = queue_message("<>", d.recipients, message, JOB_KIND_REPORT, &error);
        if (!id) {
            host_log_line("cannot queue a message of the module: %s", error.c_str());
            return 0;
        }
        host_log_line("job %s queued by the module to %s", job_id_text(id).c_str(),
                      d.recipients[0].c_str());
        return (JobHandle)id;
    });
}

} // namespace tolvane::host
