/*
 * tcp_connect.cpp - sessions and their connections: tcp_new, tcp_dispose,
 * tcp_open_connection, tcp_close_connection, tcp_getpeername and the address
 * converter tcp_string_to_ipv4.
 *
 * Serves the client programs; one session belongs to one thread at a time. A
 * connection is an IPv4 stream socket, non-blocking from the start: the connect
 * waits with poll() for the library's time-out, and every later read and write
 * waits the same way (tcp_io.cpp). Each connection gets its own session log when
 * logging is on (tcp_log.cpp).
 *
 * Return contract: tcp_new a session or 0; tcp_open_connection 1 or -1;
 * tcp_close_connection and tcp_dispose 1 (0 without a session); tcp_getpeername
 * 1, or 0 without a connection or when the buffer is too small;
 * tcp_string_to_ipv4 the address in network order, 0 for anything else.
 *
 * Session kinds: 2, a client stream, is the only kind there is.
 */
#include "system/tcpip/tcp_internal.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

namespace {

enum { CONNECT_ADDRESSES_MAX = 4, TCP_KIND_CLIENT_STREAM = 2 };

/* reset_connection - the session as it is without a connection. */
void reset_connection(TcpSession *s)
{
    s->fd = -1;
    s->ssl = nullptr;
    s->tls_dead = 0;
    s->tls_given = 0;
    s->tls_spare = nullptr;
    s->tls_key[0] = '\0';
    s->broken = 0;
    s->peer_closed = 0;
    s->peer[0] = '\0';
    s->port = 0;
    s->rpos = s->rlen = 0;
    s->wlen = 0;
    s->deadline_ms = 0;
    s->view_serial = 0;
    s->view_lines = 0;
    s->view_after_data = 0;
}

/* connect_one - connect to one address within the time-out; the socket or -1 (errno set). */
int connect_one(const struct sockaddr_in *addr)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    if (connect(fd, (const struct sockaddr *)addr, sizeof *addr) == 0)
        return fd;
    if (errno != EINPROGRESS) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    int ready = tcp_wait(fd, POLLOUT, tcp_now_ms() + tcp_timeout_ms());
    int error = 0;
    socklen_t len = sizeof error;
    if (ready == 0)
        error = ETIMEDOUT;
    else if (ready < 0)
        error = errno ? errno : EIO;
    else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
        error = errno;
    if (error != 0) {
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

/* resolve_host - the IPv4 addresses of a dotted text or a name; how many were found. */
int resolve_host(const char *host, int32_t port, struct sockaddr_in *out, int max)
{
    memset(out, 0, sizeof *out * (size_t)max);
    if (inet_pton(AF_INET, host, &out[0].sin_addr) == 1) {
        out[0].sin_family = AF_INET;
        out[0].sin_port = htons((uint16_t)port);
        return 1;
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) != 0)
        return 0;
    int n = 0;
    for (struct addrinfo *ai = list; ai && n < max; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(struct sockaddr_in))
            continue;
        memcpy(&out[n], ai->ai_addr, sizeof out[n]);
        out[n].sin_port = htons((uint16_t)port);
        n++;
    }
    freeaddrinfo(list);
    return n;
}

} // namespace

/* tcp_new - a new session of the instance, or 0. */
TcpSession *TV_CDECL tcp_new(TcpInstance instance, int32_t kind, int32_t a, int32_t b)
{
    if (kind != TCP_KIND_CLIENT_STREAM)
        return nullptr;
    char name[TCP_NAME_MAX];
    if (!tcp_instance_name(instance, name, sizeof name))
        return nullptr;
    TcpSession *s = new (std::nothrow) TcpSession;
    if (!s)
        return nullptr;
    s->instance = instance;
    memcpy(s->client_name, name, sizeof name);
    s->log_fd = -1;
    reset_connection(s);
    return s;
}

/* tcp_dispose - close the session's connection and free it. */
int TV_CDECL tcp_dispose(TcpSession *session)
{
    if (!session)
        return 0;
    tcp_close_connection(session);
    delete session;
    return 1;
}

/* tcp_open_connection - connect to host (dotted IPv4 or a name) and port: 1, or -1. */
int TV_CDECL tcp_open_connection(const char *host, int32_t port, TcpSession *session)
{
    if (!session || !host || !*host || port < 1 || port > 65535)
        return -1;
    if (session->fd >= 0 || session->log_fd >= 0)
        tcp_close_connection(session);

    tcp_log_open(session);
    tcp_log_note(session, "-- ", "connecting to %.255s port %d", host, (int)port);

    struct sockaddr_in addrs[CONNECT_ADDRESSES_MAX];
    int count = resolve_host(host, port, addrs, CONNECT_ADDRESSES_MAX);
    if (count == 0) {
        tcp_log_note(session, "!! ", "no IPv4 address for %.255s", host);
        tcp_log_close(session);
        return -1;
    }
    for (int i = 0; i < count; i++) {
        char dotted[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &addrs[i].sin_addr, dotted, sizeof dotted);
        tcp_view_connecting();
        int fd = connect_one(&addrs[i]);
        if (fd < 0) {
            tcp_log_note(session, "!! ", "connect to %s port %d failed: %s", dotted, (int)port,
                         strerror(errno));
            continue;
        }
        reset_connection(session);
        session->fd = fd;
        session->port = port;
        memcpy(session->peer, dotted, sizeof dotted);
        tcp_view_connected(session);
        tcp_log_note(session, "-- ", "connected to %s port %d", dotted, (int)port);
        return 1;
    }
    tcp_log_close(session);
    return -1;
}

/* tcp_close_connection - send what is buffered, end TLS, close; no error without a connection. */
int TV_CDECL tcp_close_connection(TcpSession *session)
{
    if (!session)
        return 0;
    if (session->fd >= 0) {
        if (session->wlen > 0 && !session->broken)
            tcp_flush_pending(session);
        if (session->ssl)
            tcp_tls_end(session);
        close(session->fd);
        tcp_log_note(session, "-- ", "connection closed");
    }
    tcp_log_close(session);
    reset_connection(session);
    return 1;
}

/* tcp_getpeername - the peer's dotted address into buffer; 1, or 0. */
int TV_CDECL tcp_getpeername(TcpSession *session, char *buffer, int32_t size, int32_t flags)
{
    if (!buffer || size < 1)
        return 0;
    buffer[0] = '\0';
    if (!session || session->fd < 0)
        return 0;
    size_t n = strlen(session->peer);
    if (n + 1 > (size_t)size)
        return 0;
    memcpy(buffer, session->peer, n + 1);
    return 1;
}

/* tcp_string_to_ipv4 - the network-order address of a dotted text, also into *out; 0 if none. */
uint32_t TV_CDECL tcp_string_to_ipv4(const char *dotted, uint32_t *out)
{
    struct in_addr addr;
    uint32_t value = 0;
    if (dotted && inet_pton(AF_INET, dotted, &addr) == 1)
        value = addr.s_addr;
    if (out)
        *out = value;
    return value;
}
