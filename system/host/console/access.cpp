/*
 * access.cpp - who may use the web console: the address it listens on
 * (loopback unless the administrator says otherwise) and the token of the run,
 * a random 32-byte value written in hexadecimal to base/console.token (owner
 * only) when the console opens, and how a request carries it (a bearer header,
 * the console's cookie, or once in the address to get that cookie).
 *
 * Serves the run command (--console, --console-any) and http.cpp. The
 * token lives in this file and in its file only: it is never logged or shown.
 * Return contract: 1 success, 0 failure with *error.
 */
#include "system/host/console/access.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/random.h>
#include <unistd.h>

#include "system/host/util/files.h"
#include "system/host/util/text.h"

namespace tolvane::host {

static std::mutex g_access_mutex;
static bool g_configured = false;
static ConsoleAddress g_address;
static std::string g_token; /* of this run; empty until console_make_token */

/* is_loopback - an IPv4 address of 127.0.0.0/8, ::1, or IPv4 loopback mapped into IPv6. */
static bool is_loopback(const std::string &host, bool *valid)
{
    unsigned char a[16];
    *valid = true;
    if (inet_pton(AF_INET, host.c_str(), a) == 1)
        return a[0] == 127;
    if (inet_pton(AF_INET6, host.c_str(), a) == 1) {
        static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (memcmp(a, one, 16) == 0)
            return true;
        return memcmp(a, mapped, 12) == 0 && a[12] == 127;
    }
    *valid = false;
    return false;
}

/* console_parse_address - ADDR:PORT with an IP address (IPv6 in brackets) or localhost. */
int console_parse_address(const std::string &text, ConsoleAddress *out, std::string *error)
{
    std::string host, port;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            *error = "--console needs ADDR:PORT, IPv6 addresses in brackets ([::1]:8025), not '" +
                     text + "'";
            return 0;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        size_t colon = text.rfind(':');
        if (colon == std::string::npos || colon == 0 || text.find(':') != colon) {
            *error = "--console needs ADDR:PORT (for instance 127.0.0.1:8025), not '" + text + "'";
            return 0;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    char *end = nullptr;
    errno = 0;
    long number = port.empty() ? 0 : strtol(port.c_str(), &end, 10);
    if (port.empty() || *end != 0 || errno != 0 || number < 1 || number > 65535) {
        *error = "--console needs a port from 1 to 65535, not '" + port + "'";
        return 0;
    }
    if (iequals(host, "localhost"))
        host = "127.0.0.1";
    bool valid = false;
    bool loopback = is_loopback(host, &valid);
    if (!valid) {
        *error = "--console needs an IP address (or localhost), not '" + host + "'";
        return 0;
    }
    out->host = host;
    out->port = (int)number;
    out->loopback = loopback;
    return 1;
}

/* console_configure - remember the console's address for the run. */
int console_configure(const std::string &text, bool any, std::string *error)
{
    ConsoleAddress address;
    if (!console_parse_address(text, &address, error))
        return 0;
    if (!address.loopback && !any) {
        *error = "the console controls the mail system; " + address.host +
                 " is not a loopback address (add --console-any to serve it there anyway)";
        return 0;
    }
    std::lock_guard<std::mutex> guard(g_access_mutex);
    g_address = address;
    g_configured = true;
    return 1;
}

/* console_configured - whether a console was asked for, and where. */
int console_configured(ConsoleAddress *address)
{
    std::lock_guard<std::mutex> guard(g_access_mutex);
    if (g_configured && address)
        *address = g_address;
    return g_configured ? 1 : 0;
}

/* random_bytes - n bytes of the kernel's random source. */
static int random_bytes(unsigned char *out, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(out + got, n - got, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return 0;
        got += (size_t)r;
    }
    return 1;
}

/* console_make_token - a fresh token into memory and base/console.token (0600). */
int console_make_token(const std::string &base, std::string *error)
{
    unsigned char bytes[CONSOLE_TOKEN_BYTES];
    if (!random_bytes(bytes, sizeof bytes)) {
        *error = "no random numbers for the console token";
        return 0;
    }
    static const char HEX[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += HEX[b >> 4];
        token += HEX[b & 15];
    }
    memset(bytes, 0, sizeof bytes);
    std::string path = base + "/" + CONSOLE_TOKEN_FILE;
    if (!write_file_durable(path, token + "\n", 0600)) {
        *error = "cannot write the console token " + path + ": " + strerror(errno);
        return 0;
    }
    std::lock_guard<std::mutex> guard(g_access_mutex);
    g_token = token;
    return 1;
}

/* console_forget_token - the token file goes with the run that wrote it. */
void console_forget_token(const std::string &base)
{
    std::string path = base + "/" + CONSOLE_TOKEN_FILE, content;
    std::lock_guard<std::mutex> guard(g_access_mutex);
    if (!g_token.empty() && read_file(path, &content) && trim(content) == g_token)
        unlink(path.c_str());
    g_token.clear();
}

/* console_token_matches - compare every character, whatever the first difference. */
int console_token_matches(const std::string &candidate)
{
    std::lock_guard<std::mutex> guard(g_access_mutex);
    if (g_token.empty() || candidate.size() != g_token.size())
        return 0;
    unsigned char differ = 0;
    for (size_t i = 0; i < g_token.size(); i++)
        differ |= (unsigned char)(candidate[i] ^ g_token[i]);
    return differ == 0 ? 1 : 0;
}

/* console_bearer_token - "Bearer TOKEN" (the scheme in any case). */
std::string console_bearer_token(const std::string &authorization)
{
    std::string value = trim(authorization);
    if (value.size() < 7 || !istarts(value, "Bearer") || (value[6] != ' ' && value[6] != '\t'))
        return "";
    return trim(value.substr(7));
}

/* console_cookie_token - the console cookie among "a=1; b=2" pairs. */
std::string console_cookie_token(const std::string &cookie_header)
{
    size_t at = 0;
    while (at < cookie_header.size()) {
        size_t end = cookie_header.find(';', at);
        if (end == std::string::npos)
            end = cookie_header.size();
        std::string pair = trim(cookie_header.substr(at, end - at));
        size_t eq = pair.find('=');
        if (eq != std::string::npos && trim(pair.substr(0, eq)) == CONSOLE_COOKIE)
            return trim(pair.substr(eq + 1));
        at = end + 1;
    }
    return "";
}

/* console_cookie_header - the cookie a browser keeps for the console's pages. */
std::string console_cookie_header()
{
    std::lock_guard<std::mutex> guard(g_access_mutex);
    return std::string(CONSOLE_COOKIE) + "=" + g_token + "; Path=/; HttpOnly; SameSite=Strict";
}

} // namespace tolvane::host
