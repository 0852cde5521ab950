/*
 * tcp_tls.cpp - TLS on an open connection with OpenSSL: tcp_starttls,
 * tcp_is_secure and the TLS transfers that tcp_io.cpp uses once TLS runs.
 *
 * Serves the client programs (STARTTLS of the SMTP dialogue, and TLS from the
 * first byte). tcp_starttls is opportunistic: the client knows only an
 * address, so there is no name to check; the connection is encrypted and the
 * peer's certificate is not verified, and no server name is sent.
 * tcp_tls_named serves a server the client knows by name (a relay): the name
 * goes out as SNI and, unless the caller turns it off, the certificate must
 * chain to the system's CA store or a CA file (tcp_tls_verify.cpp) and name
 * the server; a refused certificate is told apart from a failed handshake. The handshake runs on the non-blocking
 * socket with poll() and ends within one time-out. The library's own socket BIO
 * sends with MSG_NOSIGNAL, so a peer that vanishes never raises SIGPIPE in the
 * client program. Protocol, cipher, key exchange group and the peer
 * certificate's subject go to the session log (tcp_log.cpp).
 *
 * The client context sets its key exchange groups and cipher order itself, so
 * a machine's OpenSSL configuration cannot make every handshake slow: X25519
 * first (the cheapest key share, and the one sent in the first flight), then
 * P-256 and P-384; AES-GCM and ChaCha20 with forward secrecy first, older
 * suites after them for servers that know nothing better (opportunistic TLS:
 * a weak cipher still beats plain text).
 *
 * Sessions are resumed: every session a server hands out is kept per server
 * address and port (tcp_tls_sessions.cpp) and offered on the next connection to
 * it, which spares both sides the certificate, its signature and their checks.
 * A TLS 1.3 ticket is offered once while the server hands out fresh ones; a
 * server that gives none on a resumed connection gets the one it accepted
 * again, within its lifetime (the only harm of reuse, that the connections can
 * be linked, means nothing between two mail servers that see each other's
 * address). One client context serves every connection and is read-only once
 * made.
 *
 * The cache keeps sessions encoded and hands each handshake an object of its
 * own (tcp_tls_sessions.h), so no session object or certificate list is ever
 * shared between two connections' threads.
 *
 * Plain text that the peer sent behind its reply to STARTTLS is thrown away
 * before the handshake: it never passed through TLS, and handing it out later
 * would let anyone on the path put words into the secured dialogue.
 *
 * Sessions are kept under the server's address and port and, for a named
 * server, its name, whether it was checked and against which CA file: a
 * session made without a check never resumes a connection that must check.
 *
 * Return contract: tcp_starttls exactly 1 when TLS runs, 0 without a usable
 * connection (or when TLS runs already), -1 when the handshake failed (the
 * connection is then unusable); tcp_tls_named 1, -1 failed, -2 certificate
 * refused (with the reason); tcp_is_secure 1 or 0.
 */
#include "system/tcpip/tcp_internal.h"
#include "system/tcpip/tcp_tls_sessions.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <mutex>
#include <string>

