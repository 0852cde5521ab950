/*
 * tcp_tls_sessions.cpp - the client's TLS sessions kept per server for
 * resumption (see tcp_tls_sessions.h): keep, take and the bounds.
 *
 * Serves tcp_tls.cpp, which keeps every session a server hands out (TLS 1.3
 * tickets arrive after the handshake, while the first reply is read) and takes
 * one before each handshake with the same server. Every call holds the cache's
 * lock for a few map and deque operations; the encoding and decoding of a
 * session happen outside it.
 */
#include "system/tcpip/tcp_tls_sessions.h"

#include <openssl/ssl.h>

#include <algorithm>

namespace tolvane::tcpip {

namespace {

/* encode - the session in its encoded form; "" when it cannot be written. */
std::string encode(SSL_SESSION *session)
{
    int size = i2d_SSL_SESSION(session, nullptr);
    if (size <= 0)
        return "";
    std::string out((size_t)size, '\0');
    unsigned char *at = reinterpret_cast<unsigned char *>(out.data());
    if (i2d_SSL_SESSION(session, &at) != size)
        return "";
    return out;
}

} // namespace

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
    if (!session)
        return;
    bool resumable = SSL_SESSION_is_resumable(session) != 0;
    int64_t expires =
        (int64_t)SSL_SESSION_get_time(session) + (int64_t)SSL_SESSION_get_timeout(session);
    std::string encoded = resumable ? encode(session) : "";
    SSL_SESSION_free(session);
    expires = std::min(expires, now + limits_.lifetime_seconds);
    if (encoded.empty() || expires <= now || limits_.per_server == 0 || limits_.servers == 0)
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
    entry.sessions.push_back(Kept{std::move(encoded), expires});
}

SSL_SESSION *SessionCache::take(const std::string &server, int64_t now)
{
    std::string encoded;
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
        encoded = std::move(entry.sessions.back().encoded);
        entry.sessions.pop_back();
    }
    const unsigned char *at = reinterpret_cast<const unsigned char *>(encoded.data());
    return d2i_SSL_SESSION(nullptr, &at, (long)encoded.size());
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
