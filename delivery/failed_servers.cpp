/*
 * failed_servers.cpp - the memory of servers on which STARTTLS failed.
 *
 * Serves the delivery job (check before contacting a server or sending
 * STARTTLS, mark after a STARTTLS failure) and the poller (expire once per due
 * poll). The memory is one module-wide list of FailedServerEntry copies, at most
 * one per server text (compared without regard to case), guarded by
 * g_failed_server_lock for every walk; no other lock is taken while it is held.
 * An entry is dropped by the first expiry run after it has aged more than 600
 * seconds.
 *
 * Return contract: failed_server_check 1 when found, else 0; mark and expire 1.
 * Talks to the base library (lists, critical sections) and core/module_state.h
 * (the lock, its site numbers and the allocation numbers).
 */
#include "delivery/failed_servers.h"

#include <strings.h>

#include <cstdlib>
#include <ctime>

#include "core/module_state.h"
#include "platform/baselib.h"

namespace {

ItemList g_failed_servers;           /* FailedServerEntry copies */
FailedServerClock g_clock = nullptr; /* 0: time() */

// now_seconds - the memory's clock.
int64_t now_seconds()
{
    if (g_clock)
        return g_clock();
    return static_cast<int64_t>(time(nullptr));
}

// ensure_list - set the list up on first use.
void ensure_list()
{
    if (g_failed_servers.item_size == 0)
        setup_list(&g_failed_servers, sizeof(FailedServerEntry), 0, 0);
}

// same_server - whether an entry names the server; the text is compared as it
// would be stored (cut to 15 characters), so one server never gets two entries.
bool same_server(const FailedServerEntry *entry, const char *server)
{
    char key[FAILED_SERVER_TEXT];
    bounded_copy(key, sizeof key, server, FAILED_SERVER_TEXT - 1);
    return strcasecmp(entry->server, key) == 0;
}

} // namespace

// failed_server_check - whether the server is remembered (with starttls_only,
// remembered for a STARTTLS failure).
int failed_server_check(const char *server, int starttls_only)
{
    if (!server)
        return 0;
    LockScope lock(g_failed_server_lock, SITE_FAILED_CHECK);
    for (ListNode *n = g_failed_servers.first; n; n = n->next) {
        const FailedServerEntry *e = static_cast<const FailedServerEntry *>(n->data);
        if (!e || !same_server(e, server))
            continue;
        if (starttls_only && !(e->flags & 1u))
            continue;
        return 1;
    }
    return 0;
}

// failed_server_mark - remember a STARTTLS failure on the server as of now.
int failed_server_mark(const char *server)
{
    if (!server)
        return 1;
    LockScope lock(g_failed_server_lock, SITE_FAILED_MARK);
    ensure_list();
    int64_t now = now_seconds();
    for (ListNode *n = g_failed_servers.first; n; n = n->next) {
        FailedServerEntry *e = static_cast<FailedServerEntry *>(n->data);
        if (e && same_server(e, server)) {
            e->marked = now;
            return 1;
        }
    }
    FailedServerEntry *entry =
        static_cast<FailedServerEntry *>(std::calloc(1, sizeof(FailedServerEntry)));
    if (entry) {
        entry->marked = now;
        bounded_copy(entry->server, sizeof entry->server, server, FAILED_SERVER_TEXT - 1);
        entry->flags = 1u;
        ListNode *added;
        if (g_failed_servers.first == nullptr)
            added = add_list_item_a(&g_failed_servers, entry, ALLOC_FAILED_SERVER_APPEND);
        else
            added = insert_list_item_a(&g_failed_servers, g_failed_servers.first, entry,
                                       ALLOC_FAILED_SERVER_INSERT);
        if (!added)
            std::free(entry);
    }
    return 1;
}

// failed_server_expire - drop every entry marked more than 600 seconds ago.
int failed_server_expire()
{
    LockScope lock(g_failed_server_lock, SITE_FAILED_EXPIRE);
    int64_t now = now_seconds();
    ListNode *n = g_failed_servers.first;
    while (n) {
        FailedServerEntry *e = static_cast<FailedServerEntry *>(n->data);
        if (!e || now - e->marked > FAILED_SERVER_MAX_AGE) {
            std::free(e);
            n = del_list_item(&g_failed_servers, n);
        } else {
            n = n->next;
        }
    }
    return 1;
}

// failed_server_set_clock - replace the clock (0: the real one).
void failed_server_set_clock(FailedServerClock clock)
{
    LockScope lock(g_failed_server_lock, SITE_FAILED_MARK);
    g_clock = clock;
}

// failed_server_count - the number of entries remembered.
int failed_server_count()
{
    LockScope lock(g_failed_server_lock, SITE_FAILED_CHECK);
    return g_failed_servers.count;
}

// failed_server_clear - forget every entry.
void failed_server_clear()
{
    LockScope lock(g_failed_server_lock, SITE_FAILED_EXPIRE);
    ListNode *n = g_failed_servers.first;
    while (n) {
        std::free(n->data);
        n = del_list_item(&g_failed_servers, n);
    }
}
