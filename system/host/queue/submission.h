/*
 * submission.h - queueing a message that an application submitted: through
 * the SMTP listener, the console's HTTP API or the local submission socket
 * (sendmail). The message gets this host's Received field, and the From,
 * Date and Message-ID fields it lacks; it is queued durably before the verdict
 * is given (and queue_message tells the running host that a new job waits).
 *
 * Serves the run's submission services and the sendmail command. Return
 * contract: an Accepted verdict (ok with the job id, or the reason, always
 * temporary: a queue that cannot write now may write later).
 */
#ifndef TV_SYSTEM_HOST_QUEUE_SUBMISSION_H
#define TV_SYSTEM_HOST_QUEUE_SUBMISSION_H

#include <string>

#include "system/host/listener/listener.h"

namespace tolvane::host {

/* submit_message - the accept function of every way of submission. */
listener::Accepted submit_message(const listener::Envelope &envelope, std::string &&data);

} // namespace tolvane::host

#endif