namespace {

std::once_flag g_tls_once;
SSL_CTX *g_tls_context = nullptr;      /* set once, read-only afterwards */
BIO_METHOD *g_socket_method = nullptr; /* set once, read-only afterwards */

constexpr const char *kKeyExchangeGroups = "X25519:P-256:P-384";
constexpr const char *kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384";
constexpr const char *kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:"
    "ECDHE+AES:DHE+AES:RSA+AESGCM:RSA+AES:!aNULL:!eNULL:!MD5:!RC4:!DES:!3DES";

/* bio_fd - the socket that a BIO of ours carries. */
int bio_fd(BIO *bio)
{
    return (int)(intptr_t)BIO_get_data(bio);
}

/* bio_write - send on the socket without SIGPIPE. */
int bio_write(BIO *bio, const char *data, int size)
{
    BIO_clear_retry_flags(bio);
    for (;;) {
        ssize_t n = send(bio_fd(bio), data, (size_t)size, MSG_NOSIGNAL);
        if (n >= 0)
            return (int)n;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            BIO_set_retry_write(bio);
        return -1;
    }
}

/* bio_read - receive from the socket; 0 at its end. */
int bio_read(BIO *bio, char *buffer, int size)
{
    BIO_clear_retry_flags(bio);
    for (;;) {
        ssize_t n = recv(bio_fd(bio), buffer, (size_t)size, 0);
        if (n >= 0)
            return (int)n;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            BIO_set_retry_read(bio);
        return -1;
    }
}

/* bio_ctrl - the few controls a socket BIO must answer. */
long bio_ctrl(BIO *bio, int cmd, long num, void *ptr)
{
    switch (cmd) {
    case BIO_CTRL_FLUSH:
        return 1;
    default:
        return 0;
    }
}

/* bio_create - a new BIO of ours is ready at once; its socket is set later. */
int bio_create(BIO *bio)
{
    BIO_set_init(bio, 1);
    return 1;
}

/* server_key - the server's address and port: "address:port". */
std::string server_key(const TcpSession *s)
{
    return std::string(s->peer) + ":" + std::to_string(s->port);
}

/* keep_new_session - OpenSSL hands us a session the server gave (a TLS 1.3
 * ticket arrives after the handshake): kept for the next connection. 1: the
 * reference is ours. */
int keep_new_session(SSL *ssl, SSL_SESSION *session)
{
    auto *s = static_cast<TcpSession *>(SSL_get_app_data(ssl));
    if (!s)
        return 0;
    s->tls_given++;
    tolvane::tcpip::client_sessions().keep(s->tls_key, session, (int64_t)time(nullptr));
    return 1;
}

/* tls_init_once - initialise OpenSSL, the client context and the socket BIO method. */
void tls_init_once()
{
    if (OPENSSL_init_ssl(0, nullptr) != 1)
        return;
    BIO_METHOD *method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tcpip socket");
    if (!method)
        return;
    BIO_meth_set_write(method, bio_write);
    BIO_meth_set_read(method, bio_read);
    BIO_meth_set_ctrl(method, bio_ctrl);
    BIO_meth_set_create(method, bio_create);

    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        BIO_meth_free(method);
        return;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE);
    /* sessions go to our own cache, by server, never into OpenSSL's */
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, keep_new_session);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_set1_groups_list(ctx, kKeyExchangeGroups) != 1 ||
        SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1 ||
        SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) {
        SSL_CTX_free(ctx);
        BIO_meth_free(method);
        return;
    }
    g_socket_method = method;
    g_tls_context = ctx;
}

/* openssl_reason - the text of the latest OpenSSL error of this thread, or fallback. */
void openssl_reason(char *out, size_t size, const char *fallback)
{
    unsigned long code = ERR_peek_last_error();
    if (code)
        ERR_error_string_n(code, out, size);
    else
        snprintf(out, size, "%s", fallback);
    ERR_clear_error();
}

/* transfer_result - turn an SSL call that moved nothing into a TCP_IO_* result. */
int transfer_result(TcpSession *s, int ret, short *events)
{
    int error = SSL_get_error(s->ssl, ret);
    switch (error) {
    case SSL_ERROR_WANT_READ:
        *events = POLLIN;
        return TCP_IO_AGAIN;
    case SSL_ERROR_WANT_WRITE:
        *events = POLLOUT;
        return TCP_IO_AGAIN;
    case SSL_ERROR_ZERO_RETURN:
        return TCP_IO_CLOSED;
    default: {
        char reason[256];
        openssl_reason(reason, sizeof reason, errno ? strerror(errno) : "connection lost");
        tcp_log_note(s, "!! ", "TLS failure: %s", reason);
        s->tls_dead = 1;
        return TCP_IO_FAIL;
    }
    }
}

/* log_tls_state - protocol, cipher, group and peer certificate subject into the session log. */
void log_tls_state(TcpSession *s)
{
    char subject[512] = "none";
    X509 *cert = SSL_get1_peer_certificate(s->ssl);
    if (cert) {
        BIO *mem = BIO_new(BIO_s_mem());
        if (mem) {
            X509_NAME_print_ex(mem, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
            int n = BIO_read(mem, subject, (int)sizeof subject - 1);
            subject[n > 0 ? n : 0] = '\0';
            BIO_free(mem);
        }
        X509_free(cert);
    }
    int bits = SSL_get_cipher_bits(s->ssl, nullptr);
    const char *group = SSL_group_to_name(s->ssl, SSL_get_negotiated_group(s->ssl));
    tcp_log_note(s, "-- ",
                 "TLS established: protocol %s, cipher %s (%d bits), key exchange %s, peer "
                 "certificate %s, %s",
                 SSL_get_version(s->ssl), SSL_get_cipher_name(s->ssl), bits, group ? group : "none",
                 subject, SSL_session_reused(s->ssl) ? "session resumed" : "new session");
}

} // namespace

/* tcp_tls_read - one TLS read into buffer. */
int tcp_tls_read(TcpSession *session, char *buffer, size_t size, short *events)
{
    if (session->tls_dead)
        return TCP_IO_FAIL;
    ERR_clear_error();
    errno = 0;
    size_t got = 0;
    int ret = SSL_read_ex(session->ssl, buffer, size, &got);
    if (ret == 1)
        return (int)got;
    return transfer_result(session, ret, events);
}

