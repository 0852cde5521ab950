/*
 * tcp_io.cpp - reading lines and writing text on a session's connection:
 * tcp_gets, tcp_bputs, tcp_bprintf, tcp_puts, tcp_printf, tcp_flush and
 * tcp_debug_fprintf, over the plain socket or TLS (tcp_tls.cpp).
 *
 * Serves the client programs. Sockets are non-blocking; every wait goes through
 * tcp_wait with a deadline of one time-out (tcp_globals.cpp) per call: one
 * tcp_gets, one immediate send, one flush of the write buffer; tcp_gets_within
 * waits less when asked, and a connection's deadline (tcp_set_deadline) cuts
 * every wait short, so that a client can bound a whole reply or dialogue. A line is read
 * ahead into the session's read buffer and handed out without ever writing past
 * the caller's size. Bytes that arrive without a line end before a time-out stay
 * buffered for the next call; a peer that closes gets its partial line delivered
 * first. A failed write or flush breaks the connection for good (a half-sent
 * command cannot be repaired). Every line sent and received goes to the session
 * log (tcp_log.cpp).
 *
 * Return contract: tcp_gets and tcp_gets_within the characters stored, 0 on
 * time-out (also when the connection's deadline passes during the wait), -1
 * when the connection is closed, broken, past its deadline or missing; the
 * writers the characters taken, -1 on failure (also past the deadline) and 0
 * for an empty text (nothing to send); tcp_flush 1 or 0;
 * tcp_debug_fprintf 1 when the line reached a session log, else 0;
 * tcp_set_deadline 1, or 0 without a connection.
 */
#include "system/tcpip/tcp_internal.h"

#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <string>

namespace {

/* transport_read - one read from the connection, plain or TLS. */
int transport_read(TcpSession *s, char *buffer, size_t size, short *events)
{
    if (s->ssl)
        return tcp_tls_read(s, buffer, size, events);
    for (;;) {
        ssize_t n = recv(s->fd, buffer, size, 0);
        if (n > 0)
            return (int)n;
        if (n == 0)
            return TCP_IO_CLOSED;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            *events = POLLIN;
            return TCP_IO_AGAIN;
        }
        return TCP_IO_FAIL;
    }
}

/* transport_write - one write to the connection, plain or TLS. */
int transport_write(TcpSession *s, const char *data, size_t size, short *events)
{
    if (size > (size_t)INT_MAX)
        size = (size_t)INT_MAX;
    if (s->ssl)
        return tcp_tls_write(s, data, size, events);
    for (;;) {
        ssize_t n = send(s->fd, data, size, MSG_NOSIGNAL);
        if (n >= 0)
            return (int)n;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            *events = POLLOUT;
            return TCP_IO_AGAIN;
        }
        return TCP_IO_FAIL;
    }
}

/* bounded - a wait's deadline, cut to the connection's deadline when it has one. */
int64_t bounded(const TcpSession *s, int64_t deadline)
{
    return s->deadline_ms > 0 && s->deadline_ms < deadline ? s->deadline_ms : deadline;
}

/* write_all - send every byte within one time-out; 1, or 0 with the connection broken. */
int write_all(TcpSession *s, const char *data, size_t size)
{
    int64_t deadline = bounded(s, tcp_now_ms() + tcp_timeout_ms());
    size_t done = 0;
    while (done < size) {
        short events = 0;
        int n = transport_write(s, data + done, size - done, &events);
        if (n > 0) {
            done += (size_t)n;
            continue;
        }
        if (n == TCP_IO_AGAIN) {
            int ready = tcp_wait(s->fd, events, deadline);
            if (ready > 0)
                continue;
            if (ready == 0)
                tcp_log_note(s, "!! ", "write timed out");
            else
                tcp_log_note(s, "!! ", "write failed: %s", strerror(errno));
        } else {
            tcp_log_note(s, "!! ", "write failed: %s", s->ssl ? "TLS error" : strerror(errno));
        }
        s->broken = 1;
        return 0;
    }
    return 1;
}

