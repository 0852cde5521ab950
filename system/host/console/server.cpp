/*
 * server.cpp - the web console's HTTP/1.1 server (server.h): the connection
 * thread with its epoll loop, request heads and bodies read against their
 * deadlines, the bounds on connections per client and in all, the workers
 * that run the handler, and responses written without blocking.
 *
 * The connection thread owns every connection record; workers see only a copy
 * of the request and hand back the response's bytes through a queue and an
 * eventfd. Nothing a client sends or fails to send can hold the connection
 * thread: every socket is non-blocking and every phase has a deadline.
 *
 * Serves console/ (the routes). Talks to the kernel's sockets only.
 */
#include "system/host/console/server.h"

#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

#include "system/host/util/guard.h"

namespace tolvane::host {

namespace {

using Clock = std::chrono::steady_clock;

// Bounds how late a deadline can be noticed: the loop calls expire after each epoll_wait, and that
// returns after 100 ms even when no socket stirs.
constexpr int LOOP_WAIT_MS = 100;
// Sockets beyond this number are not lost: epoll is used level-triggered here, so whatever is
// still ready is reported again in the next turn.
constexpr int EVENTS_PER_TURN = 64;
constexpr size_t READ_CHUNK = 16384;
// The ":version" marker that parse_head adds for HTTP/1.0 counts too, so such a request may carry
// 99 headers of its own, one of HTTP/1.1 may carry 100.
constexpr size_t HEADERS_MAX = 100;

// A kept connection goes round head, body, working, writing and back to head. A refusal jumps from
// head or body straight to writing and then closes. expire looks at the deadline in all phases but
// working, where the wait is for the console's own handler.
enum class Phase { head, body, working, writing };

struct Connection {
    int fd = -1;
    // Names the connection to the workers in place of fd: the kernel gives a closed descriptor's
    // number to the next client, while ids only count up, so a late answer cannot reach a
    // stranger.
    uint64_t id = 0;
    std::string peer;
    Phase phase = Phase::head;
    // May hold the start of the next request as well, when a client sends several without waiting;
    // advance removes just the bytes of the one it takes.
    std::string in;  /* bytes read and not yet used */
    std::string out; /* the response being written */
    size_t sent = 0;
    size_t body_expected = 0;
    bool close_after = false;
    // Set when a phase begins and not moved by the bytes that arrive, so a client that sends one
    // byte at a time gains no time by it.
    Clock::time_point deadline;
    HttpRequest request;
    int kind = -1; /* ClientKind of its first request, -1 before one */
};

/* The budgets of one client address: programs (their requests carry an
 * Authorization header) and browsers (a cookie) count apart. */
enum ClientKind { KIND_PROGRAM = 0, KIND_BROWSER = 1, KINDS = 2 };

// Indexed by ClientKind, so the order must follow that enum; within_budget puts these words in its
// refusal.
const char *const kKindNames[KINDS] = {"programs", "browsers"};

// A request with neither header counts as a browser's, since only Authorization is looked at. The
// token itself is not checked at this point.
ClientKind kind_of(const HttpRequest &request)
{
    return request.header("authorization").empty() ? KIND_BROWSER : KIND_PROGRAM;
}

// What a worker hands back: take_finished looks up the id and gives bytes and close to respond.
// The id may no longer be known, and then the answer is dropped.
struct Finished {
    uint64_t id;
    std::string bytes;
    bool close;
};

// lower - text in lower case (ASCII).
std::string lower(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// token_char - a character allowed in a method or a header name.
bool token_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// trim - text without blanks and tabs around it.
std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// one_line - a header text that holds no line break.
bool one_line(std::string_view text)
{
    return text.find_first_of("\r\n") == std::string_view::npos;
}

// parse_head - the request line and headers; false for a malformed head.
bool parse_head(std::string_view head, HttpRequest *request)
{
    // The request line must be exactly three parts with single spaces. In "GET /a?b=1 HTTP/1.1"
    // sp1 is 3 and sp2 is 10, which gives the method from 0, the target "/a?b=1" from 4 and the
    // version from 11; a further space fails the request.
    size_t end = head.find("\r\n");
    std::string_view line = head.substr(0, end);
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp1 == 0 || sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != line.npos)
        return false;
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    for (char c : method)
        if (!token_char(c))
            return false;
    if (target.empty() || target.front() != '/' || (version != "HTTP/1.1" && version != "HTTP/1.0"))
        return false;
    // Checks the target as it was sent, before decoding. An encoded %0A passes and becomes a line
    // feed in path, so code that puts the path in a header must look again, as without_token in
    // routes.cpp does.
    for (char c : target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            return false;
    request->method = method;
    request->target = target;
    size_t q = target.find('?');
    // A plus sign stays a plus in the path; only form text uses it for a space. The query is kept
    // encoded, because it has to be split at '&' and '=' before its parts are decoded.
    request->path = url_decode(target.substr(0, q), false);
    request->query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
    // The version is kept as a pseudo header for keeps_alive. A client cannot send this name
    // itself: a field that begins with a colon is refused below.
    if (version == "HTTP/1.0")
        request->headers.emplace_back(":version", "1.0");

    size_t at = end == std::string_view::npos ? head.size() : end + 2;
    while (at < head.size()) {
        size_t next = head.find("\r\n", at);
        std::string_view field = head.substr(at, next == head.npos ? head.npos : next - at);
        at = next == head.npos ? head.size() : next + 2;
        if (field.empty())
            continue;
        // A field with no colon or with no name before it fails the whole head, as does one with a
        // blank before its colon. A folded line, which begins with a blank or tab, is refused for
        // the same reason.
        size_t colon = field.find(':');
        if (colon == 0 || colon == field.npos || request->headers.size() >= HEADERS_MAX)
            return false;
        for (char c : field.substr(0, colon))
            if (!token_char(c))
                return false;
        // Names are stored in lower case, which is what lets HttpRequest::header compare them
        // exactly.
        request->headers.emplace_back(lower(field.substr(0, colon)),
                                      std::string(trim(field.substr(colon + 1))));
    }
    return true;
}

// content_length - the body's length from the head; false when it is unusable.
bool content_length(const HttpRequest &request, size_t *length, int *status)
{
    *length = 0;
    // Bodies are cut from the stream by their length alone, so a chunked one would leave its bytes
    // to be read as the next request.
    if (!request.header("transfer-encoding").empty()) {
        *status = 411; /* only bodies of a stated length */
        return false;
    }
    bool seen = false;
    for (const auto &[name, value] : request.headers) {
        if (name != "content-length")
            continue;
        // Fifteen digits at most keep the value below 10^15, so stoull can neither overflow nor
        // throw.
        if (value.empty() || value.size() > 15 ||
            value.find_first_not_of("0123456789") != std::string::npos) {
            *status = 400;
            return false;
        }
        size_t n = std::stoull(value);
        // A repeated Content-Length passes when the numbers agree (5 and 05 do) and is a 400 when
        // they differ, since it would be unclear where the next request begins.
        if (seen && n != *length) {
            *status = 400;
            return false;
        }
        seen = true;
        *length = n;
    }
    return true;
}

// peer_text - the address of a connected client.
std::string peer_text(const sockaddr_storage &addr)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (addr.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(addr).sin_addr, text,
                  sizeof text);
    else if (addr.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(addr).sin6_addr, text,
                  sizeof text);
    return text;
}

} // namespace

// Judges the bytes read so far without consuming them. Status 0 means that the head is not
// complete and advance waits for more; 200 means that head_bytes can be removed and body_length
// bytes follow; another status is the refusal to send. The request must come in empty, as
// parse_head appends to its headers.
HeadVerdict read_request_head(std::string_view in, const ServerLimits &limits,
                              const BodyLimit &body_limit, HttpRequest *request)
{
    HeadVerdict verdict;
    size_t end = in.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        if (in.size() > limits.head_max)
            verdict.status = 431;
        return verdict;
    }
    // Needed beside the check above: a head that arrives whole in one read already has its end,
    // and would otherwise pass at any size.
    if (end + 4 > limits.head_max) {
        verdict.status = 431;
        return verdict;
    }
    // Keeps the last header's line break and leaves out the empty line. For "GET / HTTP/1.1",
    // "Host: a" and the empty line, end is 23: parse_head gets 25 bytes and head_bytes becomes 27.
    if (!parse_head(in.substr(0, end + 2), request)) {
        verdict.status = 400;
        return verdict;
    }
    verdict.status = 400;
    if (!content_length(*request, &verdict.body_length, &verdict.status))
        return verdict;
    // The limit is known from the head, so a body that is too large is refused before it is
    // stored. The callback runs on the connection thread, outside guarded_call: it must be quick
    // and must not throw. With console_body_limit an unknown path allows 0 bytes, so a body sent
    // there gives 413 and not 404.
    size_t allowed = body_limit ? body_limit(*request) : limits.body_max;
    if (verdict.body_length > allowed) {
        verdict.status = 413;
        return verdict;
    }
    verdict.status = 200;
    verdict.head_bytes = end + 4;
    return verdict;
}

