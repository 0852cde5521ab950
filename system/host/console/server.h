/*
 * server.h - the web console's HTTP/1.1 server: one thread that owns every
 * connection and never blocks on a client (non-blocking sockets, epoll), and a
 * small pool of workers that answer complete requests.
 *
 * A slow client cannot shut others out: each request head must arrive whole
 * within a bound, and its body within another; a client address may hold only
 * so many connections, and of those only so many of one kind (programs, whose
 * requests carry an Authorization header, and browsers), so that programs
 * holding keep-alive connections leave room for a person's browser; the number
 * of connections and of requests waiting for a worker are bounded too, and what
 * goes over a bound gets 503 (or 408, 413, 431) with a body that says which
 * bound, and its connection closes. Responses are written without blocking, each
 * within a bound. A handler runs on a worker and may take its time (it may wait
 * for the host's user-interface thread) without holding up the reading and
 * writing of other connections.
 *
 * Serves the console's routes (console/). Return contract: listen and start
 * true when done (else *error says why); nothing here throws out of a handler
 * call (a handler that throws answers 500).
 */
#ifndef TV_SYSTEM_HOST_CONSOLE_SERVER_H
#define TV_SYSTEM_HOST_CONSOLE_SERVER_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::host {

/* One request, complete: header names in lower case, the body read whole. */
struct HttpRequest {
    std::string method;
    std::string target; /* as sent: path and query */
    std::string path;   /* percent-decoded, without the query */
    std::string query;  /* after "?", not decoded */
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string peer; /* the client's address */

    /* header - the first header of that name (lower case), "" when none. */
    std::string header(std::string_view name) const;
    /* param - a field of the query or of a form body
     * (application/x-www-form-urlencoded), decoded; "" when none. */
    std::string param(std::string_view name) const;
    /* params - every value of a field of the query, then of a form body, in
     * the order sent (a form's check boxes of one name). */
    std::vector<std::string> params(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    std::string content_type = "text/html; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers; /* a value with CR or LF is dropped */
    std::string body;
    bool close = false; /* close the connection after this response */
};

using HttpHandler = std::function<void(const HttpRequest &, HttpResponse &)>;
/* The largest body the route of a request head may have (0: none). */
using BodyLimit = std::function<size_t(const HttpRequest &head)>;

struct ServerLimits {
    int head_ms = 10000;  /* a request head, from its first moment to its end */
    int body_ms = 30000;  /* its body, after the head */
    int write_ms = 30000; /* one response */
    size_t head_max = 16384;
    size_t body_max = 65536;  /* when no BodyLimit is given */
    int per_client = 64;      /* connections of one client address */
    int per_client_kind = 16; /* of those, of one kind (a program's, a browser's) */
    int connections = 512;    /* connections at once */
    int workers = 8;
    size_t waiting_max = 256; /* complete requests waiting for a worker */
};

/* What the bytes at the start of a connection make of a request head. status:
 * 0 not whole yet (wait for more), 200 whole (head_bytes of the input are the
 * head, body_length bytes of body follow), else the status to refuse it with
 * (400, 411, 413, 431) before closing the connection. */
struct HeadVerdict {
    int status = 0;
    size_t head_bytes = 0;
    size_t body_length = 0;
};

/* read_request_head - the request head at the start of in, as the server reads
 * it: the request line and headers into *request (whose peer the caller sets),
 * the body's length checked against body_limit (limits.body_max when empty). */
HeadVerdict read_request_head(std::string_view in, const ServerLimits &limits,
                              const BodyLimit &body_limit, HttpRequest *request);
/* response_bytes - a response as the server writes it (a header whose name or
 * value would break the head is left out). */
std::string response_bytes(const HttpResponse &response, bool close);
/* keeps_alive - the client lets the connection stay open after the response. */
bool keeps_alive(const HttpRequest &request);

/* url_decode - %XX and "+" (as a blank when plus_is_space) decoded. */
std::string url_decode(std::string_view text, bool plus_is_space);
/* form_field - field name of an urlencoded text ("a=1&b=2"), decoded. */
std::string form_field(std::string_view text, std::string_view name);
/* form_fields - every value of field name in an urlencoded text, decoded. */
std::vector<std::string> form_fields(std::string_view text, std::string_view name);
/* status_text - the reason phrase of a status code. */
const char *status_text(int status);

class HttpServer {
public:
    explicit HttpServer(ServerLimits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    /* listen - bind and listen on host (an IP address text) and port (0: any). */
    bool listen(const std::string &host, int port, std::string *error);
    /* port - the port listened on, 0 before listen. */
    int port() const;
    /* start - the connection thread and the workers; handler answers every
     * request, body_limit (may be empty) bounds each route's body. */
    bool start(HttpHandler handler, BodyLimit body_limit, std::string *error);
    /* stop - no new connections; the requests in hand are answered (waiting at
     * most wait_ms), then every connection closes and the threads end. */
    void stop(int wait_ms = 5000);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace tolvane::host

#endif
