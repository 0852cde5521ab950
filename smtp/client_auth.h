/*
 * client_auth.h - the module's login at a relay (RFC 4954): AUTH PLAIN or AUTH
 * LOGIN once the session is secured, with the user and password of the
 * route's credentials file. Owned by smtp/client_auth.cpp.
 *
 * Results of client_auth: 1 logged in; 0 the relay refused (its reply in
 * reply); -1 the connection failed. The password never reaches a log, a
 * transcript or a progress line: the session log shows "AUTH PLAIN <hidden>".
 */
#ifndef TV_SMTP_CLIENT_AUTH_H
#define TV_SMTP_CLIENT_AUTH_H

#include <cstdint>

#include "platform/tcpip.h"

/* The mechanisms an EHLO reply offers (SessionNotes::auth). */
enum : uint32_t { AUTH_MECH_PLAIN = 1, AUTH_MECH_LOGIN = 2 };

/* auth_mechanisms_of - the mechanisms an EHLO line ("250-AUTH PLAIN LOGIN",
 * also the old "250-AUTH=LOGIN") offers; 0 for another line. */
uint32_t auth_mechanisms_of(const char *line);

/* client_auth - log in with the best mechanism offered (PLAIN, else LOGIN);
 * reply (reply_size bytes) gets the relay's last reply without its line end. */
int client_auth(TcpSession *session, uint32_t offered, const char *user, const char *password,
                char *reply, int reply_size);

#endif
