/*
 * service_manager.h - `tolvane run` under systemd: the readiness protocol of a
 * Type=notify service (READY=1 once it serves, STOPPING=1 when it stops) and
 * the journal stream, through which log lines reach the journal with the
 * priority of their class.
 *
 * Both are told by the environment that systemd sets (NOTIFY_SOCKET,
 * JOURNAL_STREAM); without it every function does nothing, so a run in a
 * terminal or under a test is unchanged.
 */
#ifndef TV_SYSTEM_HOST_SERVICE_SERVICE_MANAGER_H
#define TV_SYSTEM_HOST_SERVICE_SERVICE_MANAGER_H

#include <string>

namespace tolvane::host {

/* notify_service_manager - one state line ("READY=1", "STOPPING=1") to the
 * socket in NOTIFY_SOCKET (a path, or an abstract name after '@'). 1 sent, 0
 * when no service manager waits for it or the datagram could not be sent. */
int notify_service_manager(const std::string &state);

/* journal_attached - standard error is the journal stream systemd connected
 * (JOURNAL_STREAM names its device and inode). */
bool journal_attached();

/* journal_priority - the syslog priority of a log class: E error (3), W warning
 * (4), any other class information (6). */
int journal_priority(char log_class);

/* journal_line - text as one journal entry of the class's priority ("<N>text"
 * on standard error); nothing when the journal is not attached. */
void journal_line(char log_class, const std::string &text);

} // namespace tolvane::host

#endif
