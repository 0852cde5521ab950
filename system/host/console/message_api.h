/*
 * message_api.h - POST /api/messages of the console's API: a service hands a
 * message to the host over HTTP, with the console's token, as a JSON object:
 *
 *   {"sender": "app@example.org", "recipients": ["a@example.net", ...],
 *    "message": "From: ...\r\n...\r\n\r\nbody"}                 (RFC 5322 text)
 *   or, instead of "message", fields to build it from:
 *    "subject": "...", "text": "...", "html": "...", "headers": {"Reply-To": "..."}
 *
 * Answers: 201 {"id": JOB} once the message is as durable as `submit` makes it;
 * 400 {"error": ...} for bad input (with "field" naming it), 413 for a message
 * over MAX_MESSAGE_SIZE, 415 for a body that is not JSON, 503 when the queue
 * cannot take it now. The limits are those of the SMTP listener.
 *
 * Serves the console's route table (console_add_message_route, from the run's
 * submission services) and its tests.
 */
#ifndef TV_SYSTEM_HOST_CONSOLE_MESSAGE_API_H
#define TV_SYSTEM_HOST_CONSOLE_MESSAGE_API_H

#include <cstddef>
#include <string>

#include "system/host/listener/listener.h"

namespace tolvane::host {

/* What the API takes at most, from the [Host] settings. */
struct MessageApiLimits {
    std::size_t max_message_size = 64u * 1024 * 1024;
    std::size_t max_recipients = 1000;
    std::size_t max_line = 8000; /* octets of one line of the message */
};

/* The answer: the HTTP status and its JSON body (as text). */
struct MessageApiAnswer {
    int status = 500;
    std::string body;
};

/* message_api_body_max - the largest request body the route takes: twice the
 * message limit (JSON escapes line ends and quotes), and the envelope. */
std::size_t message_api_body_max(const MessageApiLimits &limits);

/* post_message - the request (content type and body) from a client at peer,
 * handed to accept once it is whole and within the limits. */
MessageApiAnswer post_message(const std::string &content_type, const std::string &body,
                              const std::string &peer, const MessageApiLimits &limits,
                              const listener::AcceptMessage &accept);
/* console_add_message_route - POST /api/messages in the console's route table,
 * a change that needs the token, queueing through submit_message. */
void console_add_message_route(const MessageApiLimits &limits);

} // namespace tolvane::host

#endif
