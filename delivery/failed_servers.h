/*
 * failed_servers.h - the memory of servers on which STARTTLS failed, kept for
 * ten minutes. Owned by delivery/failed_servers.cpp; guarded by
 * g_failed_server_lock.
 */
#ifndef TV_DELIVERY_FAILED_SERVERS_H
#define TV_DELIVERY_FAILED_SERVERS_H

#include <cstdint>

#include "platform/abi.h"

#define FAILED_SERVER_TEXT    16
#define FAILED_SERVER_MAX_AGE 600

typedef struct TV_PACKED FailedServerEntry {
    uint32_t flags; /* bit 0: STARTTLS failed */
    int64_t marked; /* seconds since the epoch */
    char server[FAILED_SERVER_TEXT];
} FailedServerEntry;
TV_STATIC_ASSERT(sizeof(FailedServerEntry) == 28, "failed-server entry");

int failed_server_check(const char *server, int starttls_only);
int failed_server_mark(const char *server);
int failed_server_expire();

/* Clock of the memory: seconds since the epoch. Tests replace it. */
typedef int64_t (*FailedServerClock)();
void failed_server_set_clock(FailedServerClock clock); /* 0: the real clock */
int failed_server_count();
void failed_server_clear();

#endif
