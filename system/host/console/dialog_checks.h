/*
 * dialog_checks.h - what the console checks before it passes a person's OK on
 * to a dialog of the module: the fields of the access-list entry dialog
 * ("ACLE") must be texts that TOLVANEE.ACL can hold, since the dialog takes
 * them as they are and the file has no quoting (a comma in a comment would
 * make the rest of it a new field, and so change the policy).
 *
 * Runs on the user-interface thread (window_json.cpp). Return contract:
 * dialog_ok_refusal "" when OK may go on, else why not, for a person.
 */
#ifndef TV_SYSTEM_HOST_CONSOLE_DIALOG_CHECKS_H
#define TV_SYSTEM_HOST_CONSOLE_DIALOG_CHECKS_H

#include <string>

#include "platform/winrt.h"

namespace tolvane::host {

std::string dialog_ok_refusal(Window *dialog);

} // namespace tolvane::host

#endif
