/*
 * fuzz_console_http.cpp - libFuzzer target for the web console's requests: the
 * input is what one client sends on one connection, read as the console's
 * server reads it (read_request_head, then the body) and handed to the route
 * table's access rule (console_dispatch), request after request, over a table
 * of stand-in routes: pages and a prefix to read, changes to make.
 *
 * So that the search reaches past the token, "@T@" in the input stands for
 * this run's token, "@S@" for the browser session the console handed out last
 * and "@C@" for that session's anti-forgery value, "@O@" for the console's own
 * origin; each is put in before the next request is read, once it is known.
 *
 * Checked after every request: a refused head has one of the server's statuses;
 * a body never exceeds its route's limit; a route runs only for its method and
 * path, only with the token in the request, and a change from a browser only
 * with the console's origin and the session's anti-forgery value; a redirect
 * never leaves the console; the response's head is well formed, with one
 * header per line and the body's true length.
 */
#include <cstdint>
#include <cstdlib>
#include <stdlib.h>
#include <string>
#include <unistd.h>

#include "system/host/console/access.h"
#include "system/host/console/routes.h"
#include "system/host/console/server.h"

using namespace tolvane::host;

namespace {

/* the console's own origins: its address, and localhost for a loopback one */
const char *const ORIGINS[] = {"http://127.0.0.1:8080", "http://localhost:8080"};
constexpr int REQUESTS_MAX = 16;

std::string g_token;
const std::string g_origin = ORIGINS[0];

/* What the last route that ran saw. */
struct RouteCall {
    bool ran = false;
    std::string method, path;
    RouteAccess access = RouteAccess::read;
    bool prefix = false;
    bool bearer = false;
    std::string session, csrf;
};

RouteCall g_call;
std::string g_session, g_csrf; /* the latest browser session and its value */

void stand_in(const ConsoleCall &call, HttpResponse &response, const Route &route)
{
    g_call = RouteCall{true,         route.method, route.path,   route.access,
                       route.prefix, call.bearer,  call.session, call.csrf};
    if (!call.session.empty()) {
        g_session = call.session;
        g_csrf = call.csrf;
    }
    /* what the client sent comes back in a header and the body */
    response.headers.emplace_back("X-Seen", call.http.header("x-echo"));
    response.body = call.http.path + "\n" + call.http.body;
}

void add_routes()
{
    console_routes_reset();
    const Route table[] = {
        {"GET", "/", RouteAccess::read, nullptr},
        {"GET", "/queue/", RouteAccess::read, nullptr, 16384, true},
        {"POST", "/api/pause", RouteAccess::change, nullptr, 64},
        {"POST", "/api/messages", RouteAccess::change, nullptr, 4096},
        {"POST", "/queue/", RouteAccess::change, nullptr, 256, true},
    };
    for (const Route &r : table) {
        Route route = r;
        route.handler = [r](const ConsoleCall &call, HttpResponse &response) {
            stand_in(call, response, r);
        };
        console_add_route(route);
    }
}

/* put_in - every placeholder replaced by what it stands for, once known. */
std::string put_in(std::string text)
{
    const std::pair<const char *, const std::string *> values[] = {
        {"@T@", &g_token}, {"@S@", &g_session}, {"@C@", &g_csrf}, {"@O@", &g_origin}};
    for (const auto &[mark, value] : values)
        for (size_t at = value->empty() ? std::string::npos : text.find(mark);
             at != std::string::npos; at = text.find(mark, at + value->size()))
            text.replace(at, 3, *value);
    return text;
}

bool contains(const std::string &text, const std::string &part)
{
    return !part.empty() && text.find(part) != std::string::npos;
}

bool starts_with(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

/* check_route - the route that ran was the request's, and it was let in. */
void check_route(const HttpRequest &request)
{
    if (!g_call.ran)
        return;
    if (g_call.method != request.method)
        std::abort();
    if (g_call.prefix ? !starts_with(request.path, g_call.path) : request.path != g_call.path)
        std::abort();
    bool bearer_sent = contains(request.header("authorization"), g_token);
    if (!(bearer_sent || contains(request.header("cookie"), g_token)) ||
        (g_call.bearer && !bearer_sent))
        std::abort();
    if (g_call.access == RouteAccess::change && !g_call.bearer) {
        std::string from = request.header("origin");
        if (from.empty())
            from = request.header("referer");
        bool own = false;
        for (const std::string origin : ORIGINS)
            own = own || ((from == origin || starts_with(from, origin + "/")) &&
                          "http://" + request.header("host") == origin);
        if (!own)
            std::abort();
        if (g_call.csrf.empty() ||
            !(contains(request.header("x-tolvane-csrf"), g_call.csrf) ||
              contains(request.body, g_call.csrf) || contains(request.query, g_call.csrf)))
            std::abort();
    }
}

/* check_response - a well-formed head: status line, one header per line, the
 * body's true length; a redirect stays on the console. */
void check_response(const HttpResponse &response, const std::string &bytes)
{
    size_t head_end = bytes.find("\r\n\r\n");
    if (head_end == std::string::npos || bytes.rfind("HTTP/1.1 ", 0) != 0)
        std::abort();
    std::string head = bytes.substr(0, head_end + 2);
    size_t at = 0;
    bool length_seen = false;
    while (at < head.size()) {
        size_t end = head.find("\r\n", at);
        std::string line = head.substr(at, end - at);
        if (line.find_first_of("\r\n") != std::string::npos)
            std::abort();
        if (line == "Content-Length: " + std::to_string(response.body.size()))
            length_seen = true;
        at = end + 2;
    }
    if (!length_seen || bytes.size() - head_end - 4 != response.body.size())
        std::abort();
    if (response.status == 303)
        for (const auto &[name, value] : response.headers)
            if (name == "Location" && (value.empty() || value[0] != '/' ||
                                       (value.size() > 1 && (value[1] == '/' || value[1] == '\\'))))
                std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char folder[] = "/tmp/tv_fuzz_console_XXXXXX";
    std::string error;
    if (!mkdtemp(folder) || !console_make_token(folder, &error))
        std::abort();
    /* the token stays in memory; its file is not needed */
    std::string path = std::string(folder) + "/" + CONSOLE_TOKEN_FILE;
    FILE *file = fopen(path.c_str(), "r");
    char text[128] = "";
    if (!file || !fgets(text, sizeof text, file))
        std::abort();
    fclose(file);
    g_token.assign(text, CONSOLE_TOKEN_BYTES * 2);
    unlink(path.c_str());
    rmdir(folder);
    console_set_origin("127.0.0.1", 8080, true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    add_routes();
    g_session.clear();
    g_csrf.clear();
    std::string in(reinterpret_cast<const char *>(data), size);
    const ServerLimits limits;
    for (int turn = 0; turn < REQUESTS_MAX && !in.empty(); turn++) {
        in = put_in(in);
        HttpRequest request;
        request.peer = "127.0.0.1";
        HeadVerdict head = read_request_head(in, limits, console_body_limit, &request);
        if (head.status == 0)
            break; /* the server waits for the rest, then times out */
        if (head.status != 200) {
            if (head.status != 400 && head.status != 411 && head.status != 413 &&
                head.status != 431)
                std::abort();
            break; /* refused, and the connection closes */
        }
        if (head.body_length > console_body_limit(request))
            std::abort();
        if (in.size() < head.head_bytes + head.body_length)
            break;
        request.body = in.substr(head.head_bytes, head.body_length);
        in.erase(0, head.head_bytes + head.body_length);

        g_call = RouteCall{};
        HttpResponse response;
        console_dispatch(request, response);
        check_route(request);
        for (const auto &[name, value] : response.headers) {
            std::string mark = std::string(CONSOLE_SESSION_COOKIE) + "=";
            if (name == "Set-Cookie" && starts_with(value, mark))
                g_session = value.substr(mark.size(), value.find(';') - mark.size());
        }
        bool close = response.close || !keeps_alive(request);
        check_response(response, response_bytes(response, close));
        if (close)
            break;
    }
    return 0;
}
