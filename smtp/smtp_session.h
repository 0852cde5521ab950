/*
 * smtp_session.h - the frame of every SMTP conversation: reading a reply,
 * opening a session (TLS from the first byte for a relay that wants it,
 * greeting, EHLO or HELO, capabilities), the second EHLO after STARTTLS, and
 * QUIT. Owned by smtp/smtp_session.cpp.
 *
 * Results: read_reply the library's positive count for the first line or -1;
 * open_session and repeat_ehlo 1 or -1; close_session always 1.
 */
#ifndef TV_SMTP_SMTP_SESSION_H
#define TV_SMTP_SMTP_SESSION_H

#include <cstdint>

#include "platform/tcpip.h"

/* CAP_PIPELINING is collected only while the PIPELINING setting is on, so that
 * the mask stays as it always was without it. */
enum : uint32_t {
    CAP_EHLO = 1,
    CAP_SIZE = 2,
    CAP_8BITMIME = 4,
    CAP_ETRN = 8,
    CAP_STARTTLS = 16,
    CAP_PIPELINING = 32
};

int read_reply(TcpSession *session, char *buffer, int size);
#define SESSION_REFUSAL_SIZE 256

/* What open_session and repeat_ehlo learn besides their result. */
struct SessionNotes {
    uint32_t size_limit; /* the largest message the SIZE line announced; 0: none */
    /* after a failed opening: the server's last reply of the 4 or 5 class (the
     * greeting's as well), without its line end; "" when there was none */
    char refusal[SESSION_REFUSAL_SIZE];
    uint32_t auth;  /* the AUTH mechanisms the last EHLO reply offered (smtp/client_auth.h) */
    int tls_failed; /* TLS from the first byte: -1 its handshake failed, -2 the certificate was
                       refused (refusal says why); 0 otherwise */
};

/* A relay's side of the session opening (a route's line): TLS from the first
 * byte, with the name the certificate must carry. */
struct RelayOpening {
    const char *name;    /* the relay's name: sent as SNI, and checked */
    const char *ca_file; /* the CA certificates; null or "": the system's */
    int verify;          /* 0: the certificate is not checked */
    int tls_on_connect;  /* 1: TLS before the greeting */
};

/* open_session - with a relay that wants TLS from the first byte, the
 * handshake comes before the greeting (port 465); without one, as ever. */
int open_session(TcpSession *session, const char *server, int port, int use_ehlo, uint32_t *mask,
                 SessionNotes *notes = nullptr, const RelayOpening *relay = nullptr);
int repeat_ehlo(TcpSession *session, uint32_t *mask, SessionNotes *notes = nullptr);
int close_session(TcpSession *session);

/* reply_time_limit - the seconds one whole reply may take: TIMEOUT, or the
 * network library's own 30 while TIMEOUT is not 1 or more. */
int32_t reply_time_limit();

/* client_name - HELO when set and not empty, else MYNAME (may be empty), copied
 * into out (size bytes). */
const char *client_name(char *out, int size);

#endif
