/*
 * message_input.cpp - the message and envelope of the submit and sendmail
 * commands (see message_input.h).
 *
 * Serves submit_command.cpp and sendmail_command.cpp.
 */
#include "system/host/cli/message_input.h"

#include "system/host/local/local_addresses.h"
#include "system/host/services/address.h"
#include "system/host/util/text.h"

namespace tolvane::host::cli {

// Bytes are gathered into a line and join the message only once that line is complete, so the end
// mark can be recognised before any of it is added. Text is appended to *message, which is not
// cleared first.
int read_message(FILE *in, bool ignore_dots, size_t max, std::string *message, std::string *error)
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
        if (message->size() > max) {
            *error = max == 64u * 1024 * 1024
                         ? "message larger than 64 MiB"
                         : "message larger than " + std::to_string(max) + " bytes";
            return 2;
        }
    }
    // Input may end without a newline: "abc" is still added, while a lone "." counts as the end
    // mark unless ignore_dots is set. After a dot line ended the loop, line is empty and nothing
    // is added.
    if (!line.empty() && !(!ignore_dots && line == "."))
        *message += line;
    // getc gives EOF for a read error as well as for the end of input; only ferror tells a cut-off
    // message from a whole one.
    if (ferror(in)) {
        *error = "cannot read the message from standard input";
        return 1;
    }
    return 0;
}

// Stops at the first refused item; mailboxes added before it stay in *recipients.
int add_recipients(const std::string &list, const std::string &what,
                   std::vector<std::string> *recipients, std::string *error, bool keep_bad)
{
    std::string why;
    for (const std::string &item : split_addresses(list)) {
        std::string bare = bare_address(item);
        if (is_bare_name(bare) || valid_mailbox(bare, &why)) {
            recipients->push_back(bare);
        } else if (keep_bad && !trim(item).empty()) {
            /* queued as written: it fails alone, with a report to the sender */
            std::string kept = bare.empty() ? trim(item) : bare;
            // Control characters become spaces, so a folded header value cannot carry line breaks
            // into the recipient.
            for (char &c : kept)
                if ((unsigned char)c < 32 || c == 127)
                    c = ' ';
            recipients->push_back(kept.substr(0, 320));
        } else {
            *error = what + " '" + item + "' does not parse: " + why;
            return 2;
        }
    }
    return 0;
}

// The offsets in headers refer to the message as passed in, so it stays unchanged until the loop
// is done. The headers must come in message order. With 100 bytes and a Bcc field at 40 to 70,
// kept gets bytes 0 to 39, then 70 to 99.
int header_recipients(const std::vector<Header> &headers, std::string *message,
                      std::vector<std::string> *recipients, std::string *error)
{
    std::string kept;
    size_t copied = 0;
    for (const Header &h : headers) {
        bool bcc = iequals(h.name, "Bcc");
        if (bcc || iequals(h.name, "To") || iequals(h.name, "Cc")) {
            int status = add_recipients(h.value, h.name + " address", recipients, error, true);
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

int require_an_address(const std::vector<std::string> &recipients, std::string *error)
{
    std::string why;
    for (const std::string &r : recipients)
        if (is_bare_name(r) || valid_mailbox(r, &why))
            return 0;
    // An empty list passes here, so a 0 does not prove that there is a recipient.
    if (recipients.empty())
        return 0;
    // The loop left why at the last recipient's reason; asking again matches it to the first one,
    // which the error quotes.
    valid_mailbox(recipients[0], &why);
    *error = "no recipient is a mail address: '" + recipients[0] + "' does not parse: " + why;
    return 2;
}

std::vector<std::string> unique_mailboxes(const std::vector<std::string> &recipients)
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

// *sender is set only on success.
int given_sender(const std::string &given, std::string *sender, std::string *error)
{
    std::string t = trim(given);
    if (t.empty() || t == "<>") {
        *sender = "<>";
        return 0;
    }
    std::string bare = bare_address(t), why;
    if (!is_bare_name(bare) && !valid_mailbox(bare, &why)) {
        *error = "sender '" + t + "' does not parse: " + why;
        return 2;
    }
    *sender = bare;
    return 0;
}

} // namespace tolvane::host::cli
