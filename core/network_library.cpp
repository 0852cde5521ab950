/*
 * network_library.cpp - binds the module to the TCP/TLS session library.
 *
 * g_net holds the library's functions; every file of the module calls the
 * network through it. It is bound when the module is loaded and can be bound
 * again with bind_network_library (tests put a scripted table in between).
 * g_tcp_instance is the instance _tpmi_init starts.
 */
#include "core/network_library.h"

/* real_library - the table of libtcpip's functions. */
static NetworkLibrary real_library()
{
    return NetworkLibrary{
        tcp_startup_ex,
        tcp_is_available,
        tcp_count_instances,
        tcp_shutdown,
        tcp_set_global,
        tcp_set_global_logging,
        tcp_get_global_logging,
        tcp_before,
        tcp_after,
        tcp_new,
        tcp_dispose,
        tcp_open_connection,
        tcp_close_connection,
        tcp_gets,
        tcp_gets_within,
        tcp_set_deadline,
        tcp_bputs,
        tcp_bprintf,
        tcp_puts,
        tcp_printf,
        tcp_flush,
        tcp_starttls,
        tcp_is_secure,
        tcp_getpeername,
        tcp_debug_fprintf,
        tcp_string_to_ipv4,
        tcp_tls_named,
        tcp_bputs_hidden,
    };
}

NetworkLibrary g_net = real_library();
TcpInstance g_tcp_instance = 0;

/* bind_network_library - point every entry of g_net at the real library. */
void bind_network_library()
{
    g_net = real_library();
}
