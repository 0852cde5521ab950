/*
 * tls_sessions_test.cpp - the client's TLS session cache on its own: a session
 * is handed out once, newest first, only for its own server and only while it
 * lives; the sessions per server, the servers and the lifetime stay within
 * their bounds; many threads keep and take at once.
 */
#include "system/tcpip/tcp_tls_sessions.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <thread>
#include <vector>

namespace {

using tolvane::tcpip::SessionCache;
using tolvane::tcpip::SessionLimits;

constexpr int64_t kNow = 1'000'000;

/* make_session - a resumable session tagged by its id, made at `made` and
 * valid for `timeout` seconds by the server's word. */
SSL_SESSION *make_session(unsigned char tag, int64_t made = kNow, long timeout = 300)
{
    /* the cache keeps sessions encoded: a protocol and a cipher, as every real one has */
    static SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    static SSL *ssl = SSL_new(context);
    static const SSL_CIPHER *cipher =
        SSL_CIPHER_find(ssl, reinterpret_cast<const unsigned char *>("\xc0\x2f"));
    SSL_SESSION *s = SSL_SESSION_new();
    SSL_SESSION_set_protocol_version(s, TLS1_2_VERSION);
    SSL_SESSION_set_cipher(s, cipher);
    unsigned char id[8] = {tag, 1, 2, 3, 4, 5, 6, 7};
    SSL_SESSION_set1_id(s, id, sizeof id);
    SSL_SESSION_set_time(s, (long)made);
    SSL_SESSION_set_timeout(s, timeout);
    return s;
}

/* tag_of - the tag of a session the cache gave, freeing it; -1 for none. */
int tag_of(SSL_SESSION *s)
{
    if (!s)
        return -1;
    unsigned int len = 0;
    const unsigned char *id = SSL_SESSION_get_id(s, &len);
    int tag = len ? id[0] : -2;
    SSL_SESSION_free(s);
    return tag;
}

TEST(TlsSessionCache, HandsOutEachSessionOnceNewestFirstToItsOwnServer)
{
    SessionCache cache;
    cache.keep("127.0.0.2:25", make_session(1), kNow);
    cache.keep("127.0.0.2:25", make_session(2), kNow);
    cache.keep("127.0.0.3:25", make_session(3), kNow);
    EXPECT_EQ(cache.size(), 3u);

    EXPECT_EQ(tag_of(cache.take("127.0.0.2:2525", kNow)), -1) << "another port is another server";
    EXPECT_EQ(tag_of(cache.take("127.0.0.2:25", kNow)), 2);
    EXPECT_EQ(tag_of(cache.take("127.0.0.2:25", kNow)), 1);
    EXPECT_EQ(tag_of(cache.take("127.0.0.2:25", kNow)), -1);
    EXPECT_EQ(tag_of(cache.take("127.0.0.3:25", kNow)), 3);
    EXPECT_EQ(cache.size(), 0u);

    SSL_SESSION *not_resumable = SSL_SESSION_new(); /* no id, no ticket */
    cache.keep("127.0.0.2:25", not_resumable, kNow);
    cache.keep("127.0.0.2:25", nullptr, kNow);
    EXPECT_EQ(cache.size(), 0u);
}

TEST(TlsSessionCache, StaysWithinItsBounds)
{
    SessionLimits limits;
    limits.per_server = 3;
    limits.servers = 2;
    limits.lifetime_seconds = 3600;
    SessionCache cache(limits);

    /* the oldest session of a full server makes room */
    for (unsigned char tag = 1; tag <= 5; tag++)
        cache.keep("a:25", make_session(tag), kNow);
    EXPECT_EQ(cache.size(), 3u);

    /* the least recently used server makes room for a new one */
    cache.keep("b:25", make_session(10), kNow);
    EXPECT_EQ(tag_of(cache.take("a:25", kNow)), 5); /* a is now the more recent */
    cache.keep("c:25", make_session(20), kNow);
    EXPECT_EQ(cache.servers(), 2u);
    EXPECT_EQ(tag_of(cache.take("b:25", kNow)), -1) << "b was used least recently";
    EXPECT_EQ(tag_of(cache.take("a:25", kNow)), 4);
    EXPECT_EQ(tag_of(cache.take("a:25", kNow)), 3);
    EXPECT_EQ(tag_of(cache.take("c:25", kNow)), 20);
}

TEST(TlsSessionCache, OffersNoSessionPastItsLifetime)
{
    struct Case {
        const char *what;
        int64_t made;
        long server_timeout;
        int64_t asked_at;
        int expect; /* the tag, or -1 */
    };
    const Case cases[] = {
        {"within the server's lifetime", kNow, 60, kNow + 59, 7},
        {"at the end of the server's lifetime", kNow, 60, kNow + 60, -1},
        {"made long before it was kept", kNow - 50, 60, kNow + 10, -1},
        {"the server allows a day, we an hour", kNow, 86400, kNow + 3599, 7},
        {"the server allows a day, past our hour", kNow, 86400, kNow + 3600, -1},
        {"already expired when kept", kNow - 100, 60, kNow, -1},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.what);
        SessionCache cache;
        cache.keep("a:25", make_session(7, tc.made, tc.server_timeout), kNow);
        EXPECT_EQ(tag_of(cache.take("a:25", tc.asked_at)), tc.expect);
        EXPECT_EQ(cache.size(), 0u) << "an expired session is dropped when met";
    }
}

TEST(TlsSessionCache, ManyThreadsKeepAndTakeAtOnce)
{
    SessionLimits limits;
    limits.per_server = 4;
    limits.servers = 3;
    SessionCache cache(limits);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&cache, t]() {
            for (int i = 0; i < 500; i++) {
                std::string server = "s" + std::to_string((t + i) % 5) + ":25";
                cache.keep(server, make_session((unsigned char)i), kNow);
                tag_of(cache.take(server, kNow));
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_LE(cache.servers(), 3u);
    EXPECT_LE(cache.size(), 12u);
}

} // namespace
