/*
 * client_auth.cpp - the login at a relay: which AUTH mechanisms an EHLO reply
 * offers, and the AUTH dialogue itself (RFC 4954) with PLAIN (RFC 4616) or
 * LOGIN.
 *
 * PLAIN goes in one command with its initial response; LOGIN answers the
 * relay's two 334 challenges with the user and the password. Every command
 * that carries a secret is sent with tcp_bputs_hidden, so the session log shows
 * "AUTH PLAIN <hidden>" or "<hidden>"; the buffers that held a secret are
 * wiped before the function returns. The caller has made sure the session is
 * secured: this file never checks it and never decides to send in the clear.
 *
 * Serves the delivery job (a route's relay with auth=). Return contract:
 * client_auth 1 logged in (235), 0 refused (any other reply, in reply), -1 a
 * send or a read failed. Talks to the network library (g_net) and the reply
 * reader (smtp/smtp_session.h).
 */
#include "smtp/client_auth.h"

#include <strings.h>

#include <cstring>

#include "core/network_library.h"
#include "platform/baselib.h"
#include "smtp/smtp_session.h"

namespace {

#define AUTH_SECRET_MAX  600  /* "\0user\0password": both at most 255 characters */
#define AUTH_ENCODED_MAX 1024 /* its base64 form and the command around it */
#define AUTH_REPLY_SIZE  1024

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// base64 - size bytes of data in base64 into out (out_size bytes, terminated);
// 0 when it does not fit.
int base64(const unsigned char *data, size_t size, char *out, size_t out_size)
{
    if ((size + 2) / 3 * 4 + 1 > out_size)
        return 0;
    size_t o = 0;
    for (size_t i = 0; i < size; i += 3) {
        uint32_t n = static_cast<uint32_t>(data[i]) << 16;
        if (i + 1 < size)
            n |= static_cast<uint32_t>(data[i + 1]) << 8;
        if (i + 2 < size)
            n |= data[i + 2];
        out[o++] = kBase64[(n >> 18) & 63];
        out[o++] = kBase64[(n >> 12) & 63];
        out[o++] = i + 1 < size ? kBase64[(n >> 6) & 63] : '=';
        out[o++] = i + 2 < size ? kBase64[n & 63] : '=';
    }
    out[o] = '\0';
    return 1;
}

// send_secret - one command that carries a secret, shown hidden in the log.
int send_secret(TcpSession *session, const char *command, const char *shown)
{
    return g_net.tcp_bputs_hidden(0, session, command, shown);
}

// answer - the relay's reply into reply; its first character, or 0 when the
// read failed.
char answer(TcpSession *session, char *reply, int reply_size)
{
    char buffer[AUTH_REPLY_SIZE];
    if (read_reply(session, buffer, sizeof buffer) < 1)
        return 0;
    bounded_copy(reply, reply_size, buffer, -1);
    trim_newline(reply);
    return buffer[0];
}

// auth_plain - "AUTH PLAIN" with the initial response.
int auth_plain(TcpSession *session, const char *user, const char *password, char *reply,
               int reply_size)
{
    unsigned char secret[AUTH_SECRET_MAX];
    size_t u = std::strlen(user), p = std::strlen(password);
    char encoded[AUTH_ENCODED_MAX];
    char command[AUTH_ENCODED_MAX + 16];
    int fits = u + p + 2 <= sizeof secret;
    if (fits) {
        secret[0] = '\0';
        std::memcpy(secret + 1, user, u);
        secret[u + 1] = '\0';
        std::memcpy(secret + u + 2, password, p);
        fits = base64(secret, u + p + 2, encoded, sizeof encoded);
    }
    if (fits)
        bounded_format(command, sizeof command, nullptr, "AUTH PLAIN %s\r\n", encoded);
    int sent = fits ? send_secret(session, command, "AUTH PLAIN <hidden>\r\n") : -1;
    explicit_bzero(secret, sizeof secret);
    explicit_bzero(encoded, sizeof encoded);
    explicit_bzero(command, sizeof command);
    if (sent < 1)
        return -1;
    char first = answer(session, reply, reply_size);
    if (first == 0)
        return -1;
    return first == '2' ? 1 : 0;
}

// login_step - one base64 answer to a 334 challenge of LOGIN.
int login_step(TcpSession *session, const char *text, char *reply, int reply_size)
{
    char encoded[AUTH_ENCODED_MAX];
    char command[AUTH_ENCODED_MAX + 4];
    int fits = base64(reinterpret_cast<const unsigned char *>(text), std::strlen(text), encoded,
                      sizeof encoded);
    if (fits)
        bounded_format(command, sizeof command, nullptr, "%s\r\n", encoded);
    int sent = fits ? send_secret(session, command, "<hidden>\r\n") : -1;
    explicit_bzero(encoded, sizeof encoded);
    explicit_bzero(command, sizeof command);
    if (sent < 1)
        return -1;
    char first = answer(session, reply, reply_size);
    return first == 0 ? -1 : first;
}

// auth_login - "AUTH LOGIN", then the user and the password.
int auth_login(TcpSession *session, const char *user, const char *password, char *reply,
               int reply_size)
{
    if (g_net.tcp_bputs(0, session, "AUTH LOGIN\r\n") < 1)
        return -1;
    char first = answer(session, reply, reply_size);
    if (first == 0)
        return -1;
    if (first != '3')
        return 0;
    int step = login_step(session, user, reply, reply_size);
    if (step < 0)
        return -1;
    if (step != '3')
        return 0;
    step = login_step(session, password, reply, reply_size);
    if (step < 0)
        return -1;
    return step == '2' ? 1 : 0;
}

} // namespace

// auth_mechanisms_of - the PLAIN and LOGIN of an "AUTH ..." EHLO line.
uint32_t auth_mechanisms_of(const char *line)
{
    if (std::strlen(line) < 4)
        return 0;
    const char *word = skipws(line + 4);
    if (strncasecmp(word, "AUTH", 4) != 0 || (word[4] != ' ' && word[4] != '='))
        return 0;
    uint32_t offered = 0;
    const char *p = word + 5;
    while (*p) {
        while (*p == ' ' || *p == '\t')
            p++;
        size_t n = std::strcspn(p, " \t\r\n");
        if (n == 5 && strncasecmp(p, "PLAIN", 5) == 0)
            offered |= AUTH_MECH_PLAIN;
        if (n == 5 && strncasecmp(p, "LOGIN", 5) == 0)
            offered |= AUTH_MECH_LOGIN;
        if (n == 0)
            break;
        p += n;
    }
    return offered;
}

// client_auth - PLAIN where offered, else LOGIN.
int client_auth(TcpSession *session, uint32_t offered, const char *user, const char *password,
                char *reply, int reply_size)
{
    reply[0] = '\0';
    if (offered & AUTH_MECH_PLAIN)
        return auth_plain(session, user, password, reply, reply_size);
    if (offered & AUTH_MECH_LOGIN)
        return auth_login(session, user, password, reply, reply_size);
    bounded_copy(reply, reply_size, "the relay offers neither AUTH PLAIN nor AUTH LOGIN", -1);
    return 0;
}
