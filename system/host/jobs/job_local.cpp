/*
 * job_local.cpp - what the host settles of a run before the module (see
 * job_local.h): the Received fields counted from the job's data (read up to
 * the end of the header, then rewound), each due recipient judged, local ones
 * delivered, and the addresses elsewhere that aliases or ADMIN_ADDRESS name
 * queued as one new job of the same message and sender; the notes of the
 * original recipient name that job (its original recipient is kept there and
 * in the host's log).
 *
 * Serves job_run.cpp.
 */
#include "system/host/jobs/job_local.h"

#include <algorithm>

#include "platform/host_interface.h"
#include "system/host/local/local_delivery.h"
#include "system/host/queue/queue_message.h"
#include "system/host/services/address.h"
#include "system/host/services/host_log.h"
#include "system/host/settings/host_settings.h"
#include "system/host/util/clock.h"
#include "system/host/util/text.h"

namespace tolvane::host {

namespace {

/* The most header lines read to count Received fields. */
constexpr size_t HEADER_LINES_MAX = 10000;

/* header_lines - the lines of the header of the job's data (pieces of long
 * lines joined up to a bound); the data rewound after. */
std::vector<std::string> header_lines(JobState *s)
{
    std::vector<std::string> lines;
    char buffer[1024];
    std::string line;
    int32_t n = 0;
    while (lines.size() < HEADER_LINES_MAX && (n = s->data->read_line(buffer, sizeof buffer)) > 0) {
        if (line.size() < 4096)
            line.append(buffer, (size_t)n);
        if (buffer[n - 1] != '\n')
            continue;
        if (line == "\n" || line == "\r\n")
            break;
        lines.push_back(line);
        line.clear();
    }
    s->data->rewind();
    return lines;
}

void note(JobState *s, const RunRecipient &r, const std::string &text)
{
    StoreNote n;
    n.kind = NOTE_RECIPIENT;
    n.recipient_id = r.id;
    n.time = unix_time_now();
    n.text = text;
    s->notes.push_back(n);
}

/* Forwarded - a recipient whose aliases name addresses elsewhere. */
struct Forwarded {
    RunRecipient *recipient;
    std::vector<std::string> to;
};

/* queue_forwards - one new job for every address elsewhere; a recipient whose
 * copy could not be queued is tried again later. */
void queue_forwards(JobState *s, std::vector<Forwarded> &forwarded, const std::string &data)
{
    /* each address once, with the address the sender gave for the recipient
     * whose alias named it first (a recipient that an alias made already
     * carries the one it came from) */
    std::vector<std::string> all, originals;
    for (const Forwarded &f : forwarded)
        for (const std::string &a : f.to)
            if (std::none_of(all.begin(), all.end(),
                             [&](const std::string &have) { return iequals(have, a); })) {
                all.push_back(a);
                const RunRecipient &r = *f.recipient;
                originals.push_back(r.orig_address.empty() ? r.address : r.orig_address);
            }
    if (all.empty())
        return;
    std::string error;
    int64_t id = queue_message(s->envelope.sender, all, data, JOB_KIND_MESSAGE, &error, nullptr,
                               nullptr, "", &originals);
    for (Forwarded &f : forwarded) {
        std::string list;
        for (const std::string &a : f.to)
            list += (list.empty() ? "<" : ", <") + a + ">";
        if (!id) {
            f.recipient->status = RCPT_STATUS_RETRY;
            note(s, *f.recipient, "4.3.0 cannot queue the copy for " + list + ": " + error);
            continue;
        }
        note(s, *f.recipient, "forwarded to " + list + " as job " + job_id_text(id));
        host_log_line("job %s: <%s> forwarded to %s as job %s", s->id_text.c_str(),
                      f.recipient->address.c_str(), list.c_str(), job_id_text(id).c_str());
    }
}

} // namespace

int settle_local_recipients(JobState *s)
{
    std::shared_ptr<const HostSettings> live = live_host_settings();
    const HostSettings &settings = *live;
    int limit = settings.local_mail.hop_limit;
    int hops = received_fields(header_lines(s), limit);
    std::vector<RunRecipient *> due;
    for (RunRecipient &r : s->rcpts)
        if (r.due && r.status == 0)
            due.push_back(&r);
    if (hops > limit) {
        host_log_line("job %s: %d Received fields, more than HOP_LIMIT %d: failed as a loop",
                      s->id_text.c_str(), hops, limit);
        for (RunRecipient *r : due) {
            r->status = RCPT_STATUS_FAILED;
            note(s, *r, too_many_hops_note(hops, limit));
        }
        return 0;
    }
    LocalNames names = local_names(settings);
    std::string data;
    bool data_read = false;
    std::vector<Forwarded> forwarded;
    int left = 0;
    for (RunRecipient *r : due) {
        std::string why;
        bool bare = is_bare_name(r->address);
        if (!bare && !valid_mailbox(r->address, &why)) {
            r->status = RCPT_STATUS_FAILED;
            note(s, *r, "5.1.3 <" + r->address + ">: not a mail address: " + why);
            continue;
        }
        if (!bare && !names.is_local(address_domain(r->address))) {
            left++;
            continue;
        }
        if (!data_read && !queue_store().read_message(s->envelope, &data)) {
            r->status = RCPT_STATUS_RETRY;
            note(s, *r, "4.3.0 cannot read the message for a local delivery");
            continue;
        }
        data_read = true;
        LocalResult result = deliver_locally(r->address, s->envelope.sender, data, settings, names);
        r->status = result.status;
        for (const std::string &text : result.notes)
            note(s, *r, text);
        if (result.status == RCPT_STATUS_ACCEPTED && !result.forward.empty())
            forwarded.push_back(Forwarded{r, result.forward});
    }
    queue_forwards(s, forwarded, data);
    return left;
}

} // namespace tolvane::host
