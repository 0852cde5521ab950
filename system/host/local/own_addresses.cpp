/*
 * own_addresses.cpp - is a server this host (see own_addresses.h). A
 * listener on the any-address (0.0.0.0) is every address of this machine's
 * interfaces and all of 127.0.0.0/8.
 *
 * Serves jobs/job_walk.cpp.
 */
#include "system/host/local/own_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace tolvane::host {

namespace {

/* machine_has_address - an interface of this machine carries the IPv4 address. */
bool machine_has_address(const in_addr &wanted)
{
    if ((ntohl(wanted.s_addr) >> 24) == 127)
        return true;
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (struct ifaddrs *i = list; i && !found; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
            found = ((const sockaddr_in *)i->ifa_addr)->sin_addr.s_addr == wanted.s_addr;
    freeifaddrs(list);
    return found;
}

} // namespace

bool is_own_listener(const std::string &server, int port, const HostSettings &settings)
{
    in_addr address{};
    if (inet_pton(AF_INET, server.c_str(), &address) != 1 || address.s_addr == 0)
        return false;
    for (const listener::Endpoint &e : settings.submission.listen) {
        if (e.port != port || e.address.family != AF_INET)
            continue;
        in_addr listening{};
        std::copy(e.address.bytes.begin(), e.address.bytes.begin() + 4,
                  (unsigned char *)&listening);
        if (listening.s_addr == address.s_addr ||
            (listening.s_addr == 0 && machine_has_address(address)))
            return true;
    }
    return false;
}

std::vector<int> delivery_ports(const std::string &domain, const HostSettings &settings)
{
    const std::vector<RouteLine> &routes = settings.routes;
    int route = route_lines_match(routes.data(), (int)routes.size(), domain.c_str());
    if (route < 0)
        return {settings.module_server_port};
    std::vector<int> ports;
    for (size_t i = (size_t)route; i < routes.size(); i++)
        if (route_lines_alike(&routes[i], &routes[(size_t)route]))
            ports.push_back(routes[i].port);
    return ports;
}

bool is_own_server(const std::string &server, const std::string &domain,
                   const HostSettings &settings)
{
    for (int port : delivery_ports(domain, settings))
        if (is_own_listener(server, port, settings))
            return true;
    return false;
}

std::string loops_back_note(const std::string &domain, const std::string &server)
{
    return "5.4.6 mail for " + domain + " loops back to myself (its mail server " + server +
           " is this host's own listener)";
}

} // namespace tolvane::host
