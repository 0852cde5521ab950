/*
 * route_check.cpp - one line of [Routes] for `tolvane check` (route_check.h):
 * ROUTE lines through the module's own reader, their credentials files
 * through the module's own check of owner and mode, their relay names
 * through the host's resolver reader (the DNS library with the module's
 * name servers); CA_FILE must name a readable file.
 *
 * Serves settings_check.cpp. Talks to config/relay_route_line (compiled into
 * this library) and the HostValueReaders.
 */
#include "system/host/check/route_check.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/relay_route_line.h"

namespace tolvane::host {

namespace {

/* credentials_problem - why the route's login cannot be read, "" when it can;
 * what was read is wiped at once. */
std::string credentials_problem(const RouteLine &line)
{
    char user[ROUTE_USER_MAX + 1];
    char password[ROUTE_PASSWORD_MAX + 1];
    char why[ROUTE_WHY_SIZE];
    int ok = route_credentials_read(line.auth_file, user, sizeof user, password, sizeof password,
                                    why, sizeof why);
    explicit_bzero(password, sizeof password);
    return ok ? "" : why;
}

/* route_problems - what keeps a ROUTE line that reads from being used. */
void route_problems(const std::string &base, const RouteLine &line, const HostValueReaders &readers,
                    std::vector<RouteProblem> *out)
{
    std::string relay = std::string(line.host) + ":" + std::to_string(line.port);
    if (line.auth_file[0]) {
        std::string problem = credentials_problem(line);
        if (!problem.empty())
            out->push_back({"ROUTE " + std::string(line.pattern) + ": " + problem});
        if (line.tls == ROUTE_TLS_POLICY)
            out->push_back({"ROUTE " + std::string(line.pattern) + " " + relay +
                            ": auth= without starttls or tls: the login is never sent in the "
                            "clear, so mail on this route waits whenever the connection is not "
                            "secured; add starttls (port 587) or tls (port 465)"});
    }
    if (!line.verify && line.tls != ROUTE_TLS_POLICY)
        out->push_back({"ROUTE " + std::string(line.pattern) + " " + relay +
                        ": verify=no: the relay's certificate is not checked, so anyone on the "
                        "path can pose as the relay" +
                        (line.auth_file[0] ? " and read its password" : "")});
    if (readers.relay_name) {
        std::string problem = readers.relay_name(base, line.host);
        if (!problem.empty())
            out->push_back({"ROUTE " + std::string(line.pattern) + ": the relay " + line.host +
                            " does not resolve (" + problem + "): mail on this route waits"});
    }
}

} // namespace

std::vector<RouteProblem> route_line_problems(const std::string &base, const std::string &keyword,
                                              const std::string &value,
                                              const HostValueReaders &readers)
{
    std::vector<RouteProblem> out;
    if (strcasecmp(keyword.c_str(), "CA_FILE") == 0) {
        if (value.empty() || access(value.c_str(), R_OK) != 0)
            out.push_back({"CA_FILE: '" + value + "' cannot be read: " +
                           (value.empty() ? std::string("no file named") : strerror(errno)) +
                           "; no relay's certificate can be verified"});
        return out;
    }
    if (strcasecmp(keyword.c_str(), "ROUTE") != 0) {
        out.push_back({"unknown keyword '" + keyword +
                           "' in [Routes] (ROUTE or CA_FILE): the "
                           "module refuses to start",
                       true});
        return out;
    }
    RouteLine line;
    char why[ROUTE_WHY_SIZE];
    if (!route_line_parse(value.c_str(), &line, why, sizeof why)) {
        out.push_back({"ROUTE: " + std::string(why) +
                           " (PATTERN HOST:PORT [starttls|tls] [auth=FILE] [verify=no]); the "
                           "module refuses to start",
                       true});
        return out;
    }
    route_problems(base, line, readers, &out);
    return out;
}

} // namespace tolvane::host
