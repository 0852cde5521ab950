/*
 * relay_route_line.cpp - one ROUTE line of [Routes] and the credentials file
 * it names: route_line_parse splits the line into its pattern, relay, port and
 * options; route_credentials_read reads and checks the file of the login.
 *
 * Serves the module's route table (delivery/relay_routes.cpp) and, compiled
 * into the host's check, `tolvane check`, so that both read a line alike.
 *
 * A line is words separated by blanks or tabs: the pattern, HOST:PORT, then
 * the options in any order and case, each at most once. A port is 1..65535; a
 * host a name of letters, digits, '-', '_' and '.', or a dotted address (with
 * or without brackets). The credentials file is opened without following a
 * link; only its first line counts ("user:password", the password being all
 * that follows the first colon). Nothing read from it is ever written
 * anywhere; the buffer it was read into is wiped.
 *
 * Return contract: 1 read, 0 not, with why (at most why_size - 1 characters).
 * Talks to the base library (bounded formatting) and the C library.
 */
#include "config/relay_route_line.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/baselib.h"

namespace {

#define ROUTE_WORD_MAX  1023 /* characters of one word of a line */
#define ROUTE_WORDS_MAX 6    /* pattern, relay and at most four options */
#define CREDENTIALS_MAX 1024 /* bytes of a credentials file that are read */

// next_word - the next blank-separated word of *text into out (ROUTE_WORD_MAX
// + 1 bytes); 0 at the end, -1 when a word is too long.
int next_word(const char **text, char *out)
{
    const char *p = *text;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
        p++;
    if (*p == '\0')
        return 0;
    size_t n = 0;
    while (p[n] != '\0' && p[n] != ' ' && p[n] != '\t' && p[n] != '\r' && p[n] != '\n')
        n++;
    if (n > ROUTE_WORD_MAX)
        return -1;
    std::memcpy(out, p, n);
    out[n] = '\0';
    *text = p + n;
    return 1;
}

// host_name_ok - letters, digits, '-', '_' and '.', no empty label; or a
// dotted address in brackets.
bool host_name_ok(const char *host)
{
    size_t n = std::strlen(host);
    if (n == 0 || n > ROUTE_HOST_MAX)
        return false;
    if (host[0] == '[')
        return n > 2 && host[n - 1] == ']';
    if (host[0] == '.' || host[n - 1] == '.' || std::strstr(host, ".."))
        return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(host[i]);
        if (!std::isalnum(c) && c != '-' && c != '_' && c != '.')
            return false;
    }
    return true;
}

// parse_relay - "HOST:PORT" into the line; 0 with why.
int parse_relay(const char *word, RouteLine *out, char *why, int why_size)
{
    const char *colon = std::strrchr(word, ':');
    if (!colon || colon == word) {
        bounded_format(why, why_size, nullptr,
                       "'%.60s' is not HOST:PORT (the relay's port must be given)", word);
        return 0;
    }
    size_t host_length = static_cast<size_t>(colon - word);
    long port = 0;
    const char *digits = colon + 1;
    bool numeric = *digits != '\0' && std::strlen(digits) <= 5;
    for (const char *p = digits; numeric && *p; p++) {
        numeric = std::isdigit(static_cast<unsigned char>(*p)) != 0;
        port = port * 10 + (*p - '0');
    }
    if (!numeric || port < 1 || port > 65535) {
        bounded_format(why, why_size, nullptr, "'%.20s' is not a port (1 to 65535)", digits);
        return 0;
    }
    if (host_length > ROUTE_HOST_MAX) {
        bounded_format(why, why_size, nullptr, "the relay's name is longer than %d characters",
                       ROUTE_HOST_MAX);
        return 0;
    }
    std::memcpy(out->host, word, host_length);
    out->host[host_length] = '\0';
    if (!host_name_ok(out->host)) {
        bounded_format(why, why_size, nullptr, "'%.60s' is not a host name or an address",
                       out->host);
        return 0;
    }
    out->port = static_cast<int32_t>(port);
    return 1;
}

// parse_option - one option word into the line; 0 with why.
int parse_option(const char *word, RouteLine *out, bool *seen_tls, bool *seen_auth,
                 bool *seen_verify, char *why, int why_size)
{
    bool tls_word = strcasecmp(word, "starttls") == 0 || strcasecmp(word, "tls") == 0;
    if (tls_word) {
        if (*seen_tls) {
            bounded_format(why, why_size, nullptr, "'%.20s': starttls or tls may stand once", word);
            return 0;
        }
        *seen_tls = true;
        out->tls = strcasecmp(word, "tls") == 0 ? ROUTE_TLS_ON_CONNECT : ROUTE_TLS_STARTTLS;
        return 1;
    }
    if (strncasecmp(word, "auth=", 5) == 0) {
        const char *file = word + 5;
        if (*seen_auth || *file == '\0' || std::strlen(file) >= sizeof out->auth_file) {
            bounded_format(why, why_size, nullptr,
                           *seen_auth ? "auth= may stand once"
                                      : "auth= needs the name of the credentials file");
            return 0;
        }
        *seen_auth = true;
        bounded_copy(out->auth_file, sizeof out->auth_file, file, -1);
        return 1;
    }
    if (strcasecmp(word, "verify=no") == 0 || strcasecmp(word, "verify=yes") == 0) {
        if (*seen_verify) {
            bounded_format(why, why_size, nullptr, "verify= may stand once");
            return 0;
        }
        *seen_verify = true;
        out->verify = strcasecmp(word, "verify=yes") == 0 ? 1 : 0;
        return 1;
    }
    bounded_format(why, why_size, nullptr,
                   "unknown option '%.60s' (starttls, tls, auth=FILE or verify=no)", word);
    return 0;
}

} // namespace

