/*
 * journal_copy.h - the delivery module's general log (LOGFILE) in the journal
 * while `run` is a systemd service: every new line, with the priority of its
 * class letter (E error, W warning, others information). The host's own log
 * lines reach the journal through the host's log (services/host_log.cpp).
 */
#ifndef TV_SYSTEM_HOST_RUN_JOURNAL_COPY_H
#define TV_SYSTEM_HOST_RUN_JOURNAL_COPY_H

namespace tolvane::host {

/* journal_copy_start - follow the module's general log when standard error is
 * the journal (nothing otherwise); after the module registered its variables.
 * journal_copy_stop - follow it no more. */
void journal_copy_start();
void journal_copy_stop();

} // namespace tolvane::host

#endif