/* fill_read_buffer - read more bytes: 1 some arrived, 0 timed out, -1 closed or failed. */
int fill_read_buffer(TcpSession *s, int64_t deadline)
{
    for (;;) {
        short events = 0;
        int n = transport_read(s, s->rbuf + s->rlen, sizeof s->rbuf - s->rlen, &events);
        if (n > 0) {
            s->rlen += (size_t)n;
            return 1;
        }
        if (n == TCP_IO_AGAIN) {
            if (s->ssl) {
                /* Acknowledge at once what arrives while we wait: a TLS 1.3
                 * server sends its session tickets after the handshake, and a
                 * server that holds its next small reply until they are
                 * acknowledged (Nagle) would otherwise stall for our delayed
                 * ACK, 40 ms on every connection. */
                int one = 1;
                setsockopt(s->fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
            }
            int ready = tcp_wait(s->fd, events, deadline);
            if (ready > 0)
                continue;
            if (ready == 0) {
                tcp_log_note(s, "!! ", "read timed out");
                return 0;
            }
            tcp_log_note(s, "!! ", "read failed: %s", strerror(errno));
        } else if (n == TCP_IO_CLOSED) {
            tcp_log_note(s, "-- ", "peer closed the connection");
        } else {
            tcp_log_note(s, "!! ", "read failed: %s", s->ssl ? "TLS error" : strerror(errno));
        }
        s->peer_closed = 1;
        return -1;
    }
}

/* usable - 1 when the session has a connection that can still carry data:
 * not broken, and its deadline (when it has one) not passed, which the
 * session log notes. */
int usable(TcpSession *s)
{
    if (!s || s->fd < 0 || s->broken)
        return 0;
    if (s->deadline_ms == 0 || tcp_now_ms() < s->deadline_ms)
        return 1;
    tcp_log_note(s, "!! ", "the connection's deadline has passed");
    return 0;
}

/* buffer_write - add data to the write buffer, flushing it whenever it is full. */
int buffer_write(TcpSession *s, const char *data, size_t size)
{
    if (!usable(s))
        return -1;
    if (size > (size_t)INT_MAX)
        return -1;
    if (size == 0)
        return 0;
    tcp_log_text(s, ">> ", data, size);
    tcp_view_sent(s, data, size);
    size_t left = size;
    while (left > 0) {
        if (s->wlen == sizeof s->wbuf && !tcp_flush_pending(s))
            return -1;
        size_t n = sizeof s->wbuf - s->wlen;
        if (n > left)
            n = left;
        memcpy(s->wbuf + s->wlen, data, n);
        s->wlen += n;
        data += n;
        left -= n;
    }
    return (int)size;
}

/* send_now - flush what is buffered, then send data at once; the session log
 * gets shown instead when it is given. */
int send_now(TcpSession *s, const char *data, size_t size, const char *shown = nullptr)
{
    if (!usable(s))
        return -1;
    if (size > (size_t)INT_MAX)
        return -1;
    if (!tcp_flush_pending(s))
        return -1;
    if (size == 0)
        return 0;
    if (shown)
        tcp_log_text(s, ">> ", shown, strlen(shown));
    else
        tcp_log_text(s, ">> ", data, size);
    return write_all(s, data, size) ? (int)size : -1;
}

/* format_text - format into out, sized by a first pass; the length, or -1 (too long, bad format). */
int format_text(TcpSession *s, std::string &out, const char *format, va_list args)
{
    char small[1024];
    va_list first;
    va_copy(first, args);
    int n = vsnprintf(small, sizeof small, format, first);
    va_end(first);
    if (n < 0) {
        tcp_log_note(s, "!! ", "format failed, nothing sent");
        return -1;
    }
    if (n >= TCP_FORMAT_MAX) {
        tcp_log_note(s, "!! ", "formatted text of %d characters is too long, nothing sent", n);
        return -1;
    }
    if ((size_t)n < sizeof small) {
        out.assign(small, (size_t)n);
        return n;
    }
    out.resize((size_t)n + 1);
    int again = vsnprintf(out.data(), out.size(), format, args);
    if (again != n)
        return -1;
    out.resize((size_t)n);
    return n;
}

} // namespace

/* tcp_now_ms - a monotonic clock in milliseconds. */
int64_t tcp_now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* tcp_wait - poll fd for events until deadline: 1 ready, 0 timed out, -1 failed. */
int tcp_wait(int fd, short events, int64_t deadline)
{
    for (;;) {
        int64_t left = deadline - tcp_now_ms();
        if (left <= 0)
            return 0;
        struct pollfd p;
        p.fd = fd;
        p.events = events;
        p.revents = 0;
        int r = poll(&p, 1, left > INT_MAX ? INT_MAX : (int)left);
        if (r > 0)
            return 1; /* errors and hang-ups show in the next transfer */
        if (r < 0 && errno != EINTR)
            return -1;
    }
}

/* tcp_flush_pending - send the write buffer within the time-out; 1, or 0 (broken). */
int tcp_flush_pending(TcpSession *session)
{
    if (session->wlen == 0)
        return 1;
    if (session->broken)
        return 0;
    int ok = write_all(session, session->wbuf, session->wlen);
    session->wlen = 0;
    return ok;
}

