/*
 * relay_routes.cpp - the relay routes (g_relay_routes): reading [Routes] of
 * TOLVANE.INI at the module's start, the route of a recipient domain, and the
 * relays of a route resolved and stored as the recipient's server fields.
 *
 * [Routes] holds "ROUTE: PATTERN HOST:PORT [starttls|tls] [auth=FILE]
 * [verify=no]" lines (config/relay_route_line.cpp reads each) and "CA_FILE:
 * path"; lines beginning with ';' or '#' are comments. The first [Routes]
 * header counts; its lines run to the next header. A line that cannot be read
 * stops the module's start, with its number and why: a route left out would
 * send mail where the administrator did not want it to go.
 *
 * The relays of a route are resolved once per job (dns_resolve_host: A
 * records only, an address as it is): first one address of each relay in
 * order, then further addresses of the relays in order, up to four fields.
 * A relay that does not resolve is passed over; when none resolves the
 * recipient is retried later, never failed: the fault is the configuration's
 * or the network's, not the recipient's.
 *
 * Serves _tpmi_init (relay_routes_read) and the delivery threads. The table is
 * written only before the delivery threads start and read without a lock.
 * Talks to the base library (paths, matchstr2, bounded formatting), the DNS
 * adapter, the host (resolver_callback), the console history.
 */
#include "delivery/relay_routes.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "config/settings.h"
#include "core/host_interface.h"
#include "delivery/dns_adapter.h"
#include "delivery/job_slot.h"
#include "diag/console_history.h"

RelayRoutes g_relay_routes;

namespace {

#define ROUTE_READ_WHY 200

// is_comment_or_blank - a line that says nothing.
bool is_comment_or_blank(const char *line)
{
    const char *p = skipws(line);
    return *p == '\0' || *p == '\r' || *p == '\n' || *p == ';' || *p == '#';
}

// read_route_line - one "keyword: value" line of [Routes]; 0 with why.
int read_route_line(const char *line, char *why, int why_size)
{
    char keyword[ROUTES_LINE_CHARS + 1];
    char value[ROUTES_LINE_CHARS + 1];
    if (!parse_line(line, keyword, sizeof keyword, value, sizeof value, ':')) {
        bounded_format(why, why_size, nullptr, "not a KEYWORD: VALUE line");
        return 0;
    }
    if (strcasecmp(keyword, "ROUTE") == 0)
        return relay_routes_add(value, why, why_size);
    if (strcasecmp(keyword, "CA_FILE") == 0) {
        bounded_copy(g_relay_routes.ca_file, sizeof g_relay_routes.ca_file, value, -1);
        return 1;
    }
    bounded_format(why, why_size, nullptr, "unknown keyword '%.40s' (ROUTE or CA_FILE)", keyword);
    return 0;
}

// same_pattern - two lines of one route: their patterns alike, case ignored.
bool same_pattern(const RouteLine &a, const RouteLine &b)
{
    return strcasecmp(a.pattern, b.pattern) == 0;
}

// add_field - an address as the next server field unless it stands there already.
void add_field(RelayFields *fields, uint32_t address, int line)
{
    if (fields->count >= ROUTE_RELAYS_MAX)
        return;
    char text[JOBINFO_SERVER_SIZE];
    if (!inet_ntop(AF_INET, &address, text, sizeof text))
        return;
    for (int i = 0; i < fields->count; i++)
        if (std::strcmp(fields->server[i], text) == 0 && fields->line[i] == line)
            return;
    bounded_copy(fields->server[fields->count], JOBINFO_SERVER_SIZE, text, -1);
    fields->line[fields->count] = line;
    fields->count++;
}

// resolve_relays - the route's relays into fields, once per job.
void resolve_relays(ListNode *node, int route, RelayFields *fields, char *why, int why_size)
{
    uint32_t addresses[ROUTE_RELAYS_MAX][ROUTE_RELAYS_MAX];
    int found[ROUTE_RELAYS_MAX] = {0, 0, 0, 0};
    int lines[ROUTE_RELAYS_MAX];
    int relays = 0;
    for (int i = route; i < g_relay_routes.count && relays < ROUTE_RELAYS_MAX; i++) {
        const RouteLine &line = g_relay_routes.lines[i];
        if (!same_pattern(line, g_relay_routes.lines[route]))
            continue;
        lines[relays] = i;
        int32_t code = 0;
        int n = dns_resolve_host(node, line.host, addresses[relays], ROUTE_RELAYS_MAX, &code);
        found[relays] = n > 0 ? n : 0;
        if (n < 1) {
            char description[DNS_DESCRIPTION_SIZE];
            bounded_format(why, why_size, nullptr,
                           "the relay %.80s of route %.60s does not resolve: %s (%d)", line.host,
                           line.pattern, dns_describe(code, description), code);
            progress_printf(node, "%s\n", why);
        }
        relays++;
    }
    fields->count = 0;
    for (int round = 0; round < ROUTE_RELAYS_MAX; round++)
        for (int r = 0; r < relays; r++)
            if (round < found[r])
                add_field(fields, addresses[r][round], lines[r]);
    fields->state = fields->count > 0 ? 1 : -1;
    if (fields->count > 0)
        why[0] = '\0';
}

} // namespace

