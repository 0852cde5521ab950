/*
 * access.h - who may use the web console: the address `run --console` serves it
 * on (loopback unless --console-any) and the token of the run
 * (base/console.token, owner only) that every request carries.
 *
 * Return contract: 1 success, 0 failure with *error.
 */
#ifndef TV_SYSTEM_HOST_CONSOLE_ACCESS_H
#define TV_SYSTEM_HOST_CONSOLE_ACCESS_H

#include <string>

namespace tolvane::host {

struct ConsoleAddress {
    std::string host; /* an IP address text, without brackets */
    int port = 0;
    bool loopback = false;
};

/* console_parse_address - "127.0.0.1:8080", "[::1]:8080" or "localhost:8080"
 * (host names other than localhost are refused: a name may mean any address). */
int console_parse_address(const std::string &text, ConsoleAddress *out, std::string *error);
/* console_configure - the address `run` serves its console on; a non-loopback
 * address only with any (--console-any). */
int console_configure(const std::string &text, bool any, std::string *error);
/* console_configured - 1 when `run` was asked for a console; *address gets it. */
int console_configured(ConsoleAddress *address);

#define CONSOLE_TOKEN_FILE  "console.token"
#define CONSOLE_COOKIE      "tolvane_console"
#define CONSOLE_TOKEN_BYTES 32

/* console_make_token - a new random token of this run, written to
 * base/console.token (mode 0600). The token is never logged. */
int console_make_token(const std::string &base, std::string *error);
/* console_forget_token - remove base/console.token when it still holds the token
 * of this run (a later run on the same base may have written its own). */
void console_forget_token(const std::string &base);
/* console_token_matches - 1 when candidate is this run's token (a comparison
 * whose time does not depend on where the texts differ); 0 before a token exists. */
int console_token_matches(const std::string &candidate);
/* console_bearer_token - the token of an "Authorization: Bearer TOKEN" value, "" when
 * the value is of another scheme. */
std::string console_bearer_token(const std::string &authorization);
/* console_cookie_token - the value of the console's cookie in a Cookie header. */
std::string console_cookie_token(const std::string &cookie_header);
/* console_cookie_header - the Set-Cookie value that carries the token. */
std::string console_cookie_header();

} // namespace tolvane::host

#endif
