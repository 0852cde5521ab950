/*
 * routes.h - the web console's route table and its one access rule.
 *
 * Any part of the host adds its routes before the console serves (the console's
 * own pages and API, and for instance POST /api/messages of the submission
 * listener). Every request must carry the run's token: a bearer header, or the
 * console's cookie, which a GET with ?token= sets (with a session cookie)
 * before it sends the browser on without the token. A route that changes
 * anything is a POST; from a browser (cookie) it must also come from the
 * console's own origin (Origin, else Referer) and carry the session's
 * anti-forgery value (header X-Tolvane-Csrf or form field csrf). Programs with
 * the bearer header carry no cookie, so they need neither.
 *
 * A request whose Host header is not one of the names the console was started
 * for (console_set_origin) is answered 421 before anything else, so that a
 * page of another name resolved to loopback cannot reach it (DNS rebinding).
 *
 * Return contract: console_add_route replaces a route of the same method and
 * path; the rest give what they say.
 */
#ifndef TV_SYSTEM_HOST_CONSOLE_ROUTES_H
#define TV_SYSTEM_HOST_CONSOLE_ROUTES_H

#include <cstdint>
#include <functional>
#include <string>

#include "system/host/console/server.h"

namespace tolvane::host {

enum class RouteAccess { read, change };

/* A request that passed the access rule. session: the browser session ("" for
 * a bearer client); csrf: its anti-forgery value, for pages to embed;
 * session_number: the session's number in this run (1, 2, ...), which names
 * it in the host's log without giving its secret away. */
struct ConsoleCall {
    const HttpRequest &http;
    std::string session;
    std::string csrf;
    bool bearer = false;
    int64_t session_number = 0;
};

using RouteHandler = std::function<void(const ConsoleCall &, HttpResponse &)>;

struct Route {
    std::string method; /* "GET" or "POST" */
    std::string path;   /* exact, or a prefix ending in "/" when prefix */
    RouteAccess access = RouteAccess::read;
    RouteHandler handler;
    size_t body_max = 16384;
    bool prefix = false;
};

#define CONSOLE_SESSION_COOKIE "tolvane_session"
#define CONSOLE_CSRF_HEADER    "x-tolvane-csrf"
#define CONSOLE_SESSIONS_MAX   256

void console_add_route(Route route);
/* console_add_route - the usual route: a change takes a body of at most
 * change_body_max bytes, a read none; prefix as in Route. */
void console_add_route(const char *method, const char *path, RouteAccess access,
                       RouteHandler handler, size_t change_body_max, bool prefix = false);
/* console_set_origin - the host:port texts the console answers as (its
 * address, and localhost:port for a loopback address). */
void console_set_origin(const std::string &address_text, int port, bool loopback);
/* console_dispatch - the access rule, then the route; the server's handler. */
void console_dispatch(const HttpRequest &request, HttpResponse &response);
/* console_body_limit - the largest body the route of a request head takes. */
size_t console_body_limit(const HttpRequest &head);
/* console_routes_reset - no routes and no sessions (a new run, tests). */
void console_routes_reset();

} // namespace tolvane::host

#endif
