/*
 * http.h - the web console's HTTP server for `tolvane run --console ADDR:PORT`:
 * the module's status window, the queue, the statistics, the module's
 * messages and /metrics, for whoever holds the run's console token.
 *
 * Return contract: 1 success, 0 failure with *error where one is given.
 */
#ifndef TV_SYSTEM_HOST_CONSOLE_HTTP_H
#define TV_SYSTEM_HOST_CONSOLE_HTTP_H

#include <string>

#include "platform/module_entry.h"
#include "platform/winrt.h"
#include "system/host/console/pages.h"

namespace tolvane::host {

/* console_open - the token and the listening socket of the configured console
 * (before the module starts, so that a port in use stops `run` early). */
int console_open(const std::string &base, std::string *error);
/* console_serve - answer requests on the server's own threads; on the
 * user-interface thread. configure: the module's _tpmi_config (may be 0). */
int console_serve(Window *frame, Window *status, TpmiConfig configure);
/* console_close - stop answering, wait for the requests in hand, drop the token. */
void console_close();
/* console_queue_page - the queue page of a view (its state, domain, search,
 * order and page; the total is filled in): the jobs selected and sorted by the
 * queue store and rendered beside the kept counts (queue_summary.h), with
 * what an action did when outcome says (queue_pages.cpp). A page beyond the
 * end shows the last page and says so; a state or a column that is none of
 * those offered shows no jobs, says why and sets *status to 400 (when given). */
std::string console_queue_page(QueueView view, const QueueOutcome &outcome = {},
                               int *status = nullptr);

} // namespace tolvane::host

#endif
