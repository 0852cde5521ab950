/*
 * tcp_peer_view.cpp - the calling thread's recent connections as peer_view.h
 * gives them: made when a connect succeeds, the greeting's name and the reply
 * to the data's end (the line after a ".\r\n" written alone) filled in as the
 * lines pass.
 *
 * Serves the host's per-recipient log line. Thread-local: a session belongs to
 * one thread at a time, and a view never leaves the thread that made it.
 */
#include "system/tcpip/peer_view.h"

#include <string.h>
#include <time.h>

#include "system/tcpip/tcp_internal.h"

namespace {

struct ThreadViews {
    PeerView kept[PEER_VIEW_KEPT] = {};
    uint64_t last_serial = 0;
    int64_t connect_ms = 0; /* the connect in progress began */
};

thread_local ThreadViews t_views;

int64_t wall_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

PeerView *view_of(uint64_t serial)
{
    if (serial == 0)
        return nullptr;
    PeerView &v = t_views.kept[serial % PEER_VIEW_KEPT];
    return v.serial == serial ? &v : nullptr;
}

/* copy_line - a received line without its line end, cut to fit. */
void copy_line(char *out, size_t size, const char *line, size_t length)
{
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r'))
        length--;
    if (length >= size)
        length = size - 1;
    memcpy(out, line, length);
    out[length] = '\0';
}

/* greeting_name - the first word after "220 " or "220-". */
void greeting_name(PeerView *v, const char *line, size_t length)
{
    if (length < 5 || line[0] != '2')
        return;
    size_t i = 4, n = 0;
    while (i < length && line[i] != ' ' && line[i] != '\r' && line[i] != '\n' &&
           n < sizeof v->name - 1)
        v->name[n++] = line[i++];
    v->name[n] = '\0';
}

} // namespace

void tcp_view_connecting()
{
    t_views.connect_ms = wall_ms();
}

void tcp_view_connected(TcpSession *s)
{
    uint64_t serial = ++t_views.last_serial;
    PeerView &v = t_views.kept[serial % PEER_VIEW_KEPT];
    memset(&v, 0, sizeof v);
    v.serial = serial;
    memcpy(v.address, s->peer, sizeof v.address);
    v.address[sizeof v.address - 1] = '\0';
    v.port = s->port;
    v.connect_ms = t_views.connect_ms;
    v.connected_ms = wall_ms();
    s->view_serial = serial;
    s->view_lines = 0;
    s->view_after_data = 0;
}

void tcp_view_sent(TcpSession *s, const char *data, size_t size)
{
    if (size == 3 && memcmp(data, ".\r\n", 3) == 0)
        s->view_after_data = 1;
}

void tcp_view_line(TcpSession *s, const char *line, size_t length)
{
    PeerView *v = view_of(s->view_serial);
    if (!v)
        return;
    if (s->view_lines++ == 0)
        greeting_name(v, line, length);
    /* the last line of a reply: its code is followed by a space (or nothing) */
    if (s->view_after_data && (length < 4 || line[3] != '-')) {
        copy_line(v->data_reply, sizeof v->data_reply, line, length);
        v->data_reply_ms = wall_ms();
        s->view_after_data = 0;
    }
}

extern "C" int TV_CDECL peer_view_current(PeerView *out)
{
    PeerView *v = view_of(t_views.last_serial);
    if (!v || !out)
        return 0;
    *out = *v;
    return 1;
}

extern "C" int TV_CDECL peer_view_find(uint64_t serial, PeerView *out)
{
    PeerView *v = view_of(serial);
    if (!v || !out)
        return 0;
    *out = *v;
    return 1;
}
