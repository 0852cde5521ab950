/*
 * received.cpp - the Received header of a submitted message. Every part that a
 * client chose (its EHLO name, its user name) is cut to a bound and stripped
 * of anything but printable ASCII, so no client can add lines to the header.
 *
 * Serves the host's queueing of submitted messages. Return contract in
 * received.h.
 */
#include "system/host/listener/received.h"

#include <arpa/inet.h>

namespace tolvane::host::listener {

namespace {

const std::size_t PART_MAX = 100;

/* header_safe - printable ASCII without parentheses or semicolons (and without
 * spaces unless allowed), at most max characters; anything else becomes '?'. */
std::string header_safe(const std::string &text, std::size_t max = PART_MAX, bool spaces = false)
{
    std::string out;
    for (char c : text) {
        if (out.size() >= max)
            break;
        unsigned char u = (unsigned char)c;
        bool printable = (u > 32 || (spaces && u == 32)) && u < 127;
        out += (printable && c != '(' && c != ')' && c != ';') ? c : '?';
    }
    return out;
}

/* address_literal - "[192.0.2.1]" or "[IPv6:2001:db8::1]". */
std::string address_literal(const std::string &address)
{
    unsigned char bytes[16];
    if (inet_pton(AF_INET6, address.c_str(), bytes) == 1)
        return "[IPv6:" + address + "]";
    /* piece by piece: "[" + a temporary string gives GCC 12 a false -Wrestrict */
    std::string literal = "[";
    literal += header_safe(address);
    literal += ']';
    return literal;
}

} // namespace

std::string received_header(const Origin &origin, const std::string &by_host,
                            const std::vector<std::string> &recipients, const std::string &date)
{
    std::string h = "Received:";
    if (!origin.helo.empty() || !origin.client_address.empty()) {
        h += " from ";
        std::string literal =
            origin.client_address.empty() ? "" : address_literal(origin.client_address);
        if (origin.helo.empty())
            h += literal;
        else
            h += header_safe(origin.helo) + (literal.empty() ? "" : " (" + literal + ")");
        h += "\n\t";
    } else {
        h += " ";
    }
    h += "by " + header_safe(by_host) + " (Tolvane)";
    if (origin.local_uid >= 0)
        h += " (uid " + std::to_string(origin.local_uid) + ")";
    if (!origin.protocol.empty())
        h += " with " + header_safe(origin.protocol, 20);
    if (!origin.id.empty())
        h += " id " + header_safe(origin.id, 40);
    if (!origin.tls.empty())
        h += "\n\t(" + header_safe(origin.tls, PART_MAX, true) + ")";
    if (recipients.size() == 1)
        h += "\n\tfor <" + header_safe(recipients[0], 256) + ">";
    h += "; " + date + "\n";
    return h;
}

} // namespace tolvane::host::listener
