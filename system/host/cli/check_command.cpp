/*
 * check_command.cpp - `tolvane check`: the configuration of a base directory
 * judged before a run (or after an edit) by system/host/check, with the host's
 * own readers of durations and log names; the same judgement as a warning of
 * the commands that queue while no host runs; and `tolvane version`.
 *
 * Serves the command table. Exit status of check: 0 when clean, 1 when a
 * problem was found (one line each on standard output, "FILE:LINE: text"),
 * 2 bad usage or no base directory.
 */
#include "system/host/cli/check_command.h"

#include "system/host/queue/dkim.h"

#include <cstdio>
#include <vector>

#include "system/host/check/config_check.h"
#include "system/host/services/host_services.h"
#include "system/host/settings/host_settings.h"

#ifndef TOLVANE_VERSION
#define TOLVANE_VERSION "unknown"
#endif

namespace tolvane::host::cli {

/* dkim_line_problem - why a [DKIM] line cannot sign, "" when it can. */
static std::string dkim_line_problem(const std::string &base, const std::string &domain,
                                     const std::string &value)
{
    DkimKeySetting key;
    std::string why;
    if (!dkim_parse_setting(domain, value, &key, &why))
        return why;
    return dkim_key_problem(base, key);
}

/* the host's own readers of [Host] values, log file names and [DKIM] lines */
static const HostValueReaders HOST_READERS = {parse_duration, parse_schedule, host_make_log_path,
                                              nullptr, dkim_line_problem};

int check_command(CommandLine &line)
{
    if (!line.args().empty())
        return unknown_option(line.args()[0], "check");
    /* the [Host] section is judged below, whole, rather than stopping at its
     * first bad line */
    int status = line.resolve_base_unread();
    if (status != 0)
        return status;
    host_settings_defaults(&g_host_settings, line.base());
    std::vector<CheckFinding> findings;
    check_settings_file(line.base(), HOST_READERS, &findings);
    check_access_list(line.base(), &findings);
    for (const CheckFinding &f : findings)
        printf("%s\n", check_finding_text(f).c_str());
    if (findings.empty()) {
        printf("%s: TOLVANE.INI and TOLVANEE.ACL are clean\n", line.base().c_str());
        return 0;
    }
    printf("%s: %zu problem%s\n", line.base().c_str(), findings.size(),
           findings.size() == 1 ? "" : "s");
    return 1;
}

void warn_when_run_refuses(const char *name, const std::string &base)
{
    std::vector<CheckFinding> findings;
    check_settings_file(base, HOST_READERS, &findings);
    for (const CheckFinding &f : findings)
        if (f.stops_run)
            fprintf(stderr,
                    "%s: warning: %s; the message is queued, but `tolvane run` does not start "
                    "until TOLVANE.INI is mended (tolvane check)\n",
                    name, check_finding_text(f).c_str());
}

int version_command(CommandLine &line)
{
    if (!line.args().empty())
        return unknown_option(line.args()[0], "version");
    printf("tolvane %s\n", TOLVANE_VERSION);
    return 0;
}

} // namespace tolvane::host::cli
