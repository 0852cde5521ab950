/*
 * tcpip.h - the TCP/TLS session library (libtcpip.so, system/tcpip).
 *
 * Blocking sockets with poll() time-outs, buffered line reads that never overrun
 * the caller's buffer, immediate and buffered writes, opportunistic STARTTLS on
 * OpenSSL (encrypt, do not verify), TLS to a named server with its certificate
 * checked, and per-session logs. One library instance per
 * client program; one TcpSession per thread of work, on which connections are
 * opened and closed again.
 *
 * Return contract: as each declaration says; "failure" results are 0 or below
 * unless stated otherwise. Nothing prints to the terminal.
 */
#ifndef TV_PLATFORM_TCPIP_H
#define TV_PLATFORM_TCPIP_H

#include "platform/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TcpSession TcpSession; /* opaque */
typedef intptr_t TcpInstance;         /* 1 or more when valid */

/* Global option numbers for tcp_set_global. */
enum { TCP_OPT_TIMEOUT = 0 };

/* tcp_startup_ex - start an instance for the named client; 1 or more, or below 1. */
TcpInstance TV_CDECL tcp_startup_ex(int32_t flags, int32_t max_sessions, const char *client_name);
/* tcp_is_available - non-zero when the host has a usable network (a loopback or
 * other interface that is up). */
int TV_CDECL tcp_is_available(void);
/* tcp_count_instances - number of live instances. */
int TV_CDECL tcp_count_instances(void);
/* tcp_shutdown - end the instance; its sessions must have been disposed of. */
int TV_CDECL tcp_shutdown(TcpInstance instance);
/* tcp_set_global - option 0: the time-out in seconds of every connect, read and
 * write (default 30). */
int TV_CDECL tcp_set_global(TcpInstance instance, int32_t option, int32_t value);
/* tcp_set_global_logging - path given (not 0): the session-log directory (an
 * empty text turns logging off); mode not -1: the log mode (0 off, else on).
 * prefix: the first letters of every session-log file name. */
int TV_CDECL tcp_set_global_logging(TcpInstance instance, const char *path, const char *prefix,
                                    int32_t mode);
/* tcp_get_global_logging - gives the mode and copies the directory (at most
 * TV_PATH_MAX-1 characters) into path, which holds TV_PATH_MAX bytes. */
int TV_CDECL tcp_get_global_logging(TcpInstance instance, char *path);
/* tcp_before / tcp_after - bracket a use of the network: tcp_before gives
 * non-zero when the network may be used now; tcp_after(0) ends one such use,
 * tcp_after(1) ends them all at shutdown. */
int TV_CDECL tcp_before(void);
int TV_CDECL tcp_after(int32_t at_shutdown);

/* tcp_new - a new session of the instance, or 0. */
TcpSession *TV_CDECL tcp_new(TcpInstance instance, int32_t kind, int32_t a, int32_t b);
int TV_CDECL tcp_dispose(TcpSession *session);

/* tcp_open_connection - connect to host (dotted IPv4 or a name) and port within
 * the time-out: 1, or -1 on failure. */
int TV_CDECL tcp_open_connection(const char *host, int32_t port, TcpSession *session);
int TV_CDECL tcp_close_connection(TcpSession *session);

/* tcp_gets - read one line into buffer (size bytes): the line with its line end
 * when it fits, else the first size-1 characters (the rest comes with the next
 * call); always terminated. Gives the number of characters stored (1 or more), or
 * 0 or less on time-out, closed connection or failure. A peer that closes in the
 * middle of a line yields that partial line first, then the failure. */
int TV_CDECL tcp_gets(TcpSession *session, char *buffer, int32_t size);
/* tcp_gets_within - tcp_gets that waits at most milliseconds for the line (and
 * never longer than the time-out): a caller's bound on a reply of many lines. */
int TV_CDECL tcp_gets_within(TcpSession *session, char *buffer, int32_t size, int32_t milliseconds);
/* tcp_set_deadline - every wait on the open connection (reads, writes, flushes)
 * ends at most seconds from now, whatever is left of its own time-out; 0
 * removes the bound. A new connection starts without one. 1, or 0 without a
 * connection. */
int TV_CDECL tcp_set_deadline(TcpSession *session, int32_t seconds);
/* tcp_bputs / tcp_bprintf - send a command at once (flushing anything buffered
 * before it); the count of characters sent, below 1 on failure. The first
 * argument is reserved (0). */
int TV_CDECL tcp_bputs(int32_t reserved, TcpSession *session, const char *text);
int TV_CDECL tcp_bprintf(int32_t reserved, TcpSession *session, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
/* tcp_bputs_hidden - tcp_bputs for a command that carries a secret (a
 * password): shown takes its place in the session log. */
int TV_CDECL tcp_bputs_hidden(int32_t reserved, TcpSession *session, const char *text,
                              const char *shown);
/* tcp_puts / tcp_printf - write message data, which may stay buffered; the count
 * of characters written, below 1 on failure. */
int TV_CDECL tcp_puts(TcpSession *session, const char *text);
int TV_CDECL tcp_printf(TcpSession *session, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
/* tcp_flush - send what is buffered; 1, or 0 on failure. */
int TV_CDECL tcp_flush(TcpSession *session);
/* tcp_starttls - negotiate TLS on the open connection as a client: exactly 1 on
 * success; anything else leaves the connection unusable. */
int TV_CDECL tcp_starttls(TcpSession *session, int32_t a, int32_t b, int32_t c);
/* tcp_tls_named - TLS as a client on the open connection to the server called
 * name (sent as SNI): right after tcp_open_connection for TLS from the first
 * byte, or after the server's yes to STARTTLS. verify not 0: the certificate
 * must chain to ca_file (null or "": the system's CA store) and name the
 * server; 0: it is not checked (the session log says so). 1 TLS runs, -1 the
 * handshake failed, -2 the certificate was not accepted; why (why_size bytes)
 * says what happened. Anything but 1 leaves the connection unusable. */
int TV_CDECL tcp_tls_named(TcpSession *session, const char *name, const char *ca_file,
                           int32_t verify, char *why, int32_t why_size);
int TV_CDECL tcp_is_secure(TcpSession *session);
/* tcp_getpeername - the peer's address as dotted text; 1, or 0 without a connection. */
int TV_CDECL tcp_getpeername(TcpSession *session, char *buffer, int32_t size, int32_t flags);
/* tcp_debug_fprintf - add a line to the session log (when the session logs). */
int TV_CDECL tcp_debug_fprintf(TcpSession *session, const char *text);
/* tcp_string_to_ipv4 - the 32-bit address of a dotted text (network order), also
 * stored in *out when given; 0 for a text that is not an address. */
uint32_t TV_CDECL tcp_string_to_ipv4(const char *dotted, uint32_t *out);

#ifdef __cplusplus
}
#endif

#endif