// relay_routes_clear - an empty table.
void relay_routes_clear()
{
    std::memset(&g_relay_routes, 0, sizeof g_relay_routes);
}

// relay_routes_add - one ROUTE value at the end of the table.
int relay_routes_add(const char *value, char *why, int why_size)
{
    if (g_relay_routes.count >= ROUTES_MAX) {
        bounded_format(why, why_size, nullptr, "more than %d ROUTE lines", ROUTES_MAX);
        return 0;
    }
    RouteLine line;
    if (!route_line_parse(value, &line, why, why_size))
        return 0;
    g_relay_routes.lines[g_relay_routes.count++] = line;
    return 1;
}

// relay_routes_read - [Routes] of TOLVANE.INI, when there is one.
int relay_routes_read()
{
    relay_routes_clear();
    char path[TV_PATH_MAX];
    FILE *file = nullptr;
    if (pth_make_path(path, "base:", "TOLVANE.INI"))
        file = std::fopen(path, "r");
    if (!file)
        return 1; /* read_settings has said so already */
    int ok = 1;
    if (find_section(file, "Routes")) {
        char line[ROUTES_LINE_CHARS + 2];
        int number = 0;
        while (ok && std::fgets(line, sizeof line, file)) {
            number++;
            if (line[0] == '[')
                break;
            char why[ROUTE_READ_WHY] = "";
            bool whole = std::strchr(line, '\n') != nullptr || std::feof(file);
            if (!whole)
                bounded_format(why, sizeof why, nullptr, "longer than %d characters",
                               ROUTES_LINE_CHARS);
            else if (is_comment_or_blank(line))
                continue;
            if (!whole || !read_route_line(line, why, sizeof why)) {
                format_message("\nFatal error: TOLVANE.INI [Routes], line %d of the section: "
                               "%.200s\n",
                               number, why);
                ok = 0;
            }
        }
    }
    std::fclose(file);
    if (!ok)
        relay_routes_clear();
    return ok;
}

// relay_route_for - the first line whose pattern matches the domain.
int relay_route_for(const char *domain)
{
    if (!domain || !domain[0])
        return -1;
    for (int i = 0; i < g_relay_routes.count; i++)
        if (matchstr2(g_relay_routes.lines[i].pattern, domain))
            return i;
    return -1;
}

// relay_route_store - the route's relays as the recipient's servers.
int relay_route_store(ListNode *node, JobHandle job, const char *domain, int route,
                      RelayFields *fields, char *why, int why_size)
{
    why[0] = '\0';
    if (route < 0 || route >= g_relay_routes.count)
        return 0;
    if (fields->state == 0)
        resolve_relays(node, route, fields, why, why_size);
    if (fields->state < 0) {
        if (!why[0])
            bounded_format(why, why_size, nullptr, "no relay of route %.60s resolves",
                           g_relay_routes.lines[route].pattern);
        return 0;
    }
    if (!g_host->resolver_callback ||
        g_host->resolver_callback(job, domain, fields->count, fields->server) != 1) {
        bounded_format(why, why_size, nullptr, "the relays of route %.60s could not be stored",
                       g_relay_routes.lines[route].pattern);
        return 0;
    }
    return fields->count;
}

// relay_line_of_field - the line of a server field, the fields taken in order.
int relay_line_of_field(const RelayFields *fields, const char *server, int *cursor)
{
    for (int j = *cursor; j < fields->count; j++) {
        if (std::strcmp(fields->server[j], server) == 0) {
            *cursor = j + 1;
            return fields->line[j];
        }
    }
    return -1;
}
