/*
 * window_json.h - the module's windows as the web console shows and drives
 * them: the status window and every modal sheet or dialog, each item by kind
 * with its text, state and rectangle, list rows as their drawing routines drew
 * them; and a person's actions (click, type, select or activate a row, show a
 * page, copy, a new size) carried out as the window messages the dialog
 * procedures expect.
 *
 * Every call here runs on the host's user-interface thread (inside ui_run).
 * A modal window takes input only from the console session that opened the
 * configuration sheet, and only the innermost one does.
 * Return contract: see each function.
 */
#ifndef TV_SYSTEM_HOST_CONSOLE_WINDOW_JSON_H
#define TV_SYSTEM_HOST_CONSOLE_WINDOW_JSON_H

#include <string>

#include <nlohmann/json.hpp>

#include "platform/module_entry.h"
#include "platform/winrt.h"

namespace tolvane::host {

/* windows_attach / windows_detach - the host's frame and the status window. */
void windows_attach(Window *frame, Window *status);
void windows_detach();

/* windows_json - the status window ("status") and the modal windows
 * ("modals", outermost first); session decides which modals are "mine". */
nlohmann::json windows_json(const std::string &session);

struct ActResult {
    int status = 200;    /* 200 done, 400 malformed, 403 not this session's, 404 no such
                          window or item, 409 refused by the window (disabled, ...) */
    std::string error;   /* why, for a person */
    std::string text;    /* what a copy copied */
    bool opened = false; /* a modal window opened */
};
/* windows_act - one action: {"window": "status" or a modal's id, "part":
 * "sheet" or "page" (sheets), "op": "click" | "type" | "select" | "activate" |
 * "tab" | "copy" | "layout", "id", "text", "index", "toggle", "rows",
 * "width", "height"}. */
ActResult windows_act(const nlohmann::json &action, const std::string &session);

/* windows_act_posted - windows_act carried to the user-interface thread from
 * another thread. An action that opens a modal dialog (a click on "Add new
 * entry") runs that dialog's loop until it closes, so this waits only until
 * the action ended or a new modal window opened (then "opened" is set), or
 * timeout_ms passed (status 202: it runs on). */
ActResult windows_act_posted(const nlohmann::json &action, const std::string &session,
                             int timeout_ms);
/* configure_posted - session opens the configuration sheet with configure()
 * (the module's _tpmi_config) on the user-interface thread; 409 while a sheet
 * is open, 200 once it shows (or configure ended), 202 when neither happened
 * within timeout_ms. */
ActResult configure_posted(TpmiConfig configure, const std::string &session, int timeout_ms);

/* configure_begin - session opens the configuration sheet; false while one is
 * open. configure_end - it closed. configure_owner - the session, "" when none.
 * configure_take_over - session takes an open sheet over from its owner (what
 * the owner typed and did not send is lost); false when none is open. */
bool configure_begin(const std::string &session);
void configure_end();
std::string configure_owner();
bool configure_take_over(const std::string &session);
/* configure_heartbeat - the owner's page is still open (its heartbeat, or its
 * view); other sessions' beats change nothing. */
void configure_heartbeat(const std::string &session);
/* A sheet whose session has given no heartbeat for this long is taken as left
 * behind (a closed tab) and cancelled, so that another can open it. */
#define CONFIGURE_HEARTBEAT_SECONDS 10
/* configure_abandon_after - the bound above, in seconds (tests shorten it). */
void configure_abandon_after(int seconds);
/* configure_check_heartbeat - cancel the sheet when its heartbeat stopped;
 * from any thread (the main loop calls it in every turn). */
void configure_check_heartbeat();
/* windows_follow_state - the status window shows the module's paused state
 * however it was changed (the command line, the control API): Poll now is
 * enabled only while not paused, as the window's own Pause leaves it. On the
 * user-interface thread. */
void windows_follow_state(bool paused);

} // namespace tolvane::host

#endif