/* tcp_tls_write - one TLS write of up to size bytes. */
int tcp_tls_write(TcpSession *session, const char *data, size_t size, short *events)
{
    if (session->tls_dead)
        return TCP_IO_FAIL;
    ERR_clear_error();
    errno = 0;
    size_t sent = 0;
    int ret = SSL_write_ex(session->ssl, data, size, &sent);
    if (ret == 1)
        return (int)sent;
    return transfer_result(session, ret, events);
}

/* tcp_tls_end - send close_notify when TLS is sound (waiting at most a second), then free. */
void tcp_tls_end(TcpSession *session)
{
    if (!session->ssl)
        return;
    /* a TLS 1.3 ticket the server accepted and gave no successor for serves
     * again (a copy: OpenSSL marks the one it used as spent) */
    SSL_SESSION *spare = session->tls_spare;
    session->tls_spare = nullptr;
    if (spare && !session->tls_dead && session->tls_given == 0 && SSL_session_reused(session->ssl))
        tolvane::tcpip::client_sessions().keep(session->tls_key, spare, (int64_t)time(nullptr));
    else
        SSL_SESSION_free(spare);
    if (!session->tls_dead && !session->broken) {
        ERR_clear_error();
        int ret = SSL_shutdown(session->ssl);
        if (ret < 0 && SSL_get_error(session->ssl, ret) == SSL_ERROR_WANT_WRITE &&
            tcp_wait(session->fd, POLLOUT, tcp_now_ms() + 1000) > 0)
            SSL_shutdown(session->ssl);
        ERR_clear_error();
    }
    SSL_free(session->ssl);
    session->ssl = nullptr;
}

namespace {

/* ServerCheck - what a handshake checks of the server: nothing (opportunistic
 * TLS to an address), or its certificate against a name and a CA store. */
struct ServerCheck {
    const char *name = nullptr;  /* sent as SNI when set */
    X509_STORE *store = nullptr; /* set: the certificate must chain to it and name the server */
};

/* expect_name - the certificate must name the server: a host name, or an
 * address literal. 1 set. */
int expect_name(SSL *ssl, const char *name)
{
    X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
    unsigned char probe[16];
    if (inet_pton(AF_INET, name, probe) == 1 || inet_pton(AF_INET6, name, probe) == 1)
        return X509_VERIFY_PARAM_set1_ip_asc(param, name);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set1_host(ssl, name);
}

/* cache_key - the resumption cache's name of the server: a session made
 * without a check never serves a connection that checks, nor one checked
 * against another name or CA file. */
void cache_key(TcpSession *s, const char *name, const char *ca_file, int checked)
{
    std::string key = server_key(s);
    if (name && name[0])
        key += std::string(checked ? "/verified:" : "/named:") + name;
    if (checked)
        key += std::string("/ca:") + (ca_file && ca_file[0] ? ca_file : "system");
    if (key.size() >= sizeof s->tls_key)
        key.resize(sizeof s->tls_key - 1);
    memcpy(s->tls_key, key.c_str(), key.size() + 1);
}

/* handshake - TLS as a client on the open connection: 1, -1 the handshake
 * failed, -2 the server's certificate was not accepted (why says so). */
int handshake(TcpSession *s, const ServerCheck &check, char *why, size_t why_size)
{
    if (!tcp_flush_pending(s)) {
        snprintf(why, why_size, "the connection failed");
        return -1;
    }
    size_t early = s->rlen - s->rpos;
    if (early > 0)
        tcp_log_note(s, "!! ", "%zu bytes received before TLS discarded", early);
    s->rpos = s->rlen = 0;

    std::call_once(g_tls_once, tls_init_once);
    SSL *ssl = g_tls_context ? SSL_new(g_tls_context) : nullptr;
    BIO *bio = ssl ? BIO_new(g_socket_method) : nullptr;
    if (!bio) {
        if (ssl)
            SSL_free(ssl);
        tcp_log_note(s, "!! ", "TLS is not available in this program");
        snprintf(why, why_size, "TLS is not available in this program");
        s->broken = 1;
        return -1;
    }
    BIO_set_data(bio, (void *)(intptr_t)s->fd);
    SSL_set_bio(ssl, bio, bio);
    SSL_set_connect_state(ssl);
    SSL_set_app_data(ssl, s);
    if (check.name && check.name[0])
        SSL_set_tlsext_host_name(ssl, check.name);
    if (check.store) {
        SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
        if (SSL_set1_verify_cert_store(ssl, check.store) != 1 || !expect_name(ssl, check.name)) {
            SSL_free(ssl);
            snprintf(why, why_size, "the certificate check could not be set up");
            s->broken = 1;
            return -1;
        }
    }
    std::string server = s->tls_key;
    SSL_SESSION *offered = tolvane::tcpip::client_sessions().take(server, (int64_t)time(nullptr));
    SSL_SESSION *spare = nullptr;
    if (offered) {
        if (SSL_SESSION_get_protocol_version(offered) >= TLS1_3_VERSION)
            spare = SSL_SESSION_dup(offered);
        SSL_set_session(ssl, offered);
        SSL_SESSION_free(offered);
    }
    int64_t deadline = tcp_now_ms() + tcp_timeout_ms();
    char reason[256] = "";
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int ret = SSL_do_handshake(ssl);
        if (ret == 1)
            break;
        int error = SSL_get_error(ssl, ret);
        short events = 0;
        if (error == SSL_ERROR_WANT_READ)
            events = POLLIN;
        else if (error == SSL_ERROR_WANT_WRITE)
            events = POLLOUT;
        if (events) {
            int ready = tcp_wait(s->fd, events, deadline);
            if (ready > 0)
                continue;
            snprintf(reason, sizeof reason, "%s", ready == 0 ? "timed out" : strerror(errno));
        } else {
            openssl_reason(reason, sizeof reason,
                           errno ? strerror(errno) : "peer closed the connection");
        }
        long verified = check.store ? SSL_get_verify_result(ssl) : X509_V_OK;
        int refused = verified != X509_V_OK;
        if (refused)
            snprintf(why, why_size, "the certificate of %s was not accepted: %s",
                     check.name ? check.name : s->peer, X509_verify_cert_error_string(verified));
        else
            snprintf(why, why_size, "TLS handshake failed: %s", reason);
        tcp_log_note(s, "!! ", "%s", why);
        SSL_free(ssl);
        SSL_SESSION_free(spare);
        s->broken = 1;
        return refused ? -2 : -1;
    }
    s->ssl = ssl;
    s->tls_spare = spare;
    /* a TLS 1.2 session may resume again; a TLS 1.3 server sends new tickets */
    if (SSL_session_reused(ssl) && SSL_version(ssl) < TLS1_3_VERSION)
        tolvane::tcpip::client_sessions().keep(server, SSL_get1_session(ssl),
                                               (int64_t)time(nullptr));
    log_tls_state(s);
    if (check.store)
        tcp_log_note(s, "-- ", "certificate verified for %s", check.name);
    else if (check.name && check.name[0])
        tcp_log_note(s, "!! ", "certificate of %s NOT verified (verification is off)", check.name);
    return 1;
}

