/*
 * module_messages.h - where the module's message boxes and beeps go while the
 * host runs (its log, standard error, the web console); never a wait.
 */
#ifndef TV_SYSTEM_HOST_RUN_MODULE_MESSAGES_H
#define TV_SYSTEM_HOST_RUN_MODULE_MESSAGES_H

namespace tolvane::host {

/* install_module_message_handlers - hand the window layer the host's handlers. */
void install_module_message_handlers();

} // namespace tolvane::host

#endif
