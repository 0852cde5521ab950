/*
 * tcp_tls_sessions.cpp - the client's TLS sessions kept per server for
 * resumption (see tcp_tls_sessions.h): keep, take and the bounds.
 *
 * Serves tcp_tls.cpp, which keeps every session a server hands out (TLS 1.3
 * tickets arrive after the handshake, while the first reply is read) and takes
 * one before each handshake with the same server. Every call holds the cache's
 * lock for a few map and deque operations.
 */
#include "system/tcpip/tcp_tls_sessions.h"

#include <openssl/ssl.h>

#include <algorithm>

namespace tolvane::tcpip {

void SessionCache::FreeSession::operator()(SSL_SESSION *session) const
{
    SSL_SESSION_free(session);
}

void SessionCache::drop_expired(Server &server, int64_t now)
{
    auto &list = server.sessions;
    list.erase(
        std::remove_if(list.begin(), list.end(), [now](const Kept &k) { return k.expires <= now; }),
        list.end());
}

void SessionCache::make_room_for_server()
{
    auto oldest = by_server_.end();
    for (auto it = by_server_.begin(); it != by_server_.end(); ++it) {
        if (oldest == by_server_.end() || it->second.last_use < oldest->second.last_use)
            oldest = it;
    }
    if (oldest != by_server_.end())
        by_server_.erase(oldest);
}

void SessionCache::keep(const std::string &server, SSL_SESSION *session, int64_t now)
{
    std::unique_ptr<SSL_SESSION, FreeSession> owned(session);
    if (!owned || !SSL_SESSION_is_resumable(owned.get()))
        return;
    int64_t expires =
        (int64_t)SSL_SESSION_get_time(owned.get()) + (int64_t)SSL_SESSION_get_timeout(owned.get());
    expires = std::min(expires, now + limits_.lifetime_seconds);
    if (expires <= now || limits_.per_server == 0 || limits_.servers == 0)
        return;

    std::lock_guard<std::mutex> hold(lock_);
    auto it = by_server_.find(server);
    if (it == by_server_.end()) {
        if (by_server_.size() >= limits_.servers)
            make_room_for_server();
        it = by_server_.emplace(server, Server{}).first;
    }
    Server &entry = it->second;
    entry.last_use = ++uses_;
    drop_expired(entry, now);
    while (entry.sessions.size() >= limits_.per_server)
        entry.sessions.pop_front();
    entry.sessions.push_back(Kept{std::move(owned), expires});
}

SSL_SESSION *SessionCache::take(const std::string &server, int64_t now)
{
    std::lock_guard<std::mutex> hold(lock_);
    auto it = by_server_.find(server);
    if (it == by_server_.end())
        return nullptr;
    Server &entry = it->second;
    entry.last_use = ++uses_;
    drop_expired(entry, now);
    if (entry.sessions.empty())
        return nullptr;
    /* the newest: it has the most time left */
    SSL_SESSION *session = entry.sessions.back().session.release();
    entry.sessions.pop_back();
    return session;
}

size_t SessionCache::size() const
{
    std::lock_guard<std::mutex> hold(lock_);
    size_t n = 0;
    for (const auto &entry : by_server_)
        n += entry.second.sessions.size();
    return n;
}

size_t SessionCache::servers() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return by_server_.size();
}

SessionCache &client_sessions()
{
    static SessionCache *cache = new SessionCache;
    return *cache;
}

} // namespace tolvane::tcpip
