/*
 * queue_pages.h - the web console's queue: the page of jobs by state,
 * recipient domain and search, one job's details, and the administrator's
 * actions on them (hold, release, retry now, delete, bounce), each sent to the
 * running host's queue-admin request with who asked, as the control socket's
 * clients send it.
 *
 * Return contract: see each.
 */
#ifndef TV_SYSTEM_HOST_CONSOLE_QUEUE_PAGES_H
#define TV_SYSTEM_HOST_CONSOLE_QUEUE_PAGES_H

#include <string>

#include "system/host/console/routes.h"

namespace tolvane::host {

/* queue_routes - the queue's routes: GET /queue, /queue/job, /queue.js,
 * /api/queue, /api/queue/job; POST /queue/act, /api/queue/admin. */
void queue_routes();
/* console_requester - who asks, in words for the host's log: the browser
 * session by its number, or a program with the token, and the address. */
std::string console_requester(const ConsoleCall &call);

/* The script of the queue pages (/queue.js): a check box that checks every
 * job of the page, and a question before jobs are deleted or bounced. */
extern const char *const kQueueScript;

} // namespace tolvane::host

#endif
