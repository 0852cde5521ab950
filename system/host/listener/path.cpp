/*
 * path.cpp - parsing the reverse and forward paths of MAIL and RCPT and their
 * ESMTP parameters: "<local@domain>" with a dot-string or quoted local part
 * and a domain of labels or an address literal, a source route dropped as RFC
 * 5321 section 4.1.1.3 allows, the null path "<>" for MAIL only.
 *
 * Serves session.cpp. Return contract in path.h.
 */
#include "system/host/listener/path.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <strings.h>

namespace tolvane::host::listener {

namespace {

/* atext - a character of an atom (RFC 5321 section 4.1.2). */
bool atext(char c)
{
    // strchr also matches the terminating NUL of its set, so a zero byte has to be excluded first;
    // the cast keeps bytes above 127 from reaching isalnum as negative values, which is undefined.
    return isalnum((unsigned char)c) || (c != 0 && strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr);
}

/* valid_local_part - a dot-string or a quoted string. */
bool valid_local_part(const std::string &local)
{
    if (local.empty() || local.size() > LOCAL_PART_MAX)
        return false;
    if (local[0] == '"') {
        // A lone quote is its own first and last character, so the length test is what refuses it.
        if (local.size() < 2 || local.back() != '"')
            return false;
        for (std::size_t i = 1; i + 1 < local.size(); i++) {
            unsigned char c = (unsigned char)local[i];
            if (c == '\\') {
                i++;
                // The escaped character must lie before the closing quote. In the four characters
                // "a\" the backslash at index 2 moves i to 3, the last index, so the string counts
                // as unclosed.
                if (i + 1 >= local.size() || (unsigned char)local[i] < 32 ||
                    (unsigned char)local[i] > 126)
                    return false;
            } else if (c < 32 || c > 126 || c == '"') {
                return false;
            }
        }
        return true;
    }
    // Starting as if a dot had just been read refuses a leading dot with the same test that
    // refuses "a..b"; the final return refuses a trailing one.
    bool after_dot = true;
    for (char c : local) {
        if (c == '.') {
            if (after_dot)
                return false;
            after_dot = true;
        } else if (atext(c)) {
            after_dot = false;
        } else {
            return false;
        }
    }
    return !after_dot;
}

/* valid_domain - labels of letters, digits, hyphens (and underscores, which
 * real names carry), or an address literal. */
bool valid_domain(const std::string &domain)
{
    if (domain.empty() || domain.size() > DOMAIN_MAX)
        return false;
    if (domain[0] == '[') {
        if (domain.back() != ']')
            return false;
        // A lone "[" has already failed the test for "]", so the size is at least 2 and the
        // subtraction cannot wrap.
        std::string inner = domain.substr(1, domain.size() - 2);
        unsigned char bytes[16];
        // The tag is matched with exactly this case, and its five characters are skipped before
        // inet_pton. Only the verdict is used; the converted bytes are dropped.
        if (inner.rfind("IPv6:", 0) == 0)
            return inet_pton(AF_INET6, inner.c_str() + 5, bytes) == 1;
        return inet_pton(AF_INET, inner.c_str(), bytes) == 1;
    }
    // label counts the characters since the last dot. At zero it refuses an empty label and a
    // leading hyphen; previous catches a hyphen at a label's end. A trailing dot leaves label at 0
    // and fails the final return.
    std::size_t label = 0;
    char previous = '.';
    for (char c : domain) {
        if (c == '.') {
            if (label == 0 || previous == '-')
                return false;
            label = 0;
        } else if (isalnum((unsigned char)c) || c == '_' || (c == '-' && label > 0)) {
            if (++label > 63)
                return false;
        } else {
            return false;
        }
        previous = c;
    }
    return label > 0 && previous != '-';
}

/* valid_keyword / valid_value - the shapes of an ESMTP parameter. */
bool valid_keyword(const std::string &k)
{
    if (k.empty() || !isalnum((unsigned char)k[0]))
        return false;
    for (char c : k)
        if (!isalnum((unsigned char)c) && c != '-')
            return false;
    return true;
}

bool valid_value(const std::string &v)
{
    // An empty value passes here; parse_path_argument refuses it when an equals sign was given.
    for (char c : v)
        if ((unsigned char)c < 33 || (unsigned char)c > 126 || c == '=')
            return false;
    return true;
}

} // namespace

bool is_bare_postmaster(const std::string &path)
{
    static const char name[] = "postmaster";
    if (path.size() != sizeof name - 1)
        return false;
    for (std::size_t i = 0; i < path.size(); i++)
        if (std::tolower((unsigned char)path[i]) != name[i])
            return false;
    return true;
}

bool valid_mailbox(const std::string &mailbox)
{
    // The last @ divides the parts because a quoted local part may hold one itself:
    // "a@b"@example.org splits before example.org, and a domain can never contain an @.
    std::size_t at = mailbox.rfind('@');
    if (at == std::string::npos)
        return false;
    return valid_local_part(mailbox.substr(0, at)) && valid_domain(mailbox.substr(at + 1));
}

bool parse_path_argument(const std::string &text, const char *keyword, bool allow_null,
                         PathArgument *out, std::string *reply)
{
    // allow_null also selects the command: it picks the MAIL or RCPT reply texts and, when false,
    // admits a bare postmaster. *out is written only on success, *reply only on failure.
    const bool reverse = allow_null;
    const std::string syntax =
        reverse ? "501 5.5.4 Syntax: MAIL FROM:<address>" : "501 5.5.4 Syntax: RCPT TO:<address>";
    std::size_t key_size = strlen(keyword);
    if (text.size() < key_size || strncasecmp(text.c_str(), keyword, key_size) != 0) {
        *reply = syntax;
        return false;
    }
    std::size_t pos = key_size;
    while (pos < text.size() && text[pos] == ' ')
        pos++; /* "FROM: <a@b>" is common enough to take */
    if (pos >= text.size() || text[pos] != '<') {
        *reply = syntax;
        return false;
    }
    /* the closing bracket, outside a quoted local part */
    std::size_t close = std::string::npos;
    // A ">" between quotes belongs to the address, as in <"a>b"@example.org>. An escaped quote
    // must not end the quoted state, so the character after a backslash is skipped there.
    bool quoted = false;
    for (std::size_t i = pos + 1; i < text.size(); i++) {
        if (quoted && text[i] == '\\') {
            i++;
        } else if (text[i] == '"') {
            quoted = !quoted;
        } else if (!quoted && text[i] == '>') {
            close = i;
            break;
        }
    }
    if (close == std::string::npos) {
        *reply = syntax;
        return false;
    }
    std::string path = text.substr(pos + 1, close - pos - 1);
    const std::string bad =
        reverse ? "553 5.1.7 Bad sender address syntax" : "553 5.1.3 Bad recipient address syntax";
    // The 2 stands for the angle brackets cut off above; a source route still counts towards the
    // length here.
    if (path.size() + 2 > PATH_MAX_OCTETS) {
        *reply = "501 5.1.3 Path too long";
        return false;
    }
    if (!path.empty() && path[0] == '@') {
        std::size_t colon = path.find(':');
        if (colon == std::string::npos) {
            *reply = bad;
            return false;
        }
        path.erase(0, colon + 1);
    }
    PathArgument a;
    if (path.empty()) {
        if (!allow_null) {
            *reply = bad;
            return false;
        }
    } else if (!valid_mailbox(path) && !(!allow_null && is_bare_postmaster(path))) {
        *reply = bad;
        return false;
    }
    a.mailbox = path;

    pos = close + 1;
    while (pos < text.size()) {
        // Something glued to the closing bracket, as in "<a@b>SIZE=1", is refused; blanks at the
        // end of the line are harmless.
        if (text[pos] != ' ') {
            *reply = syntax;
            return false;
        }
        while (pos < text.size() && text[pos] == ' ')
            pos++;
        if (pos >= text.size())
            break;
        std::size_t end = text.find(' ', pos);
        std::string item =
            text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end;
        // Without an equals sign eq is npos and the whole item becomes the key, with an empty
        // value. "SIZE=" is refused, so an empty value in the result means that none was given.
        std::size_t eq = item.find('=');
        std::string key = item.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        if (!valid_keyword(key) ||
            (eq != std::string::npos && (value.empty() || !valid_value(value)))) {
            *reply = "501 5.5.4 Bad parameter syntax";
            return false;
        }
        // Keys are stored in upper case, so "size=1000" gives "SIZE" and "1000"; values keep their
        // case. Repeated keys are all kept, in the order they came.
        for (char &c : key)
            c = (char)toupper((unsigned char)c);
        a.parameters.emplace_back(key, value);
    }
    *out = a;
    return true;
}

} // namespace tolvane::host::listener
