/*
 * relay_route_line.h - one ROUTE line of the [Routes] section of TOLVANE.INI
 * and the credentials file it may name: the reading that the delivery module
 * and `tolvane check` share. Owned by config/relay_route_line.cpp.
 *
 *   ROUTE: PATTERN HOST:PORT [starttls|tls] [auth=FILE] [verify=no]
 *
 * PATTERN is a recipient domain or a wildcard pattern of the base library
 * ("*", "*.corp.example"); HOST a name or a dotted IPv4 address; starttls
 * requires STARTTLS, tls speaks TLS from the first byte, neither leaves TLS to
 * SSLMODE and the access list; auth names a file of one "user:password" line,
 * owned by the user the host runs as and readable by nobody else (mode 0600 or
 * narrower); verify=no turns the certificate check of the relay off.
 *
 * Results: 1 read, 0 not (why says so, in words for the administrator).
 */
#ifndef TV_CONFIG_RELAY_ROUTE_LINE_H
#define TV_CONFIG_RELAY_ROUTE_LINE_H

#include <cstdint>

#include "platform/abi.h"

#define ROUTE_PATTERN_MAX  255 /* characters of a pattern */
#define ROUTE_HOST_MAX     255 /* characters of a relay's name */
#define ROUTE_WHY_SIZE     256 /* a reason, terminator included */
#define ROUTE_USER_MAX     255 /* characters of the login's user name */
#define ROUTE_PASSWORD_MAX 255 /* characters of its password */

/* How a relay's connection is secured. */
enum RouteTls {
    ROUTE_TLS_POLICY = 0,    /* as SSLMODE and the access list say */
    ROUTE_TLS_STARTTLS = 1,  /* STARTTLS, required */
    ROUTE_TLS_ON_CONNECT = 2 /* TLS from the first byte (port 465) */
};

/* RouteLine - one ROUTE line as read. */
struct RouteLine {
    char pattern[ROUTE_PATTERN_MAX + 1];
    char host[ROUTE_HOST_MAX + 1];
    int32_t port;
    int32_t tls;                 /* a RouteTls */
    char auth_file[TV_PATH_MAX]; /* "" without a login */
    int32_t verify;              /* 1: the relay's certificate is checked */
};

/* route_line_parse - the value of a ROUTE line into *out. */
int route_line_parse(const char *value, RouteLine *out, char *why, int why_size);

/* route_credentials_read - the user and password of a credentials file; the
 * file must be a plain file (no link), owned by this process's user, with no
 * right for group or others. The caller wipes the password after use. */
int route_credentials_read(const char *path, char *user, int user_size, char *password,
                           int password_size, char *why, int why_size);

#endif
