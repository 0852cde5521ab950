/*
 * log_command.cpp - `tolvane log summary [FILE...]`: recipients delivered,
 * deferred and bounced per domain per day, read from the mail log's lines in
 * the host's log (HOST_LOG of the base directory) or in the files named (a
 * syslog file such as /var/log/mail.log, rotated host logs; "-" standard input).
 *
 * Serves the command table. Exit status 0, 64 bad usage, 66 a file that
 * cannot be read.
 */
#include "system/host/cli/log_command.h"
#include "system/host/cli/exit_status.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "system/host/services/host_services.h"
#include "system/host/services/mail_log_summary.h"
#include "system/host/settings/host_settings.h"

namespace tolvane::host::cli {

int log_command(CommandLine &line)
{
    ArgumentReader args(line.args());
    if (args.done() || args.peek() != "summary")
        return usage_error("log needs 'summary'");
    args.take();
    std::vector<std::string> files;
    while (!args.done()) {
        if (args.options_end()) {
            while (!args.done())
                files.push_back(args.take());
            break;
        }
        if (ArgumentReader::looks_like_option(args.peek()))
            return unknown_option(args.peek(), "log");
        files.push_back(args.take());
    }
    if (files.empty()) {
        int status = line.resolve_base(false);
        if (status != 0)
            return status;
        char path[TV_PATH_MAX];
        if (!host_make_log_path(path, g_host_settings.host_log.c_str())) {
            fprintf(stderr, "tolvane log: HOST_LOG names no file\n");
            return EXIT_NOINPUT;
        }
        files.push_back(path);
    }
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    MailSummary summary;
    for (const std::string &f : files) {
        if (f == "-") {
            add_to_summary(std::cin, tm.tm_year + 1900, &summary);
            continue;
        }
        std::ifstream in(f);
        if (!in) {
            fprintf(stderr, "tolvane log: cannot read %s\n", f.c_str());
            return EXIT_NOINPUT;
        }
        add_to_summary(in, tm.tm_year + 1900, &summary);
    }
    fputs(summary_text(summary).c_str(), stdout);
    return 0;
}

} // namespace tolvane::host::cli
