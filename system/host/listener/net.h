/*
 * net.h - the addresses of the submission listener: where it listens
 * ("127.0.0.1:25", "[::1]:587"), the networks it trusts to relay
 * ("192.0.2.0/24", "2001:db8::/32") and the client addresses it compares with
 * them.
 *
 * Serves server.cpp, session.cpp and the host's settings. The parsers give
 * false with a reason; nothing here throws.
 */
#ifndef TV_SYSTEM_HOST_LISTENER_NET_H
#define TV_SYSTEM_HOST_LISTENER_NET_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/socket.h>

namespace tolvane::host::listener {

/* An IPv4 or IPv6 address as bytes (IPv4 in the first four). */
struct IpAddress {
    int family = 0; /* AF_INET or AF_INET6; 0 none */
    std::array<unsigned char, 16> bytes{};

    /* from_text - a dotted IPv4 or an IPv6 address (no brackets). */
    static bool from_text(const std::string &text, IpAddress *out);
    /* from_socket - the address of a peer; IPv4 mapped into IPv6 becomes IPv4. */
    static IpAddress from_socket(const sockaddr_storage &address);
    std::string text() const;
    /* loopback - 127.0.0.0/8 or ::1. */
    bool loopback() const;
};

/* A place to listen: an address and a port. */
struct Endpoint {
    IpAddress address;
    uint16_t port = 0;

    /* parse - "ADDRESS:PORT" or "[IPV6]:PORT" (port 0 lets the system choose). */
    static bool parse(const std::string &text, Endpoint *out, std::string *why);
    std::string text() const;
};

/* A network of trusted clients. */
struct Network {
    IpAddress address;
    int prefix = 0;

    /* parse - "ADDRESS/PREFIX" or a single address. */
    static bool parse(const std::string &text, Network *out, std::string *why);
    bool contains(const IpAddress &address) const;
};

/* parse_endpoints / parse_networks - items separated by commas or white space; false at the first bad
 * one, naming it. */
bool parse_endpoints(const std::string &text, std::vector<Endpoint> *out, std::string *why);
bool parse_networks(const std::string &text, std::vector<Network> *out, std::string *why);

} // namespace tolvane::host::listener

#endif
