/*
 * reports.cpp - the host's delivery status notifications (RFC 3464): a
 * multipart/report with a human-readable part, a message/delivery-status part
 * with one block per recipient (action failed, or delayed for a warning), and
 * the headers of the original message as text/rfc822-headers.
 *
 * Serves finish.cpp (finish_job), which queues the report with the null
 * envelope sender to the original sender. Pure text work: no files, no store.
 */
#include "system/host/queue/reports.h"

#include <cctype>
#include <cstdio>

#include "system/host/services/dates.h"
#include "system/host/util/text.h"

namespace tolvane::host {

/* ascii_line - printable US-ASCII on one line (the report is us-ascii). */
static std::string ascii_line(const std::string &text)
{
    std::string out;
    for (unsigned char c : text)
        out += (c >= ' ' && c < 127) ? (char)c : (c == '\t' ? ' ' : '?');
    return trim(out);
}

/* status_code_of - the first "d.ddd.ddd" code with class 2, 4 or 5 in text. */
std::string status_code_of(const std::string &text, const char *fallback)
{
    for (size_t i = 0; i + 4 < text.size(); i++) {
        char c = text[i];
        if ((c != '2' && c != '4' && c != '5') || text[i + 1] != '.')
            continue;
        if (i > 0 && (isdigit((unsigned char)text[i - 1]) || text[i - 1] == '.'))
            continue;
        size_t j = i + 2, d1 = 0, d2 = 0;
        while (j < text.size() && isdigit((unsigned char)text[j]) && d1 < 3) {
            j++;
            d1++;
        }
        if (d1 == 0 || j >= text.size() || text[j] != '.')
            continue;
        j++;
        while (j < text.size() && isdigit((unsigned char)text[j]) && d2 < 3) {
            j++;
            d2++;
        }
        if (d2 == 0 || (j < text.size() && (isdigit((unsigned char)text[j]) || text[j] == '.')))
            continue;
        return text.substr(i, j - i);
    }
    return fallback;
}

/* status_of - the Status of a recipient whose last note is last: the
 * enhanced code in it, else the precise code the module's own text stands for
 * where the server gave none (the note keeps its text), else the class's
 * general code. */
static std::string status_of(const std::string &last, bool delayed)
{
    std::string code = status_code_of(last, "");
    if (!code.empty())
        return code;
    struct Known {
        const char *begins, *holds, *status;
    };
    static const Known KNOWN[] = {
        {"Permanent error 3 (", " resolving '", "5.1.2"},     /* no such domain */
        {"Permanent error 7505 (", " resolving '", "5.1.10"}, /* null MX, RFC 7505 */
        {"Message of ", " bytes (SIZE).", "5.3.4"},           /* larger than the server takes */
    };
    for (const Known &k : KNOWN)
        if (last.rfind(k.begins, 0) == 0 && last.find(k.holds) != std::string::npos)
            return k.status;
    return delayed ? "4.0.0" : "5.0.0";
}

/* smtp_reply_like - the note begins with a three-digit reply code. */
static bool smtp_reply_like(const std::string &t)
{
    return t.size() >= 3 && isdigit((unsigned char)t[0]) && isdigit((unsigned char)t[1]) &&
           isdigit((unsigned char)t[2]) && (t.size() == 3 || t[3] == ' ' || t[3] == '-');
}

/* What every part of one report shares. */
struct ReportFrame {
    const StoreJob &job;
    const std::vector<ReportRecipient> &recipients;
    bool delayed;
    const HostSettings &settings;
    int64_t now;
    std::string myname;
    std::string from;
    std::string id;
    std::string boundary;
};

/* header_fields - the report's own header and the multipart preamble. */
static void header_fields(const ReportFrame &f, std::string &m)
{
    m += "From: Mail Delivery System <" + f.from + ">\n";
    m += "To: <" + f.job.sender + ">\n";
    m += f.delayed ? "Subject: Delayed Mail (still being retried)\n"
                   : "Subject: Undelivered Mail Returned to Sender\n";
    m += "Date: " + rfc5322_date(f.now) + "\n";
    m += "Message-ID: <" + f.id + "." + std::to_string(f.now) + (f.delayed ? ".W@" : ".R@") +
         f.myname + ">\n";
    m += "Auto-Submitted: auto-replied\n";
    m += "MIME-Version: 1.0\n";
    m += "Content-Type: multipart/report; report-type=delivery-status;\n";
    m += "\tboundary=\"" + f.boundary + "\"\n\n";
    m += "This is a MIME-encapsulated message.\n\n";
}

/* notification_part - the part for people: what happened, each recipient
 * with its notes, then the notes about the job. */
static void notification_part(const ReportFrame &f, std::string &m)
{
    m += "--" + f.boundary + "\n";
    m += "Content-Description: Notification\n";
    m += "Content-Type: text/plain; charset=us-ascii\n\n";
    m += "This is the mail system at host " + f.myname + ".\n\n";
    if (f.delayed) {
        m += "Your message has not been delivered yet to the recipients below.\n";
        m += "The mail system keeps trying until " +
             rfc5322_date(f.job.created + f.settings.queue_lifetime) + ";\n";
        m += "you need not send the message again.\n\n";
    } else {
        m += "Your message could not be delivered to the recipients below.\n";
        m += "This is a permanent error; the mail system has given up.\n\n";
    }
    for (const ReportRecipient &r : f.recipients) {
        /* piece by piece: "<" + a temporary string gives GCC 12 a false -Wrestrict */
        m += '<';
        m += ascii_line(r.address);
        m += '>';
        if (!r.orig_address.empty()) {
            m += " (expanded from <";
            m += ascii_line(r.orig_address);
            m += ">)";
        }
        m += ":\n";
        if (r.notes.empty())
            m += "    (no further details)\n";
        for (const std::string &n : r.notes)
            m += "    " + ascii_line(n) + "\n";
        m += "\n";
    }
    bool job_notes = false;
    for (const StoreNote &n : f.job.notes) {
        if (n.recipient_id != 0)
            continue;
        if (!job_notes)
            m += "Notes about the delivery of the message:\n";
        job_notes = true;
        m += "    " + ascii_line(n.text) + "\n";
    }
    if (job_notes)
        m += "\n";
}

/* delivery_status_part - the part for programs: the message's fields, then
 * a block per recipient. */
static void delivery_status_part(const ReportFrame &f, std::string &m)
{
    m += "--" + f.boundary + "\n";
    m += "Content-Description: Delivery report\n";
    m += "Content-Type: message/delivery-status\n\n";
    m += "Reporting-MTA: dns; " + f.myname + "\n";
    m += "X-Tolvane-Queue-ID: " + f.id + "\n";
    m += "Arrival-Date: " + rfc5322_date(f.job.created) + "\n";
    for (const ReportRecipient &r : f.recipients) {
        std::string last = r.notes.empty() ? "" : ascii_line(r.notes.back());
        m += "\n";
        if (!r.orig_address.empty())
            m += "Original-Recipient: rfc822; " + ascii_line(r.orig_address) + "\n";
        m += "Final-Recipient: rfc822; " + ascii_line(r.address) + "\n";
        m += f.delayed ? "Action: delayed\n" : "Action: failed\n";
        m += "Status: " + status_of(last, f.delayed) + "\n";
        if (!last.empty())
            m += std::string("Diagnostic-Code: ") +
                 (smtp_reply_like(last) ? "smtp; " : "X-Tolvane; ") + last + "\n";
        if (r.last_try > 0)
            m += "Last-Attempt-Date: " + rfc5322_date(r.last_try) + "\n";
        if (f.delayed)
            m += "Will-Retry-Until: " + rfc5322_date(f.job.created + f.settings.queue_lifetime) +
                 "\n";
    }
    m += "\n";
}

/* headers_part - the original message's header, and the closing boundary. */
static void headers_part(const ReportFrame &f, const std::string &original_headers, std::string &m)
{
    m += "--" + f.boundary + "\n";
    m += "Content-Description: Undelivered Message Headers\n";
    m += "Content-Type: text/rfc822-headers\n\n";
    m += original_headers;
    if (!original_headers.empty() && original_headers.back() != '\n')
        m += "\n";
    m += "\n--" + f.boundary + "--\n";
}

/* compose_report - the whole report message, part by part. */
std::string compose_report(const StoreJob &job, const std::vector<ReportRecipient> &recipients,
                           bool delayed, const std::string &original_headers,
                           const HostSettings &settings, int64_t now)
{
    ReportFrame f{job,
                  recipients,
                  delayed,
                  settings,
                  now,
                  mail_host_name(settings),
                  report_sender(settings),
                  job_id_text(job.id),
                  ""};
    f.boundary = f.id + "." + std::to_string(now) + "/" + f.myname;
    std::string m;
    header_fields(f, m);
    notification_part(f, m);
    delivery_status_part(f, m);
    headers_part(f, original_headers, m);
    return m;
}

} // namespace tolvane::host
