/*
 * http.cpp - the console's HTTP server: the listening socket opened by
 * `run`, a fixed pool of threads with a bounded queue of connections, time-outs
 * on every read and write, small requests only, and the pages and their access
 * rule.
 *
 * Every request needs the run's token (console_access.cpp): a bearer header,
 * the console's cookie, or the token once in the address of a GET, which sets
 * the cookie (HttpOnly, SameSite=Strict) and sends the browser on to the page
 * without it. A GET never changes anything; the one request that does, a click
 * on a button or check box of the module's status window, is a POST.
 *
 * Pages: / (the status window, the module's state, its messages), /queue,
 * /stats, /messages; for programs /metrics (Prometheus text format),
 * /api/status, /api/queue and /api/stats (JSON); POST /click (form field id).
 *
 * Serves the running host (run/). Talks to window.cpp, pages.cpp,
 * notes.cpp, the statistics and the queue store, and the running host's
 * control requests (control_dispatch) for the module's state.
 * Return contract: see http.h. The token is never logged.
 */
#include "system/host/console/http.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "system/host/console/access.h"
#include "system/host/console/notes.h"
#include "system/host/console/pages.h"
#include "system/host/console/window.h"
#include "system/host/control/dispatch.h"
#include "system/host/queue/queue_json.h"
#include "system/host/services/host_log.h"
#include "system/host/services/statistics.h"
#include "system/host/store/queue_store.h"

namespace tolvane::host {

static const size_t POOL_THREADS = 4;
static const size_t POOL_QUEUE = 32; /* connections waiting for a thread */
static const size_t REQUEST_BODY_MAX = 16 * 1024;
static const time_t IO_TIMEOUT_SECONDS = 5;
static const time_t KEEP_ALIVE_SECONDS = 2;
static const size_t KEEP_ALIVE_REQUESTS = 20;
static const int CLICK_WAIT_MS = 3000;
static const int START_WAIT_MS = 3000;
static const int STOP_WAIT_MS = 10000;

static const char *const HTML = "text/html; charset=utf-8";
static const char *const JSON = "application/json";
static const char *const METRICS = "text/plain; version=0.0.4; charset=utf-8";

/* The GET pages; a token in the address leads to one of them. */
static const char *const PAGES[] = {"/",        "/queue",      "/stats",     "/messages",
                                    "/metrics", "/api/status", "/api/queue", "/api/stats"};

/* ConsolePool - the server's threads: a fixed number, and a queue of connections
 * that holds the listener back when it is full. */
class ConsolePool : public httplib::TaskQueue {
public:
    ConsolePool(size_t threads, size_t limit) : limit_(limit)
    {
        for (size_t i = 0; i < threads; i++)
            threads_.emplace_back([this] { work(); });
    }
    void enqueue(std::function<void()> fn) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [this] { return jobs_.size() < limit_ || stop_; });
        jobs_.push_back(std::move(fn));
        ready_.notify_one();
    }
    void shutdown() override
    {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stop_ = true;
        }
        ready_.notify_all();
        room_.notify_all();
        for (std::thread &t : threads_)
            t.join();
        threads_.clear();
    }

private:
    void work()
    {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
                if (jobs_.empty())
                    return;
                fn = std::move(jobs_.front());
                jobs_.pop_front();
                room_.notify_one();
            }
            fn();
        }
    }
    size_t limit_;
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    bool stop_ = false;
};

static httplib::Server *g_server = nullptr;
static std::thread g_listen_thread;
static std::atomic<bool> g_listen_done{false};
static std::string g_base;

/* module_state - the module's online and paused bits, through the control requests. */
static ConsoleState module_state()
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

/* queue_text - the queue as `tolvane queue --json` gives it. */
static std::string queue_text()
{
    std::vector<StoreJob> jobs;
    if (!queue_store().list_jobs(&jobs))
        return "null";
    return queue_json_text(jobs);
}

/* refuse - 401 with the page that says what is needed; the connection closes,
 * since a body that was sent is not read. */
static void refuse(httplib::Response &res)
{
    res.status = 401;
    res.set_header("WWW-Authenticate", "Bearer realm=\"tolvane console\"");
    res.set_header("Connection", "close");
    res.set_content(console_page_refused(), HTML);
}

