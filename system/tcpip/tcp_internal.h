/*
 * tcp_internal.h - what the files of the session library share among themselves.
 *
 * The session record, the library-wide settings as the sessions read them, the
 * transport primitives (plain socket or TLS, chosen per session) and the
 * session-log writer. Nothing here is exported from libtcpip.so: every name is
 * hidden; the public entry points stand in platform/tcpip.h.
 *
 * Files: tcp_globals.cpp (instances, settings, use count), tcp_connect.cpp
 * (sessions, connect and close), tcp_io.cpp (line reads, writes, time-outs),
 * tcp_tls.cpp (OpenSSL), tcp_log.cpp (session logs).
 */
#ifndef TV_SYSTEM_TCPIP_INTERNAL_H
#define TV_SYSTEM_TCPIP_INTERNAL_H

#include "platform/tcpip.h"

#include <stddef.h>
#include <stdint.h>

typedef struct ssl_st SSL;
typedef struct ssl_session_st SSL_SESSION;

#pragma GCC visibility push(hidden)

enum {
    TCP_READ_BUFFER = 16384,  /* bytes read ahead of the caller */
    TCP_WRITE_BUFFER = 16384, /* message data held until flushed */
    TCP_FORMAT_MAX = 65536,   /* longest text one tcp_printf/tcp_bprintf may produce */
    TCP_NAME_MAX = 64,        /* client name kept per session, terminator included */
    TCP_PREFIX_MAX = 33,      /* session-log prefix, terminator included */
    TCP_TLS_KEY_MAX = 640     /* the resumption cache's name of a TLS server */
};

/* Results of the transport primitives below (a count of bytes when positive). */
enum { TCP_IO_CLOSED = 0, TCP_IO_AGAIN = -1, TCP_IO_FAIL = -2 };

struct TcpSession {
    TcpInstance instance;
    char client_name[TCP_NAME_MAX];
    int fd;                        /* -1 without a connection */
    SSL *ssl;                      /* set once TLS runs on the connection */
    int tls_dead;                  /* TLS hit a fatal error: no close_notify on close */
    int tls_given;                 /* sessions the server gave on this connection */
    SSL_SESSION *tls_spare;        /* a copy of the TLS 1.3 ticket offered, ours */
    char tls_key[TCP_TLS_KEY_MAX]; /* "address:port", with the name checked and its CA file */
    int broken;                    /* a write, flush or handshake failed: no more I/O */
    int peer_closed;               /* the read side reached its end (or failed) */
    char peer[16];                 /* dotted address of the peer */
    int32_t port;
    size_t rpos, rlen;    /* unread bytes are rbuf[rpos, rlen) */
    size_t wlen;          /* buffered bytes are wbuf[0, wlen) */
    int64_t deadline_ms;  /* every wait of the connection ends by then (tcp_now_ms); 0: none */
    int log_fd;           /* the connection's session log, -1 when none */
    uint64_t view_serial; /* the thread's peer view of this connection (tcp_peer_view.cpp) */
    int view_lines;       /* lines read on the connection so far */
    int view_after_data;  /* the data's end was written; its reply is next */
    char rbuf[TCP_READ_BUFFER];
    char wbuf[TCP_WRITE_BUFFER];
};

/* ---- tcp_globals.cpp ---- */
/* tcp_timeout_ms - the current time-out of one connect, read or write. */
int64_t tcp_timeout_ms();
/* tcp_instance_name - 1 when the instance is live; copies its client name. */
int tcp_instance_name(TcpInstance instance, char *name, size_t size);
/* tcp_logging_snapshot - the log mode (0: no logging) with directory and prefix. */
int tcp_logging_snapshot(char *dir, size_t dir_size, char *prefix, size_t prefix_size);

/* ---- tcp_io.cpp ---- */
/* tcp_now_ms - a monotonic clock in milliseconds. */
int64_t tcp_now_ms();
/* tcp_wait - poll fd for events until deadline: 1 ready, 0 timed out, -1 failed. */
int tcp_wait(int fd, short events, int64_t deadline);
/* tcp_flush_pending - send the write buffer within the time-out; 1, or 0 (broken). */
int tcp_flush_pending(TcpSession *session);

/* ---- tcp_tls.cpp ---- */
/* tcp_tls_read / tcp_tls_write - one TLS transfer: a count, TCP_IO_CLOSED,
 * TCP_IO_AGAIN (with the poll events to wait for) or TCP_IO_FAIL. */
int tcp_tls_read(TcpSession *session, char *buffer, size_t size, short *events);
int tcp_tls_write(TcpSession *session, const char *data, size_t size, short *events);
/* tcp_tls_end - send close_notify when TLS is sound, then free it. */
void tcp_tls_end(TcpSession *session);

/* ---- tcp_tls_verify.cpp ---- */
/* tcp_verify_store - the certificates that vouch for servers: those of ca_file
 * (a PEM file), or the system's when ca_file is null or empty; loaded once and
 * again when the file changes. A new reference (the caller frees it), or null
 * when the file cannot be read (why says so). */
typedef struct x509_store_st X509_STORE;
X509_STORE *tcp_verify_store(const char *ca_file, char *why, size_t why_size);

/* ---- tcp_log.cpp ---- */
/* tcp_log_open - start the connection's session log when logging is on. */
void tcp_log_open(TcpSession *session);
/* tcp_log_close - end the connection's session log. */
void tcp_log_close(TcpSession *session);
/* tcp_log_text - one log line per line of text, each behind marker (">> ", "<< "). */
void tcp_log_text(TcpSession *session, const char *marker, const char *text, size_t size);
/* tcp_log_note - one formatted line behind marker ("-- ", "!! "). */
void tcp_log_note(TcpSession *session, const char *marker, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* ---- tcp_peer_view.cpp ---- */
/* tcp_view_connecting - a connect begins on this thread. */
void tcp_view_connecting();
/* tcp_view_connected - a connect succeeded: a new view of the thread's. */
void tcp_view_connected(TcpSession *s);
/* tcp_view_sent - data written (buffered or at once). */
void tcp_view_sent(TcpSession *s, const char *data, size_t size);
/* tcp_view_line - a line read. */
void tcp_view_line(TcpSession *s, const char *line, size_t length);

#pragma GCC visibility pop

#endif
