/*
 * check_command.cpp - `tolvane check`: the configuration of a base directory
 * judged before a run (or after an edit) by system/host/check, with the host's
 * own readers of durations, log names and submission keys, and the SMTP
 * listener's own judgement of its addresses and files; the same judgement as a warning of
 * the commands that queue while no host runs; and `tolvane version`.
 *
 * Serves the command table. Exit status of check: 0 when clean, 78 when a
 * problem was found (one line each on standard output, "FILE:LINE: text"),
 * 64 bad usage, 66 no base directory. --dns adds the records receivers look
 * up (dns_check.h): 78 also when one is missing or disagrees, 75 when only
 * look-ups failed.
 */
#include "system/host/cli/check_command.h"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <vector>

#include "system/host/check/config_check.h"
#include "system/host/cli/dns_check.h"
#include "system/host/cli/exit_status.h"
#include "system/host/cli/relay_names.h"
#include "system/host/listener/listener.h"
#include "system/host/queue/dkim.h"
#include "system/host/run/submission_services.h"
#include "system/host/services/host_services.h"
#include "system/host/settings/host_settings.h"
#include "system/host/settings/submission_settings.h"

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

/* the host's own readers of [Host] values, log file names, submission keys
 * and [DKIM] lines */
static const HostValueReaders HOST_READERS = {
    parse_duration,    parse_schedule, host_make_log_path, check_host_setting,
    dkim_line_problem, nullptr,        host_setting_rows()};
/* ... and for `tolvane check` itself also the relays' names, which cost a
 * lookup each (never on the way of a submission) */
static const HostValueReaders CHECK_READERS = {
    parse_duration,    parse_schedule,     host_make_log_path, check_host_setting,
    dkim_line_problem, relay_name_problem, host_setting_rows()};
/* check_listener - what the SMTP listener of the [Host] settings would refuse
 * at the start of a run (addresses, TLS files, the users file), once the
 * settings themselves read cleanly. */
static void check_listener(const std::string &base, std::vector<CheckFinding> *findings)
{
    HostSettings settings;
    std::string error;
    if (!host_read_settings(base, &settings, &error) || settings.submission.listen.empty())
        return;
    for (const std::string &problem : listener::check_config(listener_config(base, settings)))
        findings->push_back({"TOLVANE.INI", 0, "[Host] the SMTP listener: " + problem, true});
}

int check_command(CommandLine &line)
{
    ArgumentReader args(line.args());
    bool dns = false;
    while (!args.done())
        if (args.flag("--dns"))
            dns = true;
        else
            return unknown_option(args.peek(), "check");
    /* the [Host] section is judged below, whole, rather than stopping at its
     * first bad line */
    int status = line.resolve_base_unread();
    if (status != 0)
        return status;
    host_settings_defaults(&g_host_settings, line.base());
    std::vector<CheckFinding> findings;
    check_settings_file(line.base(), CHECK_READERS, &findings);
    check_listener(line.base(), &findings);
    check_access_list(line.base(), &findings);
    for (const CheckFinding &f : findings)
        printf("%s\n", check_finding_text(f).c_str());
    struct stat st;
    bool no_list = stat((line.base() + "/TOLVANEE.ACL").c_str(), &st) != 0 && errno == ENOENT;
    if (no_list)
        printf("%s: TOLVANEE.ACL is absent: the access list is empty (every site gets the "
               "default policy; mail exchangers on 127.0.0.0/8 are refused)\n",
               line.base().c_str());
    if (findings.empty())
        printf("%s: %s\n", line.base().c_str(),
               no_list ? "TOLVANE.INI is clean" : "TOLVANE.INI and TOLVANEE.ACL are clean");
    else
        printf("%s: %zu problem%s\n", line.base().c_str(), findings.size(),
               findings.size() == 1 ? "" : "s");
    int dns_status = dns ? dns_check(line.base()) : EXIT_DONE;
    return findings.empty() ? dns_status : EXIT_CONFIG;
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