/* known_page - path when it is one of the GET pages, else "/". */
static std::string known_page(const std::string &path)
{
    for (const char *p : PAGES)
        if (path == p)
            return p;
    return "/";
}

/* check_access - the console's one access rule, before any page is chosen. */
static httplib::Server::HandlerResponse check_access(const httplib::Request &req,
                                                     httplib::Response &res)
{
    if (req.method == "GET" && req.has_param("token")) {
        if (!console_token_matches(req.get_param_value("token"))) {
            refuse(res);
            return httplib::Server::HandlerResponse::Handled;
        }
        /* the token leaves the address bar; the cookie carries it from now on */
        res.status = 303;
        res.set_header("Location", known_page(req.path));
        res.set_header("Set-Cookie", console_cookie_header());
        return httplib::Server::HandlerResponse::Handled;
    }
    std::string bearer = console_bearer_token(req.get_header_value("Authorization"));
    std::string cookie = console_cookie_token(req.get_header_value("Cookie"));
    if ((!bearer.empty() && console_token_matches(bearer)) ||
        (!cookie.empty() && console_token_matches(cookie)))
        return httplib::Server::HandlerResponse::Unhandled;
    refuse(res);
    return httplib::Server::HandlerResponse::Handled;
}

/* guarded - a handler that answers 500 instead of letting anything escape. */
static httplib::Server::Handler guarded(void (*handler)(const httplib::Request &,
                                                        httplib::Response &))
{
    return [handler](const httplib::Request &req, httplib::Response &res) {
        try {
            handler(req, res);
        } catch (...) {
            res.status = 500;
            res.set_content("the console could not make this page\n", "text/plain");
        }
    };
}

/* status_page - /: the module's status window. */
static void status_page(const httplib::Request &, httplib::Response &res)
{
    ConsoleWindowView view;
    bool have = console_window_view(&view) != 0;
    res.set_content(console_page_status(have ? &view : nullptr, module_state(), console_notes(),
                                        console_help_topics()),
                    HTML);
}

/* status_api - /api/status. */
static void status_api(const httplib::Request &, httplib::Response &res)
{
    ConsoleWindowView view;
    bool have = console_window_view(&view) != 0;
    res.set_content(console_status_json(have ? &view : nullptr, module_state(), console_notes(),
                                        console_help_topics()),
                    JSON);
}

static void queue_page(const httplib::Request &, httplib::Response &res)
{
    res.set_content(console_page_queue(queue_text()), HTML);
}

static void queue_api(const httplib::Request &, httplib::Response &res)
{
    res.set_content(queue_text(), JSON);
}

static void stats_page(const httplib::Request &, httplib::Response &res)
{
    stats_flush();
    res.set_content(console_page_stats(stats_json()), HTML);
}

static void stats_api(const httplib::Request &, httplib::Response &res)
{
    stats_flush();
    res.set_content(stats_json(), JSON);
}

static void metrics(const httplib::Request &, httplib::Response &res)
{
    stats_flush();
    res.set_content(stats_prometheus(), METRICS);
}

static void messages_page(const httplib::Request &, httplib::Response &res)
{
    res.set_content(console_page_messages(console_notes(), console_help_topics()), HTML);
}

/* click - POST /click: a click on item id of the status window. */
static void click(const httplib::Request &req, httplib::Response &res)
{
    std::string text = req.get_param_value("id");
    char *end = nullptr;
    long id = text.empty() ? -1 : strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != 0 || id < 0 || id > 0xffff) {
        res.status = 400;
        res.set_content("the click needs the item number (field id)\n", "text/plain");
        return;
    }
    int done = console_window_click((int32_t)id, CLICK_WAIT_MS);
    if (done == 1) {
        res.status = 303;
        res.set_header("Location", "/");
        return;
    }
    res.status = done == 0 ? 409 : 503;
    res.set_content(done == 0 ? "no enabled button or check box has that number\n"
                              : "the window did not take the click in time\n",
                    "text/plain");
}

/* post_only - a GET to the address of a POST. */
static void post_only(const httplib::Request &, httplib::Response &res)
{
    res.status = 405;
    res.set_header("Allow", "POST");
    res.set_content("a click is made with POST\n", "text/plain");
}

