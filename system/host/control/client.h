/*
 * client.h - one request to the running host over its control socket.
 */
#ifndef TV_SYSTEM_HOST_CONTROL_CLIENT_H
#define TV_SYSTEM_HOST_CONTROL_CLIENT_H

#include <string>

namespace tolvane::host {

/* control_request - send one request to the running host; 0 with *error when
 * there is none or it does not answer within reply_timeout_ms. */
int control_request(const std::string &base, const std::string &request, std::string *reply,
                    std::string *error, int reply_timeout_ms = 60000);

} // namespace tolvane::host

#endif
