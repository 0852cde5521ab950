/*
 * net.cpp - parsing and comparing the listener's addresses: endpoints to
 * listen on, trusted networks in prefix notation, and the client's address.
 *
 * Serves server.cpp, session.cpp and the host's settings. Return contract: the
 * parsers give true, or false with *why naming the fault.
 */
#include "system/host/listener/net.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace tolvane::host::listener {

namespace {

/* split_items - the items of a list separated by commas or white space. */
std::vector<std::string> split_items(const std::string &text)
{
    std::vector<std::string> items;
    std::string item;
    for (char c : text) {
        if (c == ',' || c == ' ' || c == '\t') {
            // Skipping empty items lets separators run together, so "a, b" gives two items and a
            // leading or trailing comma adds nothing.
            if (!item.empty())
                items.push_back(item);
            item.clear();
        } else {
            item += c;
        }
    }
    if (!item.empty())
        items.push_back(item);
    return items;
}

/* parse_number - a decimal number from 0 to max, digits only. */
bool parse_number(const std::string &text, long max, long *value)
{
    // The length limit keeps v at 999999 or below, so the multiplication cannot overflow before
    // the comparison with max. Leading zeros count towards the six characters.
    if (text.empty() || text.size() > 6)
        return false;
    long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    if (v > max)
        return false;
    *value = v;
    return true;
}

} // namespace

bool IpAddress::from_text(const std::string &text, IpAddress *out)
{
    IpAddress a;
    // IPv4 is tried first, then IPv6. The result is built in a local copy, so *out keeps its old
    // value when neither form matches.
    if (inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) {
        a.family = AF_INET;
    } else if (inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) {
        a.family = AF_INET6;
    } else {
        return false;
    }
    *out = a;
    return true;
}

// An address of another family comes back with family 0, which text() shows as "unknown" and
// loopback() denies.
IpAddress IpAddress::from_socket(const sockaddr_storage &address)
{
    IpAddress a;
    if (address.ss_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(&address);
        a.family = AF_INET;
        memcpy(a.bytes.data(), &v4->sin_addr, 4);
    } else if (address.ss_family == AF_INET6) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&address);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            a.family = AF_INET;
            memcpy(a.bytes.data(), v6->sin6_addr.s6_addr + 12, 4);
        } else {
            a.family = AF_INET6;
            memcpy(a.bytes.data(), &v6->sin6_addr, 16);
        }
    }
    return a;
}

std::string IpAddress::text() const
{
    char out[INET6_ADDRSTRLEN] = "";
    if (family == 0 || !inet_ntop(family, bytes.data(), out, sizeof out))
        return "unknown";
    return out;
}

bool IpAddress::loopback() const
{
    static const unsigned char v6_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (family == AF_INET)
        return bytes[0] == 127;
    return family == AF_INET6 && memcmp(bytes.data(), v6_loopback, 16) == 0;
}

bool Endpoint::parse(const std::string &text, Endpoint *out, std::string *why)
{
    std::string host, port;
    if (!text.empty() && text[0] == '[') {
        std::size_t close = text.find(']');
        // The bracket must be followed directly by a colon. For "[::1]:587" close is 4, so the
        // host is the three characters from 1 and the port starts at 6. The size test comes first
        // so that text[close + 1] is a real character.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            *why = "'" + text + "' is not [IPV6]:PORT";
            return false;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        std::size_t colon = text.rfind(':');
        // The first and the last colon must be the same one. A bare "::1:25" is refused because
        // nothing shows where the address ends and the port begins.
        if (colon == std::string::npos || text.find(':') != colon) {
            *why = "'" + text + "' is not ADDRESS:PORT (IPv6 addresses go in brackets)";
            return false;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    Endpoint e;
    long number = 0;
    if (!IpAddress::from_text(host, &e.address)) {
        *why = "'" + host + "' is not an IP address";
        return false;
    }
    if (!parse_number(port, 65535, &number)) {
        *why = "'" + port + "' is not a port number";
        return false;
    }
    // The cast loses nothing, since parse_number has already held the number to 65535.
    e.port = (uint16_t)number;
    *out = e;
    return true;
}

std::string Endpoint::text() const
{
    std::string host = address.text();
    // The brackets make the result readable by parse again: port 587 on ::1 prints as "[::1]:587".
    if (address.family == AF_INET6)
        host = "[" + host + "]";
    return host + ":" + std::to_string(port);
}

bool Network::parse(const std::string &text, Network *out, std::string *why)
{
    std::size_t slash = text.find('/');
    Network n;
    // Without a slash, find gives npos and substr takes the whole text as the address.
    if (!IpAddress::from_text(text.substr(0, slash), &n.address)) {
        *why = "'" + text + "' is not a network (ADDRESS/PREFIX)";
        return false;
    }
    long max = n.address.family == AF_INET ? 32 : 128;
    // Starting from the full length makes a single address a network of one: 32 bits for IPv4, 128
    // for IPv6. Host bits in the address are kept as written, because contains() masks both sides.
    long prefix = max;
    if (slash != std::string::npos && !parse_number(text.substr(slash + 1), max, &prefix)) {
        *why = "'" + text + "' has a bad prefix length";
        return false;
    }
    n.prefix = (int)prefix;
    *out = n;
    return true;
}

bool Network::contains(const IpAddress &other) const
{
    if (other.family != address.family)
        return false;
    int whole = prefix / 8, bits = prefix % 8;
    if (memcmp(other.bytes.data(), address.bytes.data(), (std::size_t)whole) != 0)
        return false;
    // This return must precede the byte lookup below: with a /128 prefix whole is 16, one past the
    // end of the array.
    if (bits == 0)
        return true;
    unsigned char mask = (unsigned char)(0xff << (8 - bits));
    return (other.bytes[(std::size_t)whole] & mask) == (address.bytes[(std::size_t)whole] & mask);
}

// An empty text gives true and an empty list. *out is replaced, not extended, and only once every
// item has parsed; on failure *why comes from the item's own parser.
bool parse_endpoints(const std::string &text, std::vector<Endpoint> *out, std::string *why)
{
    std::vector<Endpoint> list;
    for (const std::string &item : split_items(text)) {
        Endpoint e;
        if (!Endpoint::parse(item, &e, why))
            return false;
        list.push_back(e);
    }
    *out = list;
    return true;
}

bool parse_networks(const std::string &text, std::vector<Network> *out, std::string *why)
{
    std::vector<Network> list;
    for (const std::string &item : split_items(text)) {
        Network n;
        if (!Network::parse(item, &n, why))
            return false;
        list.push_back(n);
    }
    *out = list;
    return true;
}

} // namespace tolvane::host::listener
