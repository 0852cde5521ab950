/*
 * console_history.h - the module's running log in memory: the last 100 lines it
 * wrote, kept as whole lines. Owned by diag/console_history.cpp; guarded by
 * g_console_lock.
 */
#ifndef TV_DIAG_CONSOLE_HISTORY_H
#define TV_DIAG_CONSOLE_HISTORY_H

#include "platform/abi.h"
#include "platform/baselib.h"

#define CONSOLE_HISTORY_LINES 100
#define CONSOLE_TEXT_MAX      259
#define CONSOLE_LINE_MAX      255

extern ItemList g_console_history;

int TV_CDECL format_message(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* console_set_separator_pending - the next message is preceded by a separator. */
void console_set_separator_pending();
/* console_reset - empty the history and clear both flags (tests). */
void console_reset();

#endif
