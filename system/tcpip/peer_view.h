/*
 * peer_view.h - what the session library saw of the connections the calling
 * thread made lately: the server's address and port, when the connect began
 * and when it succeeded, the name the server gave in its greeting, and the
 * reply to the end of the message data with its time.
 *
 * Serves the host's log line per recipient (the relay, the parts of the delay
 * and the server's own reply). Not part of what the delivery module imports;
 * the host links the library and asks. Each thread sees its own connections
 * only; the last PEER_VIEW_KEPT of them are kept.
 */
#ifndef TV_SYSTEM_TCPIP_PEER_VIEW_H
#define TV_SYSTEM_TCPIP_PEER_VIEW_H

#include <stdint.h>

#include "platform/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { PEER_VIEW_KEPT = 8, PEER_NAME_MAX = 64, PEER_REPLY_MAX = 256 };

typedef struct PeerView {
    uint64_t serial;  /* the thread's connection number, 1 or more; 0: none */
    char address[16]; /* dotted IPv4 */
    int32_t port;
    int64_t connect_ms;              /* the connect began (CLOCK_REALTIME milliseconds) */
    int64_t connected_ms;            /* the connect succeeded */
    char name[PEER_NAME_MAX];        /* the first word after the greeting's code; "" none */
    char data_reply[PEER_REPLY_MAX]; /* the last line of the reply to the data's end; "" none */
    int64_t data_reply_ms;           /* when it came; 0 none */
} PeerView;

/* peer_view_current - the thread's latest connection into *out: 1, or 0 when
 * the thread made none. */
TV_EXPORT int TV_CDECL peer_view_current(PeerView *out);
/* peer_view_find - the thread's connection of that serial, while it is one of
 * the last kept: 1, or 0. */
TV_EXPORT int TV_CDECL peer_view_find(uint64_t serial, PeerView *out);

#ifdef __cplusplus
}
#endif

#endif
