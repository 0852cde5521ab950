/*
 * sendmail_options.cpp - reading a sendmail command line (see
 * sendmail_options.h). The options that take a value are listed once, in
 * VALUE_OPTIONS; a letter not known here is a flag that is taken and ignored.
 *
 * Serves sendmail_command.cpp. Return contract in sendmail_options.h.
 */
#include "system/host/cli/sendmail_options.h"

#include <cstring>

namespace tolvane::host::cli {

namespace {

/* The letters whose option takes a value (attached, or the next argument). */
const char VALUE_OPTIONS[] = "BCFLNORVXbefhopr";
/* The letters whose option may carry a value attached, never a separate one. */
const char ATTACHED_OPTIONS[] = "Adq";

/* option_text - "-" and the letters of an option as given (for the list of
 * options ignored). */
std::string option_text(const std::string &letters)
{
    std::string text(1, '-');
    text.append(letters);
    return text;
}

/* take_mode - the value of -b. */
bool take_mode(const std::string &value, SendmailRequest *out, std::string *error)
{
    if (value == "m") {
        out->mode = SendmailMode::deliver;
    } else if (value == "p") {
        out->mode = SendmailMode::list_queue;
    } else if (value == "i") {
        out->mode = SendmailMode::rebuild_aliases;
    } else if (value == "s") {
        *error = "-bs (SMTP on standard input) is not supported; speak SMTP to the "
                 "listener of the running host ([Host] LISTEN) instead";
        return false;
    } else if (value == "d" || value == "D") {
        *error = "-b" + value + " (a daemon) is not supported; the daemon is `tolvane run`";
        return false;
    } else {
        *error = "-b" + value + " is not a mode this system has (it knows -bm, -bp and -bi)";
        return false;
    }
    return true;
}

/* take_value - an option letter with its value. */
bool take_value(char letter, const std::string &value, SendmailRequest *out, std::string *error)
{
    switch (letter) {
    case 'f':
    case 'r':
        out->sender = value;
        out->have_sender = true;
        return true;
    case 'F':
        out->full_name = value;
        return true;
    case 'b':
        return take_mode(value, out, error);
    case 'o':
        if (value == "i")
            out->ignore_dots = true;
        else
            out->ignored.push_back(option_text("o" + value));
        return true;
    default:
        out->ignored.push_back(option_text(std::string(1, letter) + value));
        return true;
    }
}

} // namespace

bool parse_sendmail_options(const std::vector<std::string> &args, SendmailRequest *out,
                            std::string *error)
{
    SendmailRequest r;
    bool options_done = false;
    for (std::size_t i = 0; i < args.size(); i++) {
        const std::string &a = args[i];
        if (options_done || a.size() < 2 || a[0] != '-') {
            if (a != "-")
                r.recipients.push_back(a);
            continue;
        }
        if (a == "--") {
            options_done = true;
            continue;
        }
        for (std::size_t j = 1; j < a.size(); j++) {
            char c = a[j];
            if (strchr(VALUE_OPTIONS, c)) {
                std::string value = a.substr(j + 1);
                if (value.empty()) {
                    if (i + 1 >= args.size()) {
                        *error = std::string("option -") + c + " needs a value";
                        return false;
                    }
                    value = args[++i];
                }
                if (!take_value(c, value, &r, error))
                    return false;
                break;
            }
            if (strchr(ATTACHED_OPTIONS, c)) {
                if (c == 'q')
                    r.mode = SendmailMode::run_queue;
                else
                    r.ignored.push_back(option_text(a.substr(j)));
                break;
            }
            if (c == 't')
                r.from_headers = true;
            else if (c == 'i')
                r.ignore_dots = true;
            else if (c == 'v')
                r.verbose = true;
            else
                r.ignored.push_back(option_text(std::string(1, c)));
        }
    }
    *out = r;
    return true;
}

} // namespace tolvane::host::cli