/* ready_for_tls - an open connection on which TLS does not run yet. */
int ready_for_tls(const TcpSession *s)
{
    return s && s->fd >= 0 && !s->broken && !s->peer_closed && !s->ssl;
}

} // namespace

/* tcp_starttls - negotiate TLS as a client on the open connection: exactly 1 on success. */
int TV_CDECL tcp_starttls(TcpSession *session, int32_t a, int32_t b, int32_t c)
{
    if (!ready_for_tls(session))
        return 0;
    cache_key(session, nullptr, nullptr, 0);
    char why[320];
    return handshake(session, ServerCheck{}, why, sizeof why) == 1 ? 1 : -1;
}

/* tcp_tls_named - TLS as a client to the server called name, its certificate
 * checked when verify is not 0. */
int TV_CDECL tcp_tls_named(TcpSession *session, const char *name, const char *ca_file,
                           int32_t verify, char *why, int32_t why_size)
{
    char scratch[320];
    if (!why || why_size < 1) {
        why = scratch;
        why_size = sizeof scratch;
    }
    why[0] = '\0';
    if (!ready_for_tls(session) || !name || !name[0]) {
        snprintf(why, (size_t)why_size, "no connection to secure");
        return -1;
    }
    ServerCheck check;
    check.name = name;
    if (verify) {
        check.store = tcp_verify_store(ca_file, why, (size_t)why_size);
        if (!check.store) {
            tcp_log_note(session, "!! ", "%s", why);
            return -2;
        }
    }
    cache_key(session, name, ca_file, verify != 0);
    int result = handshake(session, check, why, (size_t)why_size);
    X509_STORE_free(check.store);
    return result;
}

/* tcp_is_secure - 1 when TLS runs on the session's connection. */
int TV_CDECL tcp_is_secure(TcpSession *session)
{
    return session && session->fd >= 0 && session->ssl && !session->tls_dead ? 1 : 0;
}
