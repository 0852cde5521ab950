/*
 * history_printer.h - the module's console history on standard error while
 * `run` is in a terminal (or with --verbose): every new line of the status
 * window's history list, printed once.
 */
#ifndef TV_SYSTEM_HOST_RUN_HISTORY_PRINTER_H
#define TV_SYSTEM_HOST_RUN_HISTORY_PRINTER_H

#include "platform/winrt.h"

namespace tolvane::host {

/* history_printer_attach - watch the history list of the status window. */
void history_printer_attach(Window *status);
/* history_printer_detach - watch no more. */
void history_printer_detach();

} // namespace tolvane::host

#endif