// The two versions have opposite defaults: HTTP/1.0 closes unless the client asks for keep-alive,
// HTTP/1.1 stays open unless it says close.
bool keeps_alive(const HttpRequest &request)
{
    std::string connection = lower(request.header("connection"));
    if (!request.header(":version").empty())
        return connection.find("keep-alive") != std::string::npos;
    return connection.find("close") == std::string::npos;
}

std::string response_bytes(const HttpResponse &response, bool close)
{
    std::string out =
        "HTTP/1.1 " + std::to_string(response.status) + " " + status_text(response.status) + "\r\n";
    if (one_line(response.content_type) && !response.content_type.empty())
        out += "Content-Type: " + response.content_type + "\r\n";
    // Sent with an empty body too (as 0), because on a kept connection it is how the client finds
    // the end of the response.
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    // A header whose name or value has a line break is left out, since it would start a header
    // line of its own or end the head early. Each pair gets its own line, so several Set-Cookie
    // headers all go out.
    for (const auto &[name, value] : response.headers)
        if (!name.empty() && one_line(name) && one_line(value) &&
            name.find(':') == std::string::npos)
            out += name + ": " + value + "\r\n";
    out += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    out += response.body;
    return out;
}

// Gives the first header of that name, or "" when there is none, so a missing and an empty header
// look alike. The name must be asked for in lower case.
std::string HttpRequest::header(std::string_view name) const
{
    for (const auto &[key, value] : headers)
        if (key == name)
            return value;
    return "";
}

