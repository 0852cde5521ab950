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

#include "platform/winrt.h"

namespace tolvane::host {

/* console_open - the token and the listening socket of the configured console
 * (before the module starts, so that a port in use stops `run` early). */
int console_open(const std::string &base, std::string *error);
/* console_serve - answer requests on the server's own threads. */
int console_serve(Window *frame, Window *status);
/* console_close - stop answering, wait for the requests in hand, drop the token. */
void console_close();

} // namespace tolvane::host

#endif
