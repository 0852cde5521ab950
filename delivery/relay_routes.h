/*
 * relay_routes.h - the relay routes of [Routes] in TOLVANE.INI: mail for a
 * recipient domain that matches a route goes to the route's relay hosts
 * instead of the domain's mail exchangers. Owned by delivery/relay_routes.cpp.
 *
 * The first line whose pattern matches the domain decides; the lines that
 * follow it with the same pattern are its fall-backs, in order. Up to four
 * relays of a route become the recipient's server fields, so that the server
 * choice, the groups and the failure reports of the delivery job treat them as
 * they treat exchangers; relay_line_of_field tells, for each field, which line
 * it came from (its port, TLS, login and certificate check).
 *
 * Without a [Routes] section the table is empty and nothing changes.
 * Results: relay_routes_read 1 (also without the section), 0 after a fatal
 * message in the console history when a line cannot be read; relay_route_for
 * the index of the deciding line or -1; relay_route_store the count of
 * servers stored, or 0 (a temporary failure, never a permanent one: a relay
 * that does not resolve is the operator's problem) with why.
 */
#ifndef TV_DELIVERY_RELAY_ROUTES_H
#define TV_DELIVERY_RELAY_ROUTES_H

#include <cstdint>

#include "config/relay_route_line.h"
#include "platform/baselib.h"
#include "platform/host_interface.h"

#define ROUTES_MAX        64 /* ROUTE lines read */
#define ROUTE_RELAYS_MAX  4  /* relays of one route: the server fields */
#define ROUTES_LINE_CHARS 1023

/* The table, read once at the module's start and read-only afterwards. */
struct RelayRoutes {
    RouteLine lines[ROUTES_MAX];
    int count;
    char ca_file[TV_PATH_MAX]; /* CA_FILE: the relays' CA certificates; "": the system's */
};
extern RelayRoutes g_relay_routes;

/* The server fields a route gave in this job, with the line of each. */
struct RelayFields {
    int state; /* 0 not looked up yet, 1 stored, -1 no relay could be resolved */
    int count;
    char server[ROUTE_RELAYS_MAX][JOBINFO_SERVER_SIZE];
    int line[ROUTE_RELAYS_MAX];
};

/* relay_routes_read - [Routes] of base:TOLVANE.INI into g_relay_routes. */
int relay_routes_read();
/* relay_routes_clear - no routes (tests, and a new start). */
void relay_routes_clear();
/* relay_routes_add - one ROUTE value (tests); 1 taken. */
int relay_routes_add(const char *value, char *why, int why_size);

/* relay_route_for - the line that decides for a domain, or -1 without a route. */
int relay_route_for(const char *domain);
/* relay_route_store - the relays of route (its deciding line) resolved once
 * per job into *fields, stored as the recipient's servers through the host. */
int relay_route_store(ListNode *node, JobHandle job, const char *domain, int route,
                      RelayFields *fields, char *why, int why_size);
/* relay_line_of_field - the line a server field of a routed recipient came
 * from: the fields in order against what the route stored, from *cursor on;
 * -1 when none matches. */
int relay_line_of_field(const RelayFields *fields, const char *server, int *cursor);

#endif