// The query wins over the form body. An empty value in the query counts as absent, so "?csrf="
// still lets the body's csrf field be found.
std::string HttpRequest::param(std::string_view name) const
{
    std::string value = form_field(query, name);
    if (!value.empty())
        return value;
    // Compared as a prefix, so that a content type with a parameter such as "; charset=utf-8"
    // still counts as a form.
    if (lower(header("content-type")).rfind("application/x-www-form-urlencoded", 0) == 0)
        return form_field(body, name);
    return "";
}

std::vector<std::string> HttpRequest::params(std::string_view name) const
{
    std::vector<std::string> values = form_fields(query, name);
    if (lower(header("content-type")).rfind("application/x-www-form-urlencoded", 0) == 0)
        for (std::string &v : form_fields(body, name))
            values.push_back(std::move(v));
    return values;
}

std::string url_decode(std::string_view text, bool plus_is_space)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        auto hex = [](char h) {
            if (h >= '0' && h <= '9')
                return h - '0';
            if (h >= 'a' && h <= 'f')
                return h - 'a' + 10;
            if (h >= 'A' && h <= 'F')
                return h - 'A' + 10;
            return -1;
        };
        // Both digits must be there and valid: "%2F" gives 2 * 16 + 15 = 47, a slash. A "%" with
        // anything else after it, or too near the end, stays in the text as it is.
        if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// Splits first and decodes after, so an encoded "&" or "=" stays part of its value. From