/* configure - limits, headers, the access rule and the pages of a new server. */
static void configure(httplib::Server *svr)
{
    svr->new_task_queue = [] { return new ConsolePool(POOL_THREADS, POOL_QUEUE); };
    svr->set_read_timeout(IO_TIMEOUT_SECONDS, 0);
    svr->set_write_timeout(IO_TIMEOUT_SECONDS, 0);
    svr->set_keep_alive_timeout(KEEP_ALIVE_SECONDS);
    svr->set_keep_alive_max_count(KEEP_ALIVE_REQUESTS);
    svr->set_payload_max_length(REQUEST_BODY_MAX);
    svr->set_default_headers(
        {{"Cache-Control", "no-store"},
         {"X-Content-Type-Options", "nosniff"},
         {"Referrer-Policy", "no-referrer"},
         {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; "
                                     "form-action 'self'; frame-ancestors 'none'"}});
    svr->set_pre_routing_handler(check_access);
    svr->Get("/", guarded(status_page));
    svr->Get("/api/status", guarded(status_api));
    svr->Get("/queue", guarded(queue_page));
    svr->Get("/api/queue", guarded(queue_api));
    svr->Get("/stats", guarded(stats_page));
    svr->Get("/api/stats", guarded(stats_api));
    svr->Get("/metrics", guarded(metrics));
    svr->Get("/messages", guarded(messages_page));
    svr->Post("/click", guarded(click));
    svr->Get("/click", guarded(post_only));
}

/* console_open - token, server and listening socket, when a console was asked for. */
int console_open(const std::string &base, std::string *error)
{
    ConsoleAddress address;
    if (!console_configured(&address))
        return 1;
    try {
        if (!console_make_token(base, error))
            return 0;
        g_base = base;
        g_server = new httplib::Server;
        configure(g_server);
        if (!g_server->bind_to_port(address.host, address.port)) {
            *error = "cannot serve the console on " + address.host + " port " +
                     std::to_string(address.port) + " (in use, or not an address of this machine)";
            delete g_server;
            g_server = nullptr;
            console_forget_token(base);
            return 0;
        }
    } catch (...) {
        *error = "cannot set up the console";
        return 0;
    }
    return 1;
}

/* console_serve - the listener's thread; returns once it accepts. */
int console_serve(Window *frame, Window *status)
{
    if (!g_server)
        return 1;
    console_window_attach(frame, status);
    try {
        g_listen_done.store(false);
        g_listen_thread = std::thread([] {
            g_server->listen_after_bind();
            g_listen_done.store(true);
        });
    } catch (...) {
        return 0;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(START_WAIT_MS);
    while (!g_server->is_running() && !g_listen_done.load() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ConsoleAddress address;
    console_configured(&address);
    bool v6 = address.host.find(':') != std::string::npos;
    host_log_line("console on http://%s%s%s:%d/ (its token is in %s/%s)", v6 ? "[" : "",
                  address.host.c_str(), v6 ? "]" : "", address.port, g_base.c_str(),
                  CONSOLE_TOKEN_FILE);
    if (!g_log_to_stderr.load())
        fprintf(stderr, "tolvane: console on http://%s%s%s:%d/ (its token is in %s/%s)\n",
                v6 ? "[" : "", address.host.c_str(), v6 ? "]" : "", address.port, g_base.c_str(),
                CONSOLE_TOKEN_FILE);
    return g_server->is_running() ? 1 : 0;
}

/* console_close - stop the listener, let the requests in hand finish, drop the token. */
void console_close()
{
    if (!g_server)
        return;
    console_window_detach();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(STOP_WAIT_MS);
    /* stop() acts only on a listener that runs, and only once */
    while (g_listen_thread.joinable() && !g_listen_done.load() && !g_server->is_running() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!g_listen_done.load())
        g_server->stop();
    while (g_listen_thread.joinable() && !g_listen_done.load() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bool gone = g_listen_done.load();
    if (g_listen_thread.joinable()) {
        if (gone)
            g_listen_thread.join();
        else
            g_listen_thread.detach(); /* the process ends without waiting for it */
    }
    if (gone) {
        delete g_server;
        g_server = nullptr;
    }
    console_forget_token(g_base);
}

} // namespace tolvane::host
