/*
 * submission.cpp - the host's side of every way of submission (see
 * submission.h): the fields put in front of the message, then queue_message
 * (which also tells the running host of the new job).
 *
 * Bare names (root) are completed with the origin domain (MYORIGIN) in the
 * envelope and, for mail of this machine's programs, in the address fields.
 * A message whose first line is no header field (a bare body) gets an empty
 * line after the fields added here, so that its first line stays in the body.
 * A message that cannot be sent even once queueing made it fit (long_lines.h:
 * a NUL or a bare CR in a header, a header line too long without white space
 * to fold at) is refused for good, with the reason.
 *
 * Serves the run's submission services and the sendmail command.
 */
#include "system/host/queue/submission.h"

#include <cctype>

#include "system/host/listener/received.h"
#include "system/host/local/local_addresses.h"
#include "system/host/queue/long_lines.h"
#include "system/host/queue/message_headers.h"
#include "system/host/queue/queue_message.h"
#include "system/host/services/dates.h"
#include "system/host/settings/host_settings.h"
#include "system/host/store/records.h"
#include "system/host/util/clock.h"
#include "system/host/util/text.h"

namespace tolvane::host {

/* starts_with_field - the message begins with "name:" (or has no headers at
 * all: it is empty or begins with the empty line). */
static bool starts_with_field(const std::string &data)
{
    if (data.empty() || data[0] == '\n' || data.compare(0, 2, "\r\n") == 0)
        return true;
    for (size_t i = 0; i < data.size(); i++) {
        unsigned char c = (unsigned char)data[i];
        if (c == ':')
            return i > 0;
        if (c <= 32 || c >= 127)
            return false;
    }
    return false;
}

/* origin_text - where the message came from, for the mail log. */
static std::string origin_text(const listener::Origin &origin)
{
    if (!origin.client_address.empty())
        return "client=" + origin.helo + "[" + origin.client_address + "]";
    if (origin.local_uid >= 0)
        return "uid=" + std::to_string(origin.local_uid);
    return "origin=" + (origin.protocol.empty() ? std::string("local") : origin.protocol);
}

/* completed_recipients - bare names with the origin, each mailbox once. */
static std::vector<std::string> completed_recipients(const std::vector<std::string> &given,
                                                     const std::string &origin)
{
    std::vector<std::string> out;
    for (const std::string &r : given) {
        std::string full = complete_address(r, origin);
        bool seen = false;
        for (const std::string &have : out)
            seen = seen || iequals(have, full);
        if (!seen)
            out.push_back(full);
    }
    return out;
}

listener::Accepted submit_message(const listener::Envelope &given, std::string &&data)
{
    listener::Accepted verdict;
    try {
        /* bare names are this machine's: completed in the envelope and, for
         * mail of local programs, in the address fields */
        std::string origin = mail_origin(g_host_settings);
        listener::Envelope envelope = given;
        envelope.recipients = completed_recipients(given.recipients, origin);
        envelope.sender = complete_address(given.sender, origin);
        if (given.origin.protocol == "local")
            data = complete_header_addresses(data, origin);
        std::string host = mail_host_name(g_host_settings);
        std::string message = listener::received_header(envelope.origin, host, envelope.recipients,
                                                        rfc5322_date(unix_time_now())) +
                              missing_headers(data, envelope.sender, envelope.sender_name, host);
        if (!starts_with_field(data))
            message += "\n";
        message.reserve(message.size() + data.size());
        message += data;
        data.clear();
        data.shrink_to_fit();
        std::string refusal = unsendable(message);
        if (!refusal.empty()) {
            verdict.temporary = false;
            verdict.error = refusal;
            return verdict;
        }
        std::string error;
        int64_t id = queue_message(envelope.sender.empty() ? "<>" : envelope.sender,
                                   envelope.recipients, message, JOB_KIND_MESSAGE, &error, nullptr,
                                   nullptr, origin_text(envelope.origin));
        if (!id) {
            verdict.error = error;
            return verdict;
        }
        verdict.ok = true;
        verdict.job_id = job_id_text(id);
    } catch (const std::bad_alloc &) {
        verdict.error = "out of memory";
        return verdict;
    }
    return verdict;
}

} // namespace tolvane::host
