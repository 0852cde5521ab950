/*
 * submit_command.cpp - `tolvane submit [-f SENDER] [-t] [-i] [--] [RCPT...]`:
 * the sendmail-compatible way into the queue. The message comes on standard
 * input (ended by EOF, or a line of one dot without -i); -t takes recipients
 * from To, Cc and Bcc and removes the Bcc fields (one of them that is no
 * address fails alone, with a report); a bare name is completed with the origin
 * domain (MYORIGIN) in the envelope and the address fields; each mailbox is
 * queued once.
 *
 * Serves the command table. Exit status: 0 only once the message and its
 * envelope are durable; 64 bad usage, 65 a bad message or address (a message
 * that cannot be sent among them: long_lines.h), 74 standard input unreadable,
 * 75 the queue cannot be reached or written now (try again later; also when
 * the shared queue's answer to the commit was lost: the message may then be
 * queued, which the message says, and a retry may queue it twice, never lose it).
 */
#include "system/host/cli/submit_command.h"

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "system/host/cli/check_command.h"
#include "system/host/cli/exit_status.h"
#include "system/host/cli/message_input.h"
#include "system/host/local/local_addresses.h"
#include "system/host/queue/long_lines.h"
#include "system/host/queue/message_headers.h"
#include "system/host/queue/queue_message.h"
#include "system/host/services/address.h"
#include "system/host/store/queue_store.h"
#include "system/host/util/text.h"

namespace tolvane::host::cli {

/* fail - one line on standard error, the exit status back. */
static int fail(int status, const std::string &text)
{
    fprintf(stderr, "tolvane submit: %s\n", text.c_str());
    return status;
}

/* SubmitOptions - what the arguments of submit say. */
struct SubmitOptions {
    std::string sender;
    bool have_sender = false;
    bool from_headers = false;
    bool ignore_dots = false;
    std::vector<std::string> given; /* recipients */
};

/* read_options - -f SENDER (or -fSENDER), -t, -i (-oi), "--", recipients. */
static int read_options(const std::vector<std::string> &args, SubmitOptions *o)
{
    bool options_done = false;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &a = args[i];
        if (!options_done && a == "--") {
            options_done = true;
        } else if (!options_done && a.rfind("-f", 0) == 0) {
            if (a.size() > 2)
                o->sender = a.substr(2);
            else if (i + 1 < args.size())
                o->sender = args[++i];
            else
                return fail(EXIT_USAGE, "-f needs a sender address");
            o->have_sender = true;
        } else if (!options_done && a == "-t") {
            o->from_headers = true;
        } else if (!options_done && (a == "-i" || a == "-oi")) {
            o->ignore_dots = true;
        } else if (!options_done && a.size() > 1 && a[0] == '-') {
            return fail(EXIT_USAGE, "unknown option '" + a + "' (see tolvane submit --help)");
        } else {
            o->given.push_back(a);
        }
    }
    return 0;
}

/* envelope_sender - -f (\"\" or <> for the null sender), else the first From:
 * address. 0 or the exit status. */
static int envelope_sender(const SubmitOptions &o, const std::vector<Header> &headers,
                           std::string *sender)
{
    std::string why;
    if (o.have_sender)
        return given_sender(o.sender, sender, &why) == 0 ? 0 : fail(EXIT_DATAERR, why);
    for (const Header &h : headers) {
        if (iequals(h.name, "From")) {
            std::vector<std::string> items = split_addresses(h.value);
            if (!items.empty())
                *sender = bare_address(items[0]);
            break;
        }
    }
    if (sender->empty())
        return fail(EXIT_DATAERR, "no sender: give -f or a From: header");
    if (!is_bare_name(*sender) && !valid_mailbox(*sender, &why))
        return fail(EXIT_DATAERR,
                    "sender '" + *sender + "' of the From: header does not parse: " + why);
    return 0;
}

/* submit_command - queue the message on standard input for the recipients of
 * the arguments and, with -t, of its To, Cc and Bcc headers. */
int submit_command(CommandLine &line)
{
    SubmitOptions o;
    int status = read_options(line.args(), &o);
    if (status == 0)
        status = line.resolve_base(false);
    if (status != 0)
        return status;
    std::string message, error;
    status = read_message(stdin, o.ignore_dots, MESSAGE_MAX, &message, &error);
    if (status != 0)
        return fail(status == 1 ? EXIT_IOERR : EXIT_DATAERR, error);
    std::vector<Header> headers = parse_headers(message, header_end(message));
    std::vector<std::string> recipients;
    for (const std::string &g : o.given) {
        status = add_recipients(g, "recipient", &recipients, &error);
        if (status != 0)
            return fail(status == 1 ? EXIT_IOERR : EXIT_DATAERR, error);
    }
    if (o.from_headers) {
        status = header_recipients(headers, &message, &recipients, &error);
        if (status != 0)
            return fail(status == 1 ? EXIT_IOERR : EXIT_DATAERR, error);
    }
    status = require_an_address(recipients, &error);
    if (status != 0)
        return fail(EXIT_DATAERR, error);
    /* bare names are this machine's: completed in the envelope and the fields */
    std::string origin = mail_origin(g_host_settings);
    for (std::string &r : recipients)
        r = complete_address(r, origin);
    std::vector<std::string> unique = unique_mailboxes(recipients);
    if (unique.empty())
        return fail(EXIT_USAGE, "no recipients: give them as arguments or use -t");
    std::string sender;
    status = envelope_sender(o, headers, &sender);
    if (status != 0)
        return status;
    sender = complete_address(sender, origin);
    message = complete_header_addresses(message, origin);

    std::string refusal = unsendable(message);
    if (!refusal.empty())
        return fail(EXIT_DATAERR, "the message cannot be sent: " + refusal);
    if (!open_queue_store(line.base(), &error))
        return fail(EXIT_TEMPFAIL, error);
    int64_t id = queue_message(sender, unique, message, JOB_KIND_MESSAGE, &error, nullptr, nullptr,
                               "uid=" + std::to_string((long)getuid()));
    close_queue_store();
    if (!id)
        return fail(EXIT_TEMPFAIL, "cannot queue the message: " + error);
    warn_when_run_refuses("tolvane submit", line.base());
    return 0;
}

} // namespace tolvane::host::cli
