/*
 * live.h - the console's live status page and its API: the page (/), its
 * script (/console.js), what it shows (/api/view), a person's actions on the
 * module's windows (/api/act), the configuration sheet (/api/configure, also
 * taken over from another session), the page's heartbeat (/api/heartbeat, from
 * the worker /heartbeat.js, which a hidden tab does not slow down), the plots
 * of the last hour (/api/plots) and the help pages (/help/TOPIC).
 */
#ifndef TV_SYSTEM_HOST_CONSOLE_LIVE_H
#define TV_SYSTEM_HOST_CONSOLE_LIVE_H

#include <string>

#include "platform/module_entry.h"

namespace tolvane::host {

/* The module's entry point that shows its configuration (_tpmi_config). */
using ConfigureEntry = TpmiConfig;

/* live_routes - add the routes above; configure may be 0 (no Configure). */
void live_routes(ConfigureEntry configure);
/* help_page - the help page of a topic, "" when there is none. */
std::string help_page(const std::string &topic);

extern const char *const kLiveScript;
extern const char *const kHeartbeatScript;

} // namespace tolvane::host

#endif