// route_line_parse - "PATTERN HOST:PORT [starttls|tls] [auth=FILE] [verify=no]".
int route_line_parse(const char *value, RouteLine *out, char *why, int why_size)
{
    std::memset(out, 0, sizeof *out);
    out->verify = 1;
    why[0] = '\0';
    const char *text = value ? value : "";
    char word[ROUTE_WORD_MAX + 1];
    int words = 0;
    bool seen_tls = false, seen_auth = false, seen_verify = false;
    for (;;) {
        int got = next_word(&text, word);
        if (got < 0) {
            bounded_format(why, why_size, nullptr, "a word is longer than %d characters",
                           ROUTE_WORD_MAX);
            return 0;
        }
        if (got == 0)
            break;
        if (++words > ROUTE_WORDS_MAX) {
            bounded_format(why, why_size, nullptr, "too many words after the relay");
            return 0;
        }
        if (words == 1) {
            if (std::strlen(word) > ROUTE_PATTERN_MAX) {
                bounded_format(why, why_size, nullptr, "the pattern is longer than %d characters",
                               ROUTE_PATTERN_MAX);
                return 0;
            }
            bounded_copy(out->pattern, sizeof out->pattern, word, -1);
        } else if (words == 2) {
            if (!parse_relay(word, out, why, why_size))
                return 0;
        } else if (!parse_option(word, out, &seen_tls, &seen_auth, &seen_verify, why, why_size)) {
            return 0;
        }
    }
    if (words < 2) {
        bounded_format(why, why_size, nullptr,
                       words == 0 ? "the line is empty: PATTERN HOST:PORT expected"
                                  : "no relay after the pattern: PATTERN HOST:PORT expected");
        return 0;
    }
    return 1;
}

// route_credentials_read - the first line of the credentials file, "user:password".
int route_credentials_read(const char *path, char *user, int user_size, char *password,
                           int password_size, char *why, int why_size)
{
    user[0] = password[0] = '\0';
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        bounded_format(why, why_size, nullptr, "the credentials file %.150s cannot be read: %s",
                       path, std::strerror(errno));
        return 0;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        bounded_format(why, why_size, nullptr, "the credentials file %.150s is not a plain file",
                       path);
        return 0;
    }
    if (st.st_uid != geteuid()) {
        close(fd);
        bounded_format(why, why_size, nullptr,
                       "the credentials file %.150s belongs to uid %u, not to the user the host "
                       "runs as (uid %u)",
                       path, static_cast<unsigned>(st.st_uid), static_cast<unsigned>(geteuid()));
        return 0;
    }
    if ((st.st_mode & 077) != 0) {
        close(fd);
        bounded_format(why, why_size, nullptr,
                       "the credentials file %.150s has mode %04o: others may read it; it must "
                       "be 0600 (chmod 600)",
                       path, static_cast<unsigned>(st.st_mode & 07777));
        return 0;
    }
    char buffer[CREDENTIALS_MAX + 1];
    ssize_t got = read(fd, buffer, CREDENTIALS_MAX);
    close(fd);
    if (got < 0) {
        bounded_format(why, why_size, nullptr, "the credentials file %.150s cannot be read: %s",
                       path, std::strerror(errno));
        return 0;
    }
    buffer[got] = '\0';
    buffer[std::strcspn(buffer, "\r\n")] = '\0';
    char *colon = std::strchr(buffer, ':');
    size_t user_length = colon ? static_cast<size_t>(colon - buffer) : 0;
    size_t password_length = colon ? std::strlen(colon + 1) : 0;
    int ok = colon && user_length > 0 && password_length > 0 &&
             user_length < static_cast<size_t>(user_size) &&
             password_length < static_cast<size_t>(password_size);
    if (ok) {
        std::memcpy(user, buffer, user_length);
        user[user_length] = '\0';
        std::memcpy(password, colon + 1, password_length + 1);
    } else {
        bounded_format(why, why_size, nullptr,
                       "the credentials file %.150s does not begin with a line user:password "
                       "(a user and a password of at most %d characters each)",
                       path, ROUTE_USER_MAX);
    }
    explicit_bzero(buffer, sizeof buffer);
    return ok;
}
