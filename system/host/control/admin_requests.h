/*
 * admin_requests.h - the control requests of queue administration and prompt
 * delivery, answered by the running host (JSON in, JSON out):
 *
 *   {"cmd":"queue-admin", "action":"hold|release|delete|bounce|retry",
 *    "ids":["0000002a",...]  or  "domain":D, "sender":S, "state":STATE,
 *    "age":SECONDS, "all":true,  "wait":SECONDS, "requester":TEXT}
 *     -> {"ok":true, "selected":N, "done":M,
 *         "results":[{"id":"0000002a","done":true,"text":"held"}, ...]}
 *   {"cmd":"queue-show", "id":"0000002a"}
 *     -> {"ok":true, "job":{... as `tolvane queue show --json` ...}}
 *   {"cmd":"new-job"}  -> {"ok":true, "forced":true}
 *
 * A bad request gives {"ok":false, "error":TEXT}. "wait" (delete and bounce:
 * how long to wait for a delivery in progress) is 5 seconds unless given, at
 * most 30: the control socket answers one request at a time.
 */
#ifndef TV_SYSTEM_HOST_CONTROL_ADMIN_REQUESTS_H
#define TV_SYSTEM_HOST_CONTROL_ADMIN_REQUESTS_H

#include <string>

#include <nlohmann/json.hpp>

namespace tolvane::host {

/* admin_request - the reply to a queue-admin, queue-show or new-job request q;
 * requester names who asked, for the host's log. */
std::string admin_request(const nlohmann::json &q, const std::string &requester);
/* admin_request_named - cmd is one of admin_request's. */
bool admin_request_named(const std::string &cmd);

} // namespace tolvane::host

#endif
