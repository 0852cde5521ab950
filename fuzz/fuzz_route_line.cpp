// fuzz_route_line - feeds arbitrary bytes to the ROUTE line reader as the value
// of a line, then checks what every line read must keep to: a pattern and a
// relay within their bounds, a port of 1 to 65535, a known TLS mode, a
// terminated reason when the line is refused; and that a line rebuilt from
// what was read reads back the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/relay_route_line.h"

namespace {

// rebuilt - the line as the administrator would write what was read.
std::string rebuilt(const RouteLine &line)
{
    std::string text =
        std::string(line.pattern) + " " + line.host + ":" + std::to_string(line.port);
    if (line.tls == ROUTE_TLS_STARTTLS)
        text += " starttls";
    if (line.tls == ROUTE_TLS_ON_CONNECT)
        text += " tls";
    if (line.auth_file[0])
        text += std::string(" auth=") + line.auth_file;
    if (!line.verify)
        text += " verify=no";
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string value(reinterpret_cast<const char *>(data), size);
    value = value.c_str(); /* the reader gets a C text */
    RouteLine line;
    char why[ROUTE_WHY_SIZE];
    std::memset(why, 'x', sizeof why);
    if (!route_line_parse(value.c_str(), &line, why, sizeof why)) {
        if (!std::memchr(why, '\0', sizeof why) || why[0] == '\0')
            std::abort();
        return 0;
    }
    if (std::strlen(line.pattern) > ROUTE_PATTERN_MAX || line.pattern[0] == '\0' ||
        std::strlen(line.host) > ROUTE_HOST_MAX || line.host[0] == '\0' || line.port < 1 ||
        line.port > 65535 || line.tls < ROUTE_TLS_POLICY || line.tls > ROUTE_TLS_ON_CONNECT ||
        (line.verify != 0 && line.verify != 1))
        std::abort();
    RouteLine again;
    if (!route_line_parse(rebuilt(line).c_str(), &again, why, sizeof why) ||
        std::memcmp(&line, &again, sizeof line) != 0)
        std::abort();
    return 0;
}