namespace {

/* gets_until - one line (or the part that fits in size-1 characters) into
 * buffer, waiting at most until deadline (or the connection's deadline). */
int gets_until(TcpSession *session, char *buffer, int32_t size, int64_t deadline)
{
    if (!buffer || size < 1)
        return -1;
    buffer[0] = '\0';
    if (!usable(session) || size < 2)
        return -1;
    TcpSession *s = session;
    size_t want = (size_t)size - 1;
    if (want > sizeof s->rbuf)
        want = sizeof s->rbuf;
    deadline = bounded(s, deadline);

    for (;;) {
        const char *start = s->rbuf + s->rpos;
        size_t avail = s->rlen - s->rpos;
        size_t scan = avail < want ? avail : want;
        const char *nl = (const char *)memchr(start, '\n', scan);
        size_t take = 0;
        if (nl)
            take = (size_t)(nl - start) + 1;
        else if (avail >= want || s->peer_closed)
            take = scan;
        if (take > 0) {
            memcpy(buffer, start, take);
            buffer[take] = '\0';
            s->rpos += take;
            if (s->rpos == s->rlen)
                s->rpos = s->rlen = 0;
            tcp_log_text(s, "<< ", buffer, take);
            tcp_view_line(s, buffer, take);
            return (int)take;
        }
        if (s->peer_closed)
            return -1;
        if (s->rpos > 0) {
            memmove(s->rbuf, start, avail);
            s->rpos = 0;
            s->rlen = avail;
        }
        if (fill_read_buffer(s, deadline) == 0)
            return 0;
    }
}

} // namespace

/* tcp_gets - one line (or the part that fits in size-1 characters) into buffer. */
int TV_CDECL tcp_gets(TcpSession *session, char *buffer, int32_t size)
{
    return gets_until(session, buffer, size, tcp_now_ms() + tcp_timeout_ms());
}

/* tcp_gets_within - tcp_gets waiting at most milliseconds (never longer than
 * the time-out). */
int TV_CDECL tcp_gets_within(TcpSession *session, char *buffer, int32_t size, int32_t milliseconds)
{
    int64_t wait = tcp_timeout_ms();
    if (milliseconds >= 0 && milliseconds < wait)
        wait = milliseconds;
    return gets_until(session, buffer, size, tcp_now_ms() + wait);
}

/* tcp_set_deadline - every wait of the connection ends at most seconds from now. */
int TV_CDECL tcp_set_deadline(TcpSession *session, int32_t seconds)
{
    if (!session || session->fd < 0)
        return 0;
    session->deadline_ms = seconds > 0 ? tcp_now_ms() + (int64_t)seconds * 1000 : 0;
    return 1;
}

/* tcp_bputs - send a command at once, after anything buffered. */
int TV_CDECL tcp_bputs(int32_t reserved, TcpSession *session, const char *text)
{
    if (!text)
        return -1;
    return send_now(session, text, strlen(text));
}

/* tcp_bputs_hidden - send a command that carries a secret; the log shows shown. */
int TV_CDECL tcp_bputs_hidden(int32_t reserved, TcpSession *session, const char *text,
                              const char *shown)
{
    if (!text)
        return -1;
    return send_now(session, text, strlen(text), shown ? shown : "(hidden)\r\n");
}

/* tcp_bprintf - format a command and send it at once, after anything buffered. */
int TV_CDECL tcp_bprintf(int32_t reserved, TcpSession *session, const char *format, ...)
{
    if (!usable(session) || !format)
        return -1;
    std::string text;
    va_list args;
    va_start(args, format);
    int n = format_text(session, text, format, args);
    va_end(args);
    if (n < 0)
        return -1;
    return send_now(session, text.data(), text.size());
}

/* tcp_puts - write message data, which may stay buffered until tcp_flush. */
int TV_CDECL tcp_puts(TcpSession *session, const char *text)
{
    if (!text)
        return -1;
    return buffer_write(session, text, strlen(text));
}

/* tcp_printf - format message data, which may stay buffered until tcp_flush.
 * A text that fits the room left in the write buffer is formatted straight
 * into it (every line of a message comes this way). */
int TV_CDECL tcp_printf(TcpSession *session, const char *format, ...)
{
    if (!usable(session) || !format)
        return -1;
    va_list args;
    va_start(args, format);
    size_t room = sizeof session->wbuf - session->wlen;
    va_list first;
    va_copy(first, args);
    int n = vsnprintf(session->wbuf + session->wlen, room, format, first);
    va_end(first);
    if (n > 0 && (size_t)n < room) {
        va_end(args);
        tcp_log_text(session, ">> ", session->wbuf + session->wlen, (size_t)n);
        session->wlen += (size_t)n;
        return n;
    }
    std::string text;
    n = format_text(session, text, format, args);
    va_end(args);
    if (n < 0)
        return -1;
    return buffer_write(session, text.data(), text.size());
}

/* tcp_flush - send what is buffered; 1, or 0 on failure. */
int TV_CDECL tcp_flush(TcpSession *session)
{
    if (!usable(session))
        return 0;
    return tcp_flush_pending(session);
}

/* tcp_debug_fprintf - add the text to the session log as it is, one line per line. */
int TV_CDECL tcp_debug_fprintf(TcpSession *session, const char *text)
{
    if (!session || !text || session->log_fd < 0)
        return 0;
    tcp_log_text(session, "", text, strlen(text));
    return 1;
}
