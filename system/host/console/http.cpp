/*
 * http.cpp - the console of `tolvane run --console ADDR:PORT`: its token and
 * listening socket, opened before the module starts; its routes, added when
 * the module's windows exist; the server (server.cpp) that hands every request
 * to the access rule and the route table (routes.cpp); and its stop.
 *
 * Routes of this file: the server-rendered pages /stats, /messages; for
 * programs /metrics (Prometheus text format), /api/status, /api/stats (JSON)
 * and POST /click (form field id: a click on the status window). The live
 * status page and its API are live.cpp's, the queue's pages and actions
 * queue_pages.cpp's.
 *
 * Serves the running host (run/). Talks to routes.cpp, live.cpp, ui_thread.cpp,
 * window_json.cpp, pages.cpp, notes.cpp, queue_pages.cpp, the statistics and
 * the running host's control requests for the module's state.
 * Return contract: see http.h. The token is never logged.
 */
#include "system/host/console/http.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include "platform/pxui.h"
#include "system/host/console/access.h"
#include "system/host/console/live.h"
#include "system/host/console/notes.h"
#include "system/host/console/pages.h"
#include "system/host/console/queue_pages.h"
#include "system/host/console/routes.h"
#include "system/host/console/server.h"
#include "system/host/console/ui_thread.h"
#include "system/host/console/window_json.h"
#include "system/host/control/dispatch.h"
#include "system/host/services/host_log.h"
#include "system/host/services/statistics.h"
#include "system/host/util/guard.h"

namespace tolvane::host {

namespace {

constexpr int VIEW_WAIT_MS = 2000;
constexpr int CLICK_WAIT_MS = 3000;
constexpr int STOP_WAIT_MS = 10000;
constexpr size_t CLICK_BODY_MAX = 16384;

const char *const HTML = "text/html; charset=utf-8";
const char *const JSON = "application/json";
const char *const METRICS = "text/plain; version=0.0.4; charset=utf-8";

std::unique_ptr<HttpServer> g_server;
std::string g_base;
ConsoleAddress g_address;

// module_state - the module's online and paused bits, through the control requests.
ConsoleState module_state()
{
    ConsoleState state;
    nlohmann::json reply =
        nlohmann::json::parse(control_dispatch("{\"cmd\":\"state\",\"set\":0}"), nullptr, false);
    if (reply.is_object() && reply.value("ok", false)) {
        uint32_t bits = reply.value("after", 0u);
        state.known = true;
        state.online = (bits & 0x1) != 0;
        state.paused = (bits & 0x40) != 0;
    }
    return state;
}

void set(HttpResponse &response, const std::string &body, const char *type)
{
    response.body = body;
    response.content_type = type;
}

void status_api(const ConsoleCall &call, HttpResponse &response)
{
    nlohmann::json windows;
    std::string session = call.session;
    ui_run([&] { windows = windows_json(session); }, VIEW_WAIT_MS);
    set(response,
        console_status_json(windows.is_object() ? windows.value("status", nlohmann::json())
                                                : nlohmann::json(),
                            module_state(), console_notes(), console_help_topics()),
        JSON);
}

// click - POST /click: a click on item id of the status window.
void click(const ConsoleCall &call, HttpResponse &response)
{
    std::string text = call.http.param("id");
    char *end = nullptr;
    long id = text.empty() ? -1 : strtol(text.c_str(), &end, 10);
    response.content_type = "text/plain; charset=utf-8";
    if (text.empty() || *end != 0 || id < 0 || id > 0xffff) {
        response.status = 400;
        response.body = "the click needs the item number (field id)\n";
        return;
    }
    ActResult r = windows_act_posted({{"window", "status"}, {"op", "click"}, {"id", id}},
                                     call.session, CLICK_WAIT_MS);
    if (r.status == 200) {
        response.status = 303;
        response.headers.emplace_back("Location", "/");
        return;
    }
    response.status = r.status == 202 ? 503 : 409;
    response.body = r.status == 202 ? "the window did not take the click in time\n"
                                    : "no enabled button or check box has that number\n";
}

// add - one route of this file.
void add(const char *method, const char *path, RouteAccess access, RouteHandler handler)
{
    console_add_route(method, path, access, std::move(handler), CLICK_BODY_MAX);
}

void page_routes()
{
    queue_routes();
    add("GET", "/stats", RouteAccess::read, [](const ConsoleCall &, HttpResponse &r) {
        stats_flush();
        set(r, console_page_stats(stats_json()), HTML);
    });
    add("GET", "/api/stats", RouteAccess::read, [](const ConsoleCall &, HttpResponse &r) {
        stats_flush();
        set(r, stats_json(), JSON);
    });
    add("GET", "/metrics", RouteAccess::read, [](const ConsoleCall &, HttpResponse &r) {
        stats_flush();
        set(r, stats_prometheus(), METRICS);
    });
    add("GET", "/messages", RouteAccess::read, [](const ConsoleCall &, HttpResponse &r) {
        set(r, console_page_messages(console_notes(), console_help_topics()), HTML);
    });
    add("GET", "/api/status", RouteAccess::read, status_api);
    add("POST", "/click", RouteAccess::change, click);
}

// say_where - the console's address, in the log and on standard error.
void say_where()
{
    bool v6 = g_address.host.find(':') != std::string::npos;
    host_log_line("console on http://%s%s%s:%d/ (its token is in %s/%s)", v6 ? "[" : "",
                  g_address.host.c_str(), v6 ? "]" : "", g_address.port, g_base.c_str(),
                  CONSOLE_TOKEN_FILE);
    if (!g_log_to_stderr.load())
        fprintf(stderr, "tolvane: console on http://%s%s%s:%d/ (its token is in %s/%s)\n",
                v6 ? "[" : "", g_address.host.c_str(), v6 ? "]" : "", g_address.port,
                g_base.c_str(), CONSOLE_TOKEN_FILE);
}

} // namespace

int console_open(const std::string &base, std::string *error)
{
    if (!console_configured(&g_address))
        return 1;
    int started = guarded("console start", -1, [&] {
        if (!console_make_token(base, error))
            return 0;
        g_base = base;
        g_server = std::make_unique<HttpServer>();
        std::string why;
        if (!g_server->listen(g_address.host, g_address.port, &why)) {
            *error = "cannot serve the console on " + g_address.host + " port " +
                     std::to_string(g_address.port) +
                     " (in use, or not an address of this machine)";
            g_server.reset();
            console_forget_token(base);
            return 0;
        }
        g_address.port = g_server->port();
        console_set_origin(g_address.host, g_address.port, g_address.loopback);
        return 1;
    });
    if (started < 0)
        *error = "cannot set up the console";
    return started > 0 ? 1 : 0;
}

int console_serve(Window *frame, Window *status, TpmiConfig configure)
{
    if (!g_server)
        return 1;
    windows_attach(frame, status);
    ui_thread_attach();
    page_routes();
    live_routes(configure);
    std::string error;
    if (!g_server->start(console_dispatch, console_body_limit, &error)) {
        host_log_line("the console does not serve: %s", error.c_str());
        return 0;
    }
    say_where();
    return 1;
}

void console_close()
{
    if (!g_server)
        return;
    px_cancel_modals();
    g_server->stop(STOP_WAIT_MS);
    g_server.reset();
    ui_thread_detach();
    windows_detach();
    console_forget_token(g_base);
}

} // namespace tolvane::host
