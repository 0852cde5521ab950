/*
 * network_library.h - the module's binding to the TCP/TLS session library.
 *
 * The module reaches the library only through the table g_net, bound at attach to
 * libtcpip's functions (bind_network_library). Tests of the SMTP dialogue put a
 * scripted session table in its place. g_tcp_instance is the library instance
 * that _tpmi_init starts. Owned by core/network_library.cpp.
 */
#ifndef TV_CORE_NETWORK_LIBRARY_H
#define TV_CORE_NETWORK_LIBRARY_H

#include "platform/tcpip.h"

typedef struct NetworkLibrary {
    TcpInstance(TV_CDECL *tcp_startup_ex)(int32_t, int32_t, const char *);
    int(TV_CDECL *tcp_is_available)();
    int(TV_CDECL *tcp_count_instances)();
    int(TV_CDECL *tcp_shutdown)(TcpInstance);
    int(TV_CDECL *tcp_set_global)(TcpInstance, int32_t, int32_t);
    int(TV_CDECL *tcp_set_global_logging)(TcpInstance, const char *, const char *, int32_t);
    int(TV_CDECL *tcp_get_global_logging)(TcpInstance, char *);
    int(TV_CDECL *tcp_before)();
    int(TV_CDECL *tcp_after)(int32_t);
    TcpSession *(TV_CDECL *tcp_new)(TcpInstance, int32_t, int32_t, int32_t);
    int(TV_CDECL *tcp_dispose)(TcpSession *);
    int(TV_CDECL *tcp_open_connection)(const char *, int32_t, TcpSession *);
    int(TV_CDECL *tcp_close_connection)(TcpSession *);
    int(TV_CDECL *tcp_gets)(TcpSession *, char *, int32_t);
    int(TV_CDECL *tcp_gets_within)(TcpSession *, char *, int32_t, int32_t);
    int(TV_CDECL *tcp_set_deadline)(TcpSession *, int32_t);
    int(TV_CDECL *tcp_bputs)(int32_t, TcpSession *, const char *);
    int(TV_CDECL *tcp_bprintf)(int32_t, TcpSession *, const char *, ...);
    int(TV_CDECL *tcp_puts)(TcpSession *, const char *);
    int(TV_CDECL *tcp_printf)(TcpSession *, const char *, ...);
    int(TV_CDECL *tcp_flush)(TcpSession *);
    int(TV_CDECL *tcp_starttls)(TcpSession *, int32_t, int32_t, int32_t);
    int(TV_CDECL *tcp_is_secure)(TcpSession *);
    int(TV_CDECL *tcp_getpeername)(TcpSession *, char *, int32_t, int32_t);
    int(TV_CDECL *tcp_debug_fprintf)(TcpSession *, const char *);
    uint32_t(TV_CDECL *tcp_string_to_ipv4)(const char *, uint32_t *);
    /* for relays: TLS to a named server, and commands that carry a password */
    int(TV_CDECL *tcp_tls_named)(TcpSession *, const char *, const char *, int32_t, char *,
                                 int32_t);
    int(TV_CDECL *tcp_bputs_hidden)(int32_t, TcpSession *, const char *, const char *);
} NetworkLibrary;

extern NetworkLibrary g_net;
extern TcpInstance g_tcp_instance;

/* bind_network_library - fill g_net with the real library's functions. */
void bind_network_library();

#endif
