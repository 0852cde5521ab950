/*
 * routes.cpp - the console's route table and access rule (routes.h): the
 * token from a bearer header or cookie, browser sessions with their
 * anti-forgery values, the same-origin check of every change, the security
 * headers of every answer, and the route that answers.
 *
 * Serves the console's server (server.cpp hands every request here) and every
 * part of the host that adds routes. Talks to access.cpp (the token) and the
 * kernel's random source. Nothing secret is logged.
 */
#include "system/host/console/routes.h"

#include <chrono>
#include <map>
#include <mutex>
#include <sys/random.h>
#include <vector>

#include "system/host/console/access.h"
#include "system/host/util/guard.h"

namespace tolvane::host {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t SESSION_BYTES = 24;

struct Session {
    std::string csrf;
    Clock::time_point seen;
    int64_t number = 0;
};

std::mutex g_mutex;
std::vector<Route> g_routes;
std::map<std::string, Session> g_sessions;
int64_t g_sessions_made = 0;
std::vector<std::string> g_origins; /* "http://host:port" the console answers as */

// random_hex - n random bytes in hexadecimal; "" when the source fails.
std::string random_hex(size_t n)
{
    std::vector<unsigned char> bytes(n);
    size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(bytes.data() + got, n - got, 0);
        if (r <= 0)
            return "";
        got += static_cast<size_t>(r);
    }
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// same_text - a comparison whose time does not depend on where texts differ.
bool same_text(const std::string &a, const std::string &b)
{
    if (a.size() != b.size() || a.empty())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); i++)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// cookie_value - the value of cookie name in a Cookie header.
std::string cookie_value(const std::string &header, const std::string &name)
{
    size_t at = 0;
    while (at < header.size()) {
        size_t end = header.find(';', at);
        std::string pair = header.substr(at, end == std::string::npos ? end : end - at);
        size_t start = pair.find_first_not_of(' ');
        if (start != std::string::npos && pair.compare(start, name.size() + 1, name + "=") == 0)
            return pair.substr(start + name.size() + 1);
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return "";
}

// new_session - a session with its anti-forgery value; the oldest goes when full.
std::string new_session()
{
    std::string id = random_hex(SESSION_BYTES);
    std::string csrf = random_hex(SESSION_BYTES);
    if (id.empty() || csrf.empty())
        return "";
    std::lock_guard<std::mutex> guard(g_mutex);
    if (g_sessions.size() >= CONSOLE_SESSIONS_MAX) {
        auto oldest = g_sessions.begin();
        for (auto it = g_sessions.begin(); it != g_sessions.end(); ++it)
            if (it->second.seen < oldest->second.seen)
                oldest = it;
        g_sessions.erase(oldest);
    }
    g_sessions[id] = Session{csrf, Clock::now(), ++g_sessions_made};
    return id;
}

// session_csrf - the anti-forgery value of a known session (seen now) and its
// number, else "".
std::string session_csrf(const std::string &id, int64_t *number = nullptr)
{
    std::lock_guard<std::mutex> guard(g_mutex);
    auto it = g_sessions.find(id);
    if (it == g_sessions.end())
        return "";
    it->second.seen = Clock::now();
    if (number)
        *number = it->second.number;
    return it->second.csrf;
}

std::string session_cookie(const std::string &id)
{
    return std::string(CONSOLE_SESSION_COOKIE) + "=" + id + "; HttpOnly; SameSite=Strict; Path=/";
}

// known_host - the request's Host header is one of the names the console was
// started for: a page of another name that a name server points at loopback
// (DNS rebinding) reaches the console's port, but not its pages.
bool known_host(const HttpRequest &request, std::string *names)
{
    std::string host = "http://" + request.header("host");
    std::lock_guard<std::mutex> guard(g_mutex);
    for (const std::string &o : g_origins) {
        if (host == o)
            return true;
        *names += (names->empty() ? "" : " or ") + o.substr(std::string("http://").size());
    }
    return g_origins.empty();
}

// same_origin - a browser's change comes from the console's own pages.
bool same_origin(const HttpRequest &request)
{
    std::string origin = request.header("origin");
    if (origin.empty()) {
        std::string referer = request.header("referer");
        size_t slash =
            referer.find('/', referer.find("//") == std::string::npos ? std::string::npos
                                                                      : referer.find("//") + 2);
        origin = referer.substr(0, slash);
    }
    std::string host = "http://" + request.header("host");
    std::lock_guard<std::mutex> guard(g_mutex);
    for (const std::string &o : g_origins)
        if (origin == o && host == o)
            return true;
    return false;
}

void plain(HttpResponse &response, int status, const std::string &text)
{
    response.status = status;
    response.content_type = "text/plain; charset=utf-8";
    response.body = text + "\n";
}

// find_route - the route of method and path; *other_method when only the
// method differs.
bool find_route(const std::string &method, const std::string &path, Route *out, bool *other_method)
{
    std::lock_guard<std::mutex> guard(g_mutex);
    *other_method = false;
    for (const Route &r : g_routes) {
        bool match = r.prefix ? path.rfind(r.path, 0) == 0 : path == r.path;
        if (!match)
            continue;
        if (r.method == method) {
            *out = r;
            return true;
        }
        *other_method = true;
    }
    return false;
}

void secure_headers(HttpResponse &response)
{
    response.headers.emplace_back("Cache-Control", "no-store");
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    response.headers.emplace_back("Referrer-Policy", "same-origin");
    response.headers.emplace_back("Content-Security-Policy",
                                  "default-src 'none'; script-src 'self'; connect-src 'self'; "
                                  "style-src 'unsafe-inline'; img-src 'self' data:; "
                                  "form-action 'self'; frame-ancestors 'none'");
}

// without_token - where a GET with ?token= goes on: the same page of the
// console when it has one, else "/" (never an address that leaves the console,
// such as "//elsewhere").
std::string without_token(const HttpRequest &request)
{
    const std::string &path = request.path;
    if (path.empty() || path[0] != '/' || (path.size() > 1 && path[1] == '/') ||
        path.find_first_of("\\\r\n") != std::string::npos)
        return "/";
    Route route;
    bool other = false;
    return find_route("GET", path, &route, &other) ? path : "/";
}

} // namespace

