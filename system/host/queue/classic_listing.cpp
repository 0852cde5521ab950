/*
 * classic_listing.cpp - the queue in mailq's classic layout (classic_listing.h):
 *
 *   -Queue ID-  --Size-- ----Arrival Time---- -Sender/Recipient-------
 *   0000002A*       1234 Sun Jan  3 20:00:00  ann@example.org
 *                                   (450 4.2.0 Mailbox busy)
 *                                             bob@example.net
 *
 *   -- 2 Kbytes in 1 Request.
 *
 * A recipient that has not been tried waits without a reason line; a reason
 * is cut to 200 characters. Kbytes are the stored sizes summed, rounded up.
 *
 * Serves mailq. Pure text from records; the clock is not read.
 */
#include "system/host/queue/classic_listing.h"

#include <cstdio>
#include <ctime>

#include "system/host/queue/queue_json.h"

namespace tolvane::host {

namespace {

constexpr int kRecipientIndent = 43; /* under the sender */
constexpr size_t kReasonMax = 200;

/* arrival_text - "Sun Jan  3 20:00:00" in local time. */
std::string arrival_text(int64_t t)
{
    time_t tt = (time_t)t;
    struct tm tm;
    localtime_r(&tt, &tm);
    char text[32];
    strftime(text, sizeof text, "%a %b %e %H:%M:%S", &tm);
    return text;
}

/* printable - control characters as spaces, at most max bytes. */
std::string printable(const std::string &text, size_t max)
{
    std::string out = text.substr(0, max);
    for (char &c : out)
        if ((unsigned char)c < 32 || c == 127)
            c = ' ';
    return out;
}

/* job_text - one job's block. */
std::string job_text(const StoreJob &j)
{
    char head[512];
    std::string sender = j.sender == "<>" || j.sender.empty() ? "MAILER-DAEMON" : j.sender;
    char mark = j.lease_live ? '*' : j.held ? '!' : ' ';
    snprintf(head, sizeof head, "%-10s%c %9lld %s  %.300s\n", job_id_text(j.id).c_str(), mark,
             (long long)j.size, arrival_text(j.created).c_str(), printable(sender, 300).c_str());
    std::string out = head;
    for (const StoreRecipient &r : j.recipients) {
        if (r.state != RCPT_PENDING)
            continue;
        std::string reason = r.attempts > 0 ? last_note(j, r.id) : "";
        if (r.attempts > 0 && reason.empty())
            reason = "deferred";
        if (!reason.empty())
            out += std::string(kRecipientIndent - 10, ' ') + "(" + printable(reason, kReasonMax) +
                   ")\n";
        out += std::string(kRecipientIndent, ' ') + printable(r.address, 320) + "\n";
    }
    return out;
}

} // namespace

std::string classic_listing(const std::vector<StoreJob> &jobs)
{
    if (jobs.empty())
        return "Mail queue is empty\n";
    std::string out = "-Queue ID-  --Size-- ----Arrival Time---- -Sender/Recipient-------\n";
    int64_t bytes = 0;
    for (const StoreJob &j : jobs) {
        out += job_text(j) + "\n";
        bytes += j.size;
    }
    out += "-- " + std::to_string((bytes + 1023) / 1024) + " Kbytes in " +
           std::to_string(jobs.size()) + (jobs.size() == 1 ? " Request.\n" : " Requests.\n");
    return out;
}

} // namespace tolvane::host
