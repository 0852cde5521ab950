/*
 * ui_thread.h - work the web console hands to the host's user-interface
 * thread: the thread that made the module's windows and pumps their posted
 * messages (in `run`, and inside every modal loop of a sheet or dialog).
 *
 * Everything that reads or drives a window goes through here, so that the
 * module's dialog procedures and drawing routines run on the thread they were
 * written for. Return contract: true when done, false otherwise.
 */
#ifndef TV_SYSTEM_HOST_CONSOLE_UI_THREAD_H
#define TV_SYSTEM_HOST_CONSOLE_UI_THREAD_H

#include <functional>

namespace tolvane::host {

/* ui_thread_attach - make the window that receives the console's work; on the
 * user-interface thread, before the console serves. */
bool ui_thread_attach();
/* ui_thread_detach - no more work; what waits is dropped, its waiters told. */
void ui_thread_detach();
/* ui_run - task on the user-interface thread; wait at most timeout_ms. false
 * when it did not run in time: it is then dropped unrun. The task must not
 * block (no modal loop). */
bool ui_run(const std::function<void()> &task, int timeout_ms);
/* ui_post - task on the user-interface thread later, without waiting (a task
 * that runs a modal loop, such as the configuration sheet). */
bool ui_post(std::function<void()> task);

} // namespace tolvane::host

#endif
