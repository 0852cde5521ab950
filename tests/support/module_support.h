// Module-state helpers the unit and integration tests share: the module's
// three locks made when no attach made them, the text lines of a list and of
// the console history, and whether (and waiting until) every delivery thread
// has ended. Serves the tests that link tv_test_support; talks to the module's
// globals (core/module_state.h, diag/console_history.h). Nothing here throws.
#ifndef TV_TESTS_SUPPORT_MODULE_SUPPORT_H
#define TV_TESTS_SUPPORT_MODULE_SUPPORT_H

#include <string>
#include <vector>

#include "platform/baselib.h"

// ensure_module_locks - the module's three locks, made once when the module's
// attach has not made them.
void ensure_module_locks();
// list_texts - the text lines of a list of heap strings, in order; a null entry
// reads as null_text.
std::vector<std::string> list_texts(const ItemList &list, const char *null_text = "<null>");
// history_lines - the console history, oldest first, read under its lock.
std::vector<std::string> history_lines(const char *null_text = "<null>");
// delivery_idle - whether no delivery thread runs and no job is on the
// active-jobs list (each read under its lock).
bool delivery_idle();
// wait_delivery_idle - look at most tries times, poll_ms apart, until
// delivery_idle; whether it did.
bool wait_delivery_idle(int tries, int poll_ms);

#endif