void console_add_route(Route route)
{
    std::lock_guard<std::mutex> guard(g_mutex);
    for (Route &r : g_routes)
        if (r.method == route.method && r.path == route.path) {
            r = std::move(route);
            return;
        }
    g_routes.push_back(std::move(route));
}

void console_add_route(const char *method, const char *path, RouteAccess access,
                       RouteHandler handler, size_t change_body_max, bool prefix)
{
    Route r;
    r.method = method;
    r.path = path;
    r.access = access;
    r.handler = std::move(handler);
    r.prefix = prefix;
    r.body_max = access == RouteAccess::change ? change_body_max : 0;
    console_add_route(std::move(r));
}

void console_set_origin(const std::string &address_text, int port, bool loopback)
{
    std::lock_guard<std::mutex> guard(g_mutex);
    g_origins.clear();
    std::string host =
        address_text.find(':') != std::string::npos ? "[" + address_text + "]" : address_text;
    g_origins.push_back("http://" + host + ":" + std::to_string(port));
    if (loopback)
        g_origins.push_back("http://localhost:" + std::to_string(port));
}

size_t console_body_limit(const HttpRequest &head)
{
    Route route;
    bool other = false;
    return find_route(head.method, head.path, &route, &other) ? route.body_max : 0;
}

void console_routes_reset()
{
    std::lock_guard<std::mutex> guard(g_mutex);
    g_routes.clear();
    g_sessions.clear();
    g_sessions_made = 0;
}

void console_dispatch(const HttpRequest &request, HttpResponse &response)
{
    secure_headers(response);
    std::string names;
    if (!known_host(request, &names)) {
        plain(response, 421,
              "this console answers only as " + names + ", not as '" + request.header("host") +
                  "'");
        response.close = true;
        return;
    }
    std::string token = request.param("token");
    if (request.method == "GET" && !token.empty()) {
        if (!console_token_matches(token)) {
            plain(response, 401, "the console needs the token of this run");
            response.close = true;
            return;
        }
        std::string id = new_session();
        response.status = 303;
        response.headers.emplace_back("Location", without_token(request));
        response.headers.emplace_back("Set-Cookie", console_cookie_header());
        if (!id.empty())
            response.headers.emplace_back("Set-Cookie", session_cookie(id));
        response.body.clear();
        return;
    }
    ConsoleCall call{request, "", "", false};
    std::string bearer = console_bearer_token(request.header("authorization"));
    std::string cookies = request.header("cookie");
    if (!bearer.empty() && console_token_matches(bearer)) {
        call.bearer = true;
    } else if (console_token_matches(console_cookie_token(cookies))) {
        call.session = cookie_value(cookies, CONSOLE_SESSION_COOKIE);
        call.csrf = session_csrf(call.session, &call.session_number);
        if (call.csrf.empty()) {
            call.session = new_session();
            call.csrf = session_csrf(call.session, &call.session_number);
            response.headers.emplace_back("Set-Cookie", session_cookie(call.session));
        }
    } else {
        response.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"tolvane console\"");
        plain(response, 401,
              "the console needs the token of this run: open it with ?token=... (the token is in "
              "the base directory's console.token)");
        response.close = true;
        return;
    }

    Route route;
    bool other_method = false;
    if (!find_route(request.method, request.path, &route, &other_method)) {
        plain(response, other_method ? 405 : 404,
              other_method ? "not with this method" : "no such page");
        return;
    }
    if (route.access == RouteAccess::change && !call.bearer) {
        std::string sent = request.header(CONSOLE_CSRF_HEADER);
        if (sent.empty())
            sent = request.param("csrf");
        if (!same_origin(request) || !same_text(sent, call.csrf)) {
            plain(response, 403, "a change must come from the console's own page");
            return;
        }
    }
    if (!guarded_call("console route", [&] { route.handler(call, response); })) {
        response.body.clear();
        plain(response, 500, "the console could not answer this request");
    }
}

} // namespace tolvane::host
