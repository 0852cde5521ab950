/*
 * reload.h - `tolvane reload` and SIGHUP in a running host: TOLVANE.INI and
 * TOLVANEE.ACL read again, what may change while the host runs put in force,
 * and what needs a restart named.
 *
 * Serves the main loop (SIGHUP), the control requests ("reload") and
 * run_host (reload_remember at the start).
 */
#ifndef TV_SYSTEM_HOST_RUN_RELOAD_H
#define TV_SYSTEM_HOST_RUN_RELOAD_H

#include <string>
#include <vector>

namespace tolvane::host {

/* What a reload did: ok false with error when the file was refused (nothing
 * changed then); each line of applied and restart names a setting. */
struct ReloadReport {
    bool ok = true;
    std::string error;
    std::vector<std::string> applied; /* "[Host] DEST_CONCURRENCY: 5" */
    std::vector<std::string> restart; /* "[Host] LISTEN: needs a restart" */
};

/* reload_remember - the files as the starting host reads them, what a reload
 * compares with. */
void reload_remember(const std::string &base);
/* reload_settings - read the files again and put in force what changed and
 * may change while the host runs; every line of the report also goes to the
 * host's log. */
ReloadReport reload_settings();

} // namespace tolvane::host

#endif
