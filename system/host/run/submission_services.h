/*
 * submission_services.h - the ways applications hand mail to a running host:
 * the SMTP listener of [Host] LISTEN, and the local submission socket
 * base/submit.sock through which the sendmail command of every local user
 * submits; and the prompt poll that offers each new job to the module at once.
 */
#ifndef TV_SYSTEM_HOST_RUN_SUBMISSION_SERVICES_H
#define TV_SYSTEM_HOST_RUN_SUBMISSION_SERVICES_H

#include <string>

#include "platform/module_entry.h"
#include "system/host/listener/listener.h"
#include "system/host/settings/host_settings.h"

namespace tolvane::host {

/* listener_config - the [Host] settings as the SMTP listener's configuration
 * (file names relative to base made absolute); `tolvane check` judges it too. */
listener::ServerConfig listener_config(const std::string &base, const HostSettings &settings);
/* start_submission_services - before the module starts (so that a port in use
 * stops the run early): the listener and the socket. 0, or the exit status (1)
 * with a line on standard error. */
int start_submission_services(const std::string &base);
/* offer_new_jobs - once the module runs: every new job asks it for a poll
 * (coalesced) through its state entry. */
void offer_new_jobs(TpmiState state);
/* stop_submission_services - no more messages are taken (first in a stop);
 * new jobs no longer ask for polls. */
void stop_submission_services();

} // namespace tolvane::host

#endif