// "a=1&b&a=2" the name a gives "1" and "2", and b, which has no "=", gives one empty value.
std::vector<std::string> form_fields(std::string_view text, std::string_view name)
{
    std::vector<std::string> values;
    size_t at = 0;
    // at may equal the size: empty text, or text ending in "&", is read as having one last empty
    // pair, which matches only an empty name.
    while (at <= text.size()) {
        size_t end = text.find('&', at);
        std::string_view pair = text.substr(at, end == text.npos ? text.npos : end - at);
        size_t eq = pair.find('=');
        if (url_decode(pair.substr(0, eq), true) == name)
            values.push_back(eq == pair.npos ? "" : url_decode(pair.substr(eq + 1), true));
        if (end == text.npos)
            break;
        at = end + 1;
    }
    return values;
}

std::string form_field(std::string_view text, std::string_view name)
{
    std::vector<std::string> values = form_fields(text, name);
    return values.empty() ? "" : values.front();
}

const char *status_text(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 303:
        return "See Other";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 411:
        return "Length Required";
    case 413:
        return "Content Too Large";
    case 421:
        return "Misdirected Request";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

struct HttpServer::Impl {
    ServerLimits limits;
    int listen_fd = -1;
    int epoll_fd = -1;
    int wake_fd = -1;
    int bound_port = 0;
    HttpHandler handler;
    BodyLimit body_limit;
    std::thread loop_thread;
    std::vector<std::thread> workers;

    // Guards only what the connection thread and the workers share. The maps further down have no
    // lock, so only the connection thread may touch them while it runs.
    std::mutex mutex; /* work, finished, workers_stop */
    std::condition_variable work_ready;
    std::deque<std::pair<uint64_t, HttpRequest>> work;
    std::deque<Finished> finished;
    bool workers_stop = false;
    std::atomic<bool> stop_requested{false};
    int stop_wait_ms = 5000;

    /* the connection thread's own */
    std::unordered_map<int, std::unique_ptr<Connection>> connections;
    // Points into connections, which owns the records; the two must gain and lose entries
    // together.
    std::unordered_map<uint64_t, Connection *> by_id;
    // Counts every open connection of an address, from accept to close. per_kind counts only those
    // whose first request was admitted, so an open connection that has sent nothing is in the
    // first map alone.
    std::unordered_map<std::string, int> per_client;
    std::unordered_map<std::string, std::array<int, KINDS>> per_kind;
    uint64_t next_id = 1;

    // Gets the loop out of epoll_wait at once. The eventfd adds up the writes, so one read clears
    // several wakes, and a write that fails because the counter is full does no harm: the
    // descriptor is readable already.
    void wake()
    {
        uint64_t one = 1;
        ssize_t ignored = write(wake_fd, &one, sizeof one);
        (void)ignored;
    }

    void watch(Connection *c, uint32_t events)
    {
        epoll_event ev{};
        ev.events = events;
        ev.data.fd = c->fd;
        epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c->fd, &ev);
    }

    // Gives back the connection's places and then destroys it: c is gone after this call, and so
    // may it be after any method that can lead here, such as respond, refuse, write_some, advance
    // and read_some. The callers return without touching c again.
    void close_connection(Connection *c)
    {
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c->fd, nullptr);
        close(c->fd);
        // Entries that fall to zero are removed, otherwise the maps would grow with every address
        // ever seen.
        if (--per_client[c->peer] <= 0)
            per_client.erase(c->peer);
        if (c->kind >= 0) {
            std::array<int, KINDS> &kinds = per_kind[c->peer];
            kinds[c->kind]--;
            if (kinds[KIND_PROGRAM] <= 0 && kinds[KIND_BROWSER] <= 0)
                per_kind.erase(c->peer);
        }
        by_id.erase(c->id);
        // Must stay last: erasing the entry frees the record that c points to.
        connections.erase(c->fd);
    }

    // respond - write bytes as the connection's response (the connection thread).
    void respond(Connection *c, std::string bytes, bool close)
    {
        c->out = std::move(bytes);
        c->sent = 0;
        c->close_after = close;
        c->phase = Phase::writing;
        // One deadline for the whole response; partial progress in write_some does not extend it.
        c->deadline = Clock::now() + std::chrono::milliseconds(limits.write_ms);
        watch(c, EPOLLOUT);
        // Tries at once instead of waiting for an epoll turn. If the socket takes everything, the
        // connection may already be closed, or be at its next request, when this returns.
        write_some(c);
    }

    void refuse(Connection *c, int status, const std::string &why = "")
    {
        HttpResponse r;
        r.status = status;
        r.content_type = "text/plain; charset=utf-8";
        r.body = std::string(status_text(status)) + (why.empty() ? "" : ": " + why) + "\n";
        respond(c, response_bytes(r, true), true);
    }

    // within_budget - a connection's first request takes a place of its kind;
    // false (refused) when its client address has none left.
    bool within_budget(Connection *c)
    {
        // The place is taken once per connection and given back on closing, so later requests on a
        // kept connection cost nothing more and do not change its kind, whatever headers they
        // carry.
        if (c->kind >= 0)
            return true;
        ClientKind kind = kind_of(c->request);
        std::array<int, KINDS> &kinds = per_kind.try_emplace(c->peer).first->second;
        if (kinds[kind] >= limits.per_client_kind) {
            // kind is still -1 here, so the close that follows the refusal takes nothing from
            // per_kind.
            refuse(c, 503,
                   "this address holds " + std::to_string(limits.per_client_kind) +
                       " connections of " + kKindNames[kind] +
                       " already, as many as the console gives one address; close one (an idle "
                       "keep-alive connection) or try again later");
            return false;
        }
        kinds[kind]++;
        c->kind = kind;
        return true;
    }

    // write_some - as much of the response as the socket takes now.
    void write_some(Connection *c)
    {
        // Runs until all is sent or the socket is full. In the latter case EPOLLOUT is still being
        // watched, and the loop calls this again, which goes on from sent.
        while (c->sent < c->out.size()) {
            ssize_t n = send(c->fd, c->out.data() + c->sent, c->out.size() - c->sent,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                c->sent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            if (n < 0 && errno == EINTR)
                continue;
            close_connection(c);
            return;
        }
        // During a stop a kept connection is closed after its response as well, so that the loop
        // can run out of connections.
        if (c->close_after || stop_requested.load()) {
            close_connection(c);
            return;
        }
        c->out.clear();
        c->phase = Phase::head;
        c->request = HttpRequest{};
        c->deadline = Clock::now() + std::chrono::milliseconds(limits.head_ms);
        watch(c, EPOLLIN | EPOLLRDHUP);
        // Bytes of a next request may already be in c->in. They have left the socket, so epoll
        // would not report them, and without this call the request would wait for more input or
        // its deadline.
        advance(c);
    }

    // advance - use what was read: a head, then a body, then hand it to a worker.
    void advance(Connection *c)
    {
        if (c->phase == Phase::head) {
            // The head is read again from its first byte on every call until it is complete, so
            // nothing of an earlier try may remain.
            c->request = HttpRequest{};
            c->request.peer = c->peer;
            HeadVerdict head = read_request_head(c->in, limits, body_limit, &c->request);
            if (head.status == 0)
                return;
            if (head.status != 200) {
                refuse(c, head.status);
                return;
            }
            if (!within_budget(c))
                return;
            c->in.erase(0, head.head_bytes);
            c->body_expected = head.body_length;
            c->phase = Phase::body;
            // The body gets a time of its own from here. With no body, body_expected is 0 and the
            // test below passes at once.
            c->deadline = Clock::now() + std::chrono::milliseconds(limits.body_ms);
        }
        if (c->phase != Phase::body || c->in.size() < c->body_expected)
            return;
        c->request.body = c->in.substr(0, c->body_expected);
        c->in.erase(0, c->body_expected);
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (work.size() >= limits.waiting_max) {
                // Called with the mutex held, so nothing that refuse leads to may lock it. It does
                // not: the response closes the connection and does not go on to another request.
                refuse(c, 503,
                       std::to_string(limits.waiting_max) +
                           " requests wait for the console already; try again shortly");
                return;
            }
            // waiting_max counts requests still in the queue; those that workers have taken are
            // not in it.
            work.emplace_back(c->id, c->request);
        }
        work_ready.notify_one();
        // Setting this after the request is queued is no race: even if a worker has finished
        // already, its answer is taken up by take_finished on this same thread.
        c->phase = Phase::working;
        // Stops reading while the handler runs, so further input waits in the kernel. Epoll
        // reports EPOLLHUP and EPOLLERR even with no events asked for, and the loop then closes
        // the connection.
        watch(c, 0);
    }

    // read_some - what the client sent; false when the connection went.
    void read_some(Connection *c)
    {
        char buffer[READ_CHUNK];
        for (;;) {
            ssize_t n = recv(c->fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                c->in.append(buffer, static_cast<size_t>(n));
                // Keeps a fast sender from filling memory or holding the loop. What is left in the
                // socket is reported again, if the connection still reads after advance.
                if (c->in.size() > limits.head_max + c->body_expected + READ_CHUNK)
                    break; /* more than the phase can use: look at it first */
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            close_connection(c); /* closed by the client, or an error */
            return;
        }
        advance(c);
    }

    void accept_all()
    {
        for (;;) {
            sockaddr_storage addr{};
            socklen_t len = sizeof addr;
            int fd = accept4(listen_fd, reinterpret_cast<sockaddr *>(&addr), &len,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return;
            std::string peer = peer_text(addr);
            // Asking per_client for an unknown address creates an entry of 0, which is why the
            // refusal below removes it again.
            if (stop_requested.load() ||
                static_cast<int>(connections.size()) >= limits.connections ||
                per_client[peer] >= limits.per_client) {
                bool address_full = per_client[peer] >= limits.per_client;
                if (per_client[peer] == 0)
                    per_client.erase(peer);
                HttpResponse r;
                r.status = 503;
                r.content_type = "text/plain; charset=utf-8";
                r.body = stop_requested.load() ? "Service Unavailable: the console is stopping\n"
                         : address_full
                             ? "Service Unavailable: this address holds " +
                                   std::to_string(limits.per_client) +
                                   " connections already, as many as the console gives one "
                                   "address\n"
                             : "Service Unavailable: the console holds " +
                                   std::to_string(limits.connections) +
                                   " connections already; try again later\n";
                std::string busy = response_bytes(r, true);
                // One try without waiting, as the client is not recorded and has no deadline. The
                // short text normally fits the empty send buffer of a new socket.
                ssize_t ignored = send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                (void)ignored;
                close(fd);
                continue;
            }
            auto c = std::make_unique<Connection>();
            c->fd = fd;
            c->id = next_id++;
            c->peer = peer;
            c->deadline = Clock::now() + std::chrono::milliseconds(limits.head_ms);
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP;
            ev.data.fd = fd;
            if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
                close(fd);
                continue;
            }
            // Counted only once epoll has accepted the socket, as the failure path above closes
            // the descriptor without going through close_connection.
            per_client[peer]++;
            by_id[c->id] = c.get();
            connections[fd] = std::move(c);
        }
    }

    void take_finished()
    {
        std::deque<Finished> ready;
        {
            std::lock_guard<std::mutex> guard(mutex);
            // Swapped out under the lock and answered outside it, because respond can reach
            // advance, which locks the same mutex to queue a next request.
            ready.swap(finished);
        }
        for (Finished &f : ready) {
            auto it = by_id.find(f.id);
            // Not found when the connection closed while its handler ran; the answer is then
            // dropped.
            if (it != by_id.end())
                respond(it->second, std::move(f.bytes), f.close);
        }
    }

    void expire(Clock::time_point now)
    {
        // Collected first, since close_connection erases from the map that is being walked.
        std::vector<Connection *> late;
        for (auto &[fd, c] : connections)
            if (c->phase != Phase::working && c->deadline <= now)
                late.push_back(c.get());
        for (Connection *c : late) {
            // Only a client that had begun a request is told 408. An idle kept connection is
            // closed silently, and one in writing must not get a second response in the middle of
            // the first.
            bool started = c->phase == Phase::body || (c->phase == Phase::head && !c->in.empty());
            if (started) {
                HttpResponse r;
                r.status = 408;
                r.content_type = "text/plain; charset=utf-8";
                r.body = "Request Timeout\n";
                std::string bytes = response_bytes(r, true);
                ssize_t ignored =
                    send(c->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                (void)ignored;
            }
            close_connection(c);
        }
    }

    void loop()
    {
        epoll_event events[EVENTS_PER_TURN];
        Clock::time_point stop_by{};
        bool listening = true;
        for (;;) {
            // Gives -1 when a signal interrupts it; the loop over events is then skipped and the
            // rest of the turn runs as usual.
            int n = epoll_wait(epoll_fd, events, EVENTS_PER_TURN, LOOP_WAIT_MS);
            for (int i = 0; i < n; i++) {
                int fd = events[i].data.fd;
                if (fd == listen_fd) {
                    accept_all();
                    continue;
                }
                if (fd == wake_fd) {
                    uint64_t count;
                    ssize_t ignored = read(wake_fd, &count, sizeof count);
                    (void)ignored;
                    continue;
                }
                // Looked up anew for each event, since an earlier one in the same batch may have
                // closed connections.
                auto it = connections.find(fd);
                if (it == connections.end())
                    continue;
                Connection *c = it->second.get();
                uint32_t what = events[i].events;
                if (c->phase == Phase::writing && (what & EPOLLOUT))
                    write_some(c);
                else if ((c->phase == Phase::head || c->phase == Phase::body) &&
                         (what & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
                    read_some(c);
                else if (what & (EPOLLHUP | EPOLLERR))
                    close_connection(c);
            }
            // Done every turn and not just after a wake, and before expire, so that finished
            // answers enter writing with a fresh deadline.
            take_finished();
            Clock::time_point now = Clock::now();
            expire(now);
            if (stop_requested.load()) {
                // True only in the first turn after the stop request, so the listener is removed,
                // the idle connections closed and the time limit set once. Connections with a
                // request under way may go on until stop_by; with a wait of 0 the loop ends in
                // this same turn.
                if (listening) {
                    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, listen_fd, nullptr);
                    listening = false;
                    stop_by = now + std::chrono::milliseconds(stop_wait_ms);
                    std::vector<Connection *> idle;
                    for (auto &[fd, c] : connections)
                        if (c->phase == Phase::head && c->in.empty())
                            idle.push_back(c.get());
                    for (Connection *c : idle)
                        close_connection(c);
                }
                if (connections.empty() || now >= stop_by)
                    break;
            }
        }
        while (!connections.empty())
            close_connection(connections.begin()->second.get());
    }

    void work_loop()
    {
        for (;;) {
            std::pair<uint64_t, HttpRequest> item;
            {
                std::unique_lock<std::mutex> lock(mutex);
                work_ready.wait(lock, [this] { return workers_stop || !work.empty(); });
                // Leaves only when the queue is empty, so requests still waiting at a stop are run
                // to their end, even if their connections are gone.
                if (work.empty())
                    return;
                item = std::move(work.front());
                work.pop_front();
            }
            HttpResponse response;
            // Runs without the lock and on several workers at once, so the handler must be
            // thread-safe. If the call fails, what the handler had filled in is thrown away and a
            // plain 500 is sent.
            if (!guarded_call("console request", [&] { handler(item.second, response); })) {
                response = HttpResponse{};
                response.status = 500;
                response.content_type = "text/plain; charset=utf-8";
                response.body = "Internal Server Error\n";
                response.close = true;
            }
            bool close = response.close || !keeps_alive(item.second);
            std::string bytes = response_bytes(response, close);
            {
                std::lock_guard<std::mutex> guard(mutex);
                finished.push_back(Finished{item.first, std::move(bytes), close});
            }
            wake();
        }
    }
};

HttpServer::HttpServer(ServerLimits limits) : impl_(std::make_unique<Impl>())
{
    impl_->limits = limits;
}

HttpServer::~HttpServer()
{
    // The threads use impl_ by reference, so they must have ended before it is destroyed. After an
    // earlier stop this returns at once.
    stop(0);
    if (impl_->listen_fd >= 0)
        close(impl_->listen_fd);
}

bool HttpServer::listen(const std::string &host, int port, std::string *error)
{
    sockaddr_storage addr{};
    socklen_t len = 0;
    // A colon marks an IPv6 address. inet_pton takes numeric addresses only, so a name such as
    // "localhost" is refused as not an address.
    int family = host.find(':') == std::string::npos ? AF_INET : AF_INET6;
    if (family == AF_INET) {
        auto &a = reinterpret_cast<sockaddr_in &>(addr);
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
            *error = "not an address: " + host;
            return false;
        }
        len = sizeof a;
    } else {
        auto &a = reinterpret_cast<sockaddr_in6 &>(addr);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET6, host.c_str(), &a.sin6_addr) != 1) {
            *error = "not an address: " + host;
            return false;
        }
        len = sizeof a;
    }
    int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    // SO_REUSEADDR lets a restarted console bind its port while connections of the previous run
    // linger in TIME_WAIT.
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 || ::listen(fd, 128) != 0) {
        *error = std::string("cannot listen on ") + host + ":" + std::to_string(port) + ": " +
                 std::strerror(errno);
        if (fd >= 0)
            close(fd);
        return false;
    }
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof bound;
    // Asks the kernel for the port in use, which differs from the one requested when that was 0
    // and the kernel chose.
    getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &bound_len);
    impl_->bound_port =
        ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in &>(bound).sin_port
                                : reinterpret_cast<sockaddr_in6 &>(bound).sin6_port);
    impl_->listen_fd = fd;
    return true;
}

