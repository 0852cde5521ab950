/*
 * submit_command.cpp - `tolvane submit [-f SENDER] [-t] [-i] [--] [RCPT...]`:
 * the sendmail-compatible way into the queue. The message comes on standard
 * input (ended by EOF, or a line of one dot without -i); -t takes recipients
 * from To, Cc and Bcc and removes the Bcc fields; each mailbox is queued once.
 *
 * Serves the command table. Exit status: 0 only once the message and its
 * envelope are durable, 2 bad input, 1 the queue failed.
 */
#include "system/host/cli/submit_command.h"

#include <cstdio>
#include <string>
#include <vector>

#include "system/host/queue/queue_message.h"
#include "system/host/services/address.h"
#include "system/host/store/queue_store.h"
#include "system/host/util/text.h"

namespace tolvane::host::cli {

/* header_end - the index just after the empty line that ends the headers
 * (the size when there is none). */
static size_t header_end(const std::string &m)
{
    size_t pos = 0;
    while (pos < m.size()) {
        size_t end = m.find('\n', pos);
        size_t line_end = end == std::string::npos ? m.size() : end;
        size_t len = line_end - pos;
        if (len == 0 || (len == 1 && m[pos] == '\r'))
            return end == std::string::npos ? m.size() : end + 1;
        if (end == std::string::npos)
            return m.size();
        pos = end + 1;
    }
    return m.size();
}

struct Header {
    std::string name;          /* as written */
    std::string value;         /* folds joined, without line ends */
    size_t begin = 0, end = 0; /* bytes of the message it covers */
};

/* parse_headers - the header fields of the block ending at limit. */
static std::vector<Header> parse_headers(const std::string &m, size_t limit)
{
    std::vector<Header> out;
    size_t pos = 0;
    while (pos < limit) {
        size_t end = m.find('\n', pos);
        size_t next = end == std::string::npos || end + 1 > limit ? limit : end + 1;
        std::string line = m.substr(pos, next - pos);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        if (line.empty())
            break;
        if ((line[0] == ' ' || line[0] == '\t') && !out.empty()) {
            /* appended piece by piece: "text" + a temporary string gives GCC 12 a
             * false -Wrestrict in Release builds */
            out.back().value += ' ';
            out.back().value += trim(line);
            out.back().end = next;
        } else {
            Header h;
            size_t colon = line.find(':');
            h.name = trim(colon == std::string::npos ? line : line.substr(0, colon));
            h.value = colon == std::string::npos ? "" : trim(line.substr(colon + 1));
            h.begin = pos;
            h.end = next;
            out.push_back(h);
        }
        pos = next;
    }
    return out;
}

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
                return fail(2, "-f needs a sender address");
            o->have_sender = true;
        } else if (!options_done && a == "-t") {
            o->from_headers = true;
        } else if (!options_done && (a == "-i" || a == "-oi")) {
            o->ignore_dots = true;
        } else if (!options_done && a.size() > 1 && a[0] == '-') {
            return fail(2, "unknown option '" + a + "' (see tolvane submit --help)");
        } else {
            o->given.push_back(a);
        }
    }
    return 0;
}

/* read_message - the message on in, up to EOF (or a line of one dot without
 * ignore_dots); 0 or the exit status. */
static int read_message(FILE *in, bool ignore_dots, std::string *message)
{
    std::string line;
    int c;
    while ((c = getc(in)) != EOF) {
        line += (char)c;
        if (c != '\n')
            continue;
        if (!ignore_dots && (line == ".\n" || line == ".\r\n")) {
            line.clear();
            break;
        }
        *message += line;
        line.clear();
        if (message->size() > MESSAGE_MAX)
            return fail(2, "message larger than 64 MiB");
    }
    if (!line.empty() && !(!ignore_dots && line == "."))
        *message += line;
    if (ferror(in))
        return fail(1, "cannot read the message from standard input");
    return 0;
}

/* add_recipients - the bare mailboxes of an address list; 0 or the exit status. */
static int add_recipients(const std::string &list, const std::string &what,
                          std::vector<std::string> *recipients)
{
    std::string why;
    for (const std::string &item : split_addresses(list)) {
        std::string bare = bare_address(item);
        if (!valid_mailbox(bare, &why))
            return fail(2, what + " '" + item + "' does not parse: " + why);
        recipients->push_back(bare);
    }
    return 0;
}

/* header_recipients - -t: To, Cc and Bcc addresses; the Bcc fields leave the
 * message. 0 or the exit status. */
static int header_recipients(const std::vector<Header> &headers, std::string *message,
                             std::vector<std::string> *recipients)
{
    std::string kept;
    size_t copied = 0;
    for (const Header &h : headers) {
        bool bcc = iequals(h.name, "Bcc");
        if (bcc || iequals(h.name, "To") || iequals(h.name, "Cc")) {
            int status = add_recipients(h.value, h.name + " address", recipients);
            if (status != 0)
                return status;
        }
        if (bcc) {
            kept += message->substr(copied, h.begin - copied);
            copied = h.end;
        }
    }
    if (copied > 0) {
        kept += message->substr(copied);
        *message = kept;
    }
    return 0;
}

/* unique_mailboxes - the same mailbox once (case ignored), in their order. */
static std::vector<std::string> unique_mailboxes(const std::vector<std::string> &recipients)
{
    std::vector<std::string> unique;
    for (const std::string &r : recipients) {
        bool seen = false;
        for (const std::string &u : unique)
            seen = seen || iequals(u, r);
        if (!seen)
            unique.push_back(r);
    }
    return unique;
}

/* envelope_sender - -f (\"\" or <> for the null sender), else the first From:
 * address. 0 or the exit status. */
static int envelope_sender(const SubmitOptions &o, const std::vector<Header> &headers,
                           std::string *sender)
{
    std::string why;
    if (o.have_sender) {
        std::string t = trim(o.sender);
        if (t.empty() || t == "<>") {
            *sender = "<>";
            return 0;
        }
        std::string bare = bare_address(t);
        if (!valid_mailbox(bare, &why))
            return fail(2, "sender '" + t + "' does not parse: " + why);
        *sender = bare;
        return 0;
    }
    for (const Header &h : headers) {
        if (iequals(h.name, "From")) {
            std::vector<std::string> items = split_addresses(h.value);
            if (!items.empty())
                *sender = bare_address(items[0]);
            break;
        }
    }
    if (sender->empty())
        return fail(2, "no sender: give -f or a From: header");
    if (!valid_mailbox(*sender, &why))
        return fail(2, "sender '" + *sender + "' of the From: header does not parse: " + why);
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
    std::string message;
    status = read_message(stdin, o.ignore_dots, &message);
    if (status != 0)
        return status;
    std::vector<Header> headers = parse_headers(message, header_end(message));
    std::vector<std::string> recipients;
    for (const std::string &g : o.given) {
        status = add_recipients(g, "recipient", &recipients);
        if (status != 0)
            return status;
    }
    if (o.from_headers) {
        status = header_recipients(headers, &message, &recipients);
        if (status != 0)
            return status;
    }
    std::vector<std::string> unique = unique_mailboxes(recipients);
    if (unique.empty())
        return fail(2, "no recipients: give them as arguments or use -t");
    std::string sender;
    status = envelope_sender(o, headers, &sender);
    if (status != 0)
        return status;

    std::string error;
    if (!open_queue_store(line.base(), &error))
        return fail(1, error);
    int64_t id = queue_message(sender, unique, message, JOB_KIND_MESSAGE, &error);
    close_queue_store();
    if (!id)
        return fail(1, "the message was not queued: " + error);
    return 0;
}

} // namespace tolvane::host::cli
