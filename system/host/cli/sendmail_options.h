/*
 * sendmail_options.h - the command line that programs give a mail system's
 * sendmail: single-letter options in getopt style (grouped flags such as -ti,
 * values attached or separate, options anywhere before "--"), the modes -bm,
 * -bp, -bi, -q, and the options that are taken and ignored (-o..., -B, -N,
 * -O, -R, -V, -X, -L, -h, -C, -p, -U, -G, -v's friends) so that scripts never
 * break on them.
 *
 * Serves sendmail_command.cpp. parse_sendmail_options gives true, or false
 * with a one-line reason (a value missing, a mode this system does not have).
 */
#ifndef TV_SYSTEM_HOST_CLI_SENDMAIL_OPTIONS_H
#define TV_SYSTEM_HOST_CLI_SENDMAIL_OPTIONS_H

#include <string>
#include <vector>

namespace tolvane::host::cli {

enum class SendmailMode {
    deliver,         /* -bm, the default: queue the message on standard input */
    list_queue,      /* -bp: as mailq */
    run_queue,       /* -q: offer the queue to the delivery module now */
    rebuild_aliases, /* -bi: there is no alias database; nothing to do */
};

struct SendmailRequest {
    SendmailMode mode = SendmailMode::deliver;
    bool from_headers = false; /* -t */
    bool ignore_dots = false;  /* -i, -oi */
    bool have_sender = false;  /* -f or -r given */
    std::string sender;
    std::string full_name; /* -F */
    bool verbose = false;  /* -v */
    std::vector<std::string> recipients;
    std::vector<std::string> ignored; /* the options taken and ignored, as given */
};

/* parse_sendmail_options - args without the program name. */
bool parse_sendmail_options(const std::vector<std::string> &args, SendmailRequest *out,
                            std::string *error);

} // namespace tolvane::host::cli

#endif
