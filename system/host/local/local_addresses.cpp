/*
 * local_addresses.cpp - the local domains, the completion of bare names and
 * postmaster (see local_addresses.h).
 *
 * A field is rewritten only when one of its addresses is a bare name: its
 * items are then written again, joined by ", ", each with the bare name
 * completed in place (in its angle brackets, or where the name stands);
 * a field with a group (a colon in its value) is left as it is.
 *
 * Serves the submit and sendmail commands, the submission of messages and the
 * local delivery.
 */
#include "system/host/local/local_addresses.h"

#include "system/host/queue/message_headers.h"
#include "system/host/services/address.h"
#include "system/host/util/text.h"

namespace tolvane::host {

namespace {

/* without_final_dot - "example.org." as "example.org". */
std::string without_final_dot(const std::string &domain)
{
    return !domain.empty() && domain.back() == '.' ? domain.substr(0, domain.size() - 1) : domain;
}

/* completed_item - one item of an address list with its bare name completed;
 * the item itself when it has none. */
std::string completed_item(const std::string &item, const std::string &origin, bool *changed)
{
    std::string bare = bare_address(item);
    if (!is_bare_name(bare))
        return item;
    std::string full = bare + "@" + origin;
    std::string angle = "<" + bare + ">";
    size_t at = item.find(angle);
    if (at != std::string::npos) {
        *changed = true;
        return item.substr(0, at) + "<" + full + ">" + item.substr(at + angle.size());
    }
    at = item.find(bare);
    if (at == std::string::npos)
        return item;
    *changed = true;
    return item.substr(0, at) + full + item.substr(at + bare.size());
}

/* is_address_field - a field whose value is a list of addresses. */
bool is_address_field(const std::string &name)
{
    for (const char *n : {"From", "Sender", "Reply-To", "To", "Cc", "Bcc"})
        if (iequals(name, n))
            return true;
    return false;
}

} // namespace

bool LocalNames::is_local(const std::string &domain) const
{
    std::string d = without_final_dot(domain);
    if (d.empty())
        return false;
    for (const std::string &name : domains)
        if (iequals(name, d))
            return true;
    return false;
}

LocalNames local_names(const HostSettings &settings)
{
    LocalNames names;
    names.origin = mail_origin(settings);
    names.domains = {"localhost", mail_host_name(settings), names.origin};
    for (const std::string &d : settings.local_mail.mydestination)
        names.domains.push_back(without_final_dot(d));
    return names;
}

bool is_bare_name(const std::string &address)
{
    return !address.empty() && address.size() <= 64 && address.find('@') == std::string::npos &&
           address.find_first_of(" \t\r\n<>()[]:;,\"\\") == std::string::npos;
}

std::string complete_address(const std::string &address, const std::string &origin)
{
    return is_bare_name(address) ? address + "@" + origin : address;
}

std::string address_domain(const std::string &address)
{
    size_t at = address.rfind('@');
    return at == std::string::npos ? "" : address.substr(at + 1);
}

std::string address_local_part(const std::string &address)
{
    size_t at = address.rfind('@');
    return at == std::string::npos ? address : address.substr(0, at);
}

bool is_postmaster(const std::string &address, const LocalNames &names)
{
    if (!iequals(address_local_part(address), "postmaster"))
        return false;
    return address.find('@') == std::string::npos || names.is_local(address_domain(address));
}

std::string complete_header_addresses(const std::string &message, const std::string &origin)
{
    size_t end = header_end(message);
    std::vector<Header> headers = parse_headers(message, end);
    size_t first_end = message.find('\n');
    const char *line_end =
        first_end != std::string::npos && first_end > 0 && message[first_end - 1] == '\r' ? "\r\n"
                                                                                          : "\n";
    std::string out;
    size_t copied = 0;
    for (const Header &h : headers) {
        if (!is_address_field(h.name) || h.value.find(':') != std::string::npos)
            continue;
        bool changed = false;
        std::string value;
        for (const std::string &item : split_addresses(h.value)) {
            if (!value.empty())
                value += ", ";
            value += trim(completed_item(item, origin, &changed));
        }
        if (!changed)
            continue;
        out += message.substr(copied, h.begin - copied);
        out += h.name + ": " + value + line_end;
        copied = h.end;
    }
    if (copied == 0)
        return message;
    out += message.substr(copied);
    return out;
}

} // namespace tolvane::host
