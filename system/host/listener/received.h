/*
 * received.h - the Received header field (RFC 5321 section 4.4) that a message
 * gets when this system takes it: from whom (the name the client gave and its
 * address), by which host, with which protocol, under TLS or not, for whom.
 *
 * Serves the host's queueing of submitted messages (SMTP, HTTP, local
 * programs). The text is bounded and holds only printable ASCII.
 */
#ifndef TV_SYSTEM_HOST_LISTENER_RECEIVED_H
#define TV_SYSTEM_HOST_LISTENER_RECEIVED_H

#include <string>
#include <vector>

#include "system/host/listener/listener.h"

namespace tolvane::host::listener {

/* received_header - the whole field, folded, ending with LF. The recipient is
 * named only when there is exactly one; date is the RFC 5322 date text. */
std::string received_header(const Origin &origin, const std::string &by_host,
                            const std::vector<std::string> &recipients, const std::string &date);

} // namespace tolvane::host::listener

#endif