int HttpServer::port() const
{
    return impl_->bound_port;
}

// Needs a successful listen before it, and fails when the loop already runs. The handlers and
// descriptors are set before any thread starts, so the threads can read them without a lock.
bool HttpServer::start(HttpHandler handler, BodyLimit body_limit, std::string *error)
{
    Impl &s = *impl_;
    if (s.listen_fd < 0 || s.loop_thread.joinable()) {
        *error = "the console is not listening";
        return false;
    }
    s.handler = std::move(handler);
    s.body_limit = std::move(body_limit);
    s.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    s.wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s.epoll_fd < 0 || s.wake_fd < 0) {
        *error = std::string("cannot start the console: ") + std::strerror(errno);
        return false;
    }
    for (int fd : {s.listen_fd, s.wake_fd}) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(s.epoll_fd, EPOLL_CTL_ADD, fd, &ev);
    }
    s.loop_thread = std::thread([&s] { s.loop(); });
    for (int i = 0; i < s.limits.workers; i++)
        s.workers.emplace_back([&s] { s.work_loop(); });
    return true;
}

// Ends the loop first and the workers after it, so that they can still finish answers while the
// loop waits to send them. It joins the workers, so a handler must not call it.
void HttpServer::stop(int wait_ms)
{
    Impl &s = *impl_;
    if (!s.loop_thread.joinable())
        return;
    // Written before stop_requested, which the loop reads first; the atomic makes the value
    // visible to it.
    s.stop_wait_ms = wait_ms;
    s.stop_requested.store(true);
    s.wake();
    s.loop_thread.join();
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        s.workers_stop = true;
    }
    s.work_ready.notify_all();
    for (std::thread &t : s.workers)
        t.join();
    s.workers.clear();
    // Closed only after the workers are joined, because each of them writes to wake_fd when it
    // finishes a request.
    close(s.epoll_fd);
    close(s.wake_fd);
    s.epoll_fd = s.wake_fd = -1;
}

} // namespace tolvane::host
