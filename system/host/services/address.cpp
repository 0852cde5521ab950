/*
 * address.cpp - RFC 5322 address parsing for the callback table:
 * parse_address (the bare addr-spec of an address), next_address (the next
 * address of an address list, groups opened and closed) and parse_full_name
 * (the display name, or the comment that names the person).
 *
 * Quoted strings, nested comments with quoted pairs, angle addresses with an
 * obsolete source route, domain literals and groups are understood. Every
 * output is bounded: parse_address and parse_full_name store at most `limit`
 * characters and a NUL; next_address at most HOST_ADDRESS_TEXT_SIZE - 1.
 * A bare address longer than its limit is not cut (that would name another
 * mailbox): the output stays empty and the result is 0.
 *
 * Serves the module (header correction, transcripts, senders) and the host's
 * submit command. Results: 1 when something was stored, else 0; next_address
 * gives the state for its next call.
 */
#include "system/host/services/address.h"

#include <cctype>
#include <cstring>

#include "platform/baselib.h"
#include "system/host/util/guard.h"
#include "system/host/util/text.h"

namespace tolvane::host {

/* skip_quoted - from the opening quote at i to just after its closing quote. */
static size_t skip_quoted(const std::string &t, size_t i)
{
    for (i++; i < t.size(); i++) {
        if (t[i] == '\\' && i + 1 < t.size())
            i++;
        else if (t[i] == '"')
            return i + 1;
    }
    return t.size();
}

/* skip_comment - from the opening parenthesis at i to just after its match. */
static size_t skip_comment(const std::string &t, size_t i)
{
    int depth = 0;
    for (; i < t.size(); i++) {
        if (t[i] == '\\' && i + 1 < t.size())
            i++;
        else if (t[i] == '(')
            depth++;
        else if (t[i] == ')' && --depth == 0)
            return i + 1;
    }
    return t.size();
}

/* skip_literal - from "[" at i to just after "]". */
static size_t skip_literal(const std::string &t, size_t i)
{
    for (i++; i < t.size(); i++) {
        if (t[i] == '\\' && i + 1 < t.size())
            i++;
        else if (t[i] == ']')
            return i + 1;
    }
    return t.size();
}

/* find_top - the first of the characters in `set` at the top level of t
 * (outside quotes, comments, literals and, unless angles is set, angle
 * brackets), from start; npos when none. */
static size_t find_top(const std::string &t, size_t start, const char *set, bool in_angles)
{
    int angle = 0;
    for (size_t i = start; i < t.size();) {
        char c = t[i];
        if (c == '"') {
            i = skip_quoted(t, i);
            continue;
        }
        if (c == '(') {
            i = skip_comment(t, i);
            continue;
        }
        if (c == '[' && !strchr(set, '[')) {
            i = skip_literal(t, i);
            continue;
        }
        if ((angle == 0 || in_angles) && strchr(set, c))
            return i;
        if (c == '<')
            angle++;
        else if (c == '>' && angle > 0)
            angle--;
        i++;
    }
    return std::string::npos;
}

/* strip_group - the text after a group's "name:", when t opens a group. */
static std::string strip_group(const std::string &t)
{
    size_t colon = find_top(t, 0, ":", false);
    if (colon == std::string::npos)
        return t;
    size_t angle = find_top(t, 0, "<@", false);
    if (angle != std::string::npos && angle < colon)
        return t;
    std::string rest = t.substr(colon + 1);
    size_t end = find_top(rest, 0, ";,", false);
    if (end != std::string::npos)
        rest = rest.substr(0, end);
    return rest;
}

/* addr_spec_of - t without comments and without white space outside quoted
 * strings and literals. */
static std::string addr_spec_of(const std::string &t)
{
    std::string out;
    bool gap = false; /* white space or a comment since the last character kept */
    for (size_t i = 0; i < t.size();) {
        char c = t[i];
        /* words may stand apart only around "." and "@": "a b@c" names no mailbox */
        if (gap && !out.empty() && c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '(' &&
            c != '.' && c != '@' && out.back() != '.' && out.back() != '@')
            return "";
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '(')
            gap = false;
        if (c == '"') {
            size_t e = skip_quoted(t, i);
            out.append(t, i, e - i);
            i = e;
        } else if (c == '[') {
            size_t e = skip_literal(t, i);
            out.append(t, i, e - i);
            i = e;
        } else if (c == '(') {
            i = skip_comment(t, i);
            gap = true;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            gap = true;
            i++;
        } else {
            out += c;
            i++;
        }
    }
    return out;
}

/* bare_address - the addr-spec of an address ("<>" for an empty angle address). */
std::string bare_address(const std::string &text)
{
    std::string t = strip_group(text);
    size_t open = find_top(t, 0, "<", false);
    if (open != std::string::npos) {
        size_t close = find_top(t, open + 1, ">", true);
        std::string inner =
            t.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
        /* obsolete source route: "@a,@b:local@domain" */
        size_t colon = find_top(inner, 0, ":", true);
        if (colon != std::string::npos && trim(inner).substr(0, 1) == "@")
            inner = inner.substr(colon + 1);
        std::string spec = addr_spec_of(inner);
        return spec.empty() ? "<>" : spec;
    }
    /* of a list, the first address */
    size_t comma = find_top(t, 0, ",", false);
    if (comma != std::string::npos)
        t = t.substr(0, comma);
    return addr_spec_of(t);
}

/* host_parse_address - the bare address of text, at most limit characters. */
int TV_CDECL host_parse_address(char *out, const char *text, int32_t limit)
{
    if (!out)
        return 0;
    out[0] = 0;
    if (!text || limit < 1)
        return 0;
    std::string bare;
    if (!guarded_call("parse_address", [&] { bare = bare_address(text); }))
        return 0;
    if (bare.empty() || bare.size() > (size_t)limit)
        return 0;
    memcpy(out, bare.c_str(), bare.size() + 1);
    return 1;
}

/* host_next_address - the address of list that begins at or after offset state,
 * and the offset for the next call; an empty out ends the list. */
intptr_t TV_CDECL host_next_address(char *out, const char *list, intptr_t state)
{
    if (!out)
        return state;
    out[0] = 0;
    if (!list || state < 0)
        return state;
    intptr_t next = guarded("next_address", intptr_t{-1}, [&]() -> intptr_t {
        std::string t(list);
        size_t i = (size_t)state;
        while (i < t.size()) {
            /* skip separators and group ends between items */
            while (i < t.size() && (t[i] == ',' || t[i] == ';' || t[i] == ' ' || t[i] == '\t' ||
                                    t[i] == '\r' || t[i] == '\n'))
                i++;
            if (i >= t.size())
                break;
            size_t end = find_top(t, i, ",;:", false);
            if (end != std::string::npos && t[end] == ':') {
                /* a group opens: its name is not an address */
                size_t at = find_top(t, i, "<@", false);
                if (at == std::string::npos || at > end) {
                    i = end + 1;
                    continue;
                }
                end = find_top(t, i, ",;", false);
            }
            std::string item =
                trim(t.substr(i, end == std::string::npos ? std::string::npos : end - i));
            i = end == std::string::npos ? t.size() : end + 1;
            if (item.empty())
                continue;
            bounded_copy(out, HOST_ADDRESS_TEXT_SIZE, item.c_str(), HOST_ADDRESS_TEXT_SIZE - 1);
            return (intptr_t)i;
        }
        return (intptr_t)t.size();
    });
    if (next >= 0)
        return next;
    out[0] = 0;
    return state;
}

/* split_addresses - every item next_address gives. */
std::vector<std::string> split_addresses(const std::string &list)
{
    std::vector<std::string> items;
    std::vector<char> out(HOST_ADDRESS_TEXT_SIZE);
    intptr_t state = 0;
    for (int guard = 0; guard < 100000; guard++) {
        state = host_next_address(out.data(), list.c_str(), state);
        if (!out[0])
            break;
        items.push_back(out.data());
    }
    return items;
}

/* unquote_words - display-name text: quoted strings opened, quoted pairs
 * resolved, comments dropped, white space runs as one blank. */
static std::string unquote_words(const std::string &t)
{
    std::string out;
    bool space = false;
    auto add = [&](char c) {
        if (space && !out.empty())
            out += ' ';
        space = false;
        out += c;
    };
    for (size_t i = 0; i < t.size();) {
        char c = t[i];
        if (c == '"') {
            size_t e = skip_quoted(t, i);
            size_t stop = (e - 1 > i && t[e - 1] == '"') ? e - 1 : e;
            for (size_t k = i + 1; k < stop; k++) {
                if (t[k] == '\\' && k + 1 < stop)
                    k++;
                add(t[k]);
            }
            i = e;
        } else if (c == '(') {
            i = skip_comment(t, i);
            space = true;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            space = true;
            i++;
        } else {
            add(c);
            i++;
        }
    }
    return out;
}

/* first_comment - the text of the first top-level comment, quoted pairs
 * resolved. */
static std::string first_comment(const std::string &t)
{
    for (size_t i = 0; i < t.size();) {
        if (t[i] == '"') {
            i = skip_quoted(t, i);
        } else if (t[i] == '(') {
            size_t e = skip_comment(t, i);
            std::string inner = t.substr(i + 1, e > i + 1 ? e - i - 2 : 0);
            std::string out;
            for (size_t k = 0; k < inner.size(); k++) {
                if (inner[k] == '\\' && k + 1 < inner.size())
                    k++;
                out += inner[k];
            }
            return trim(out);
        } else {
            i++;
        }
    }
    return "";
}

/* host_parse_full_name - the person's name in text, at most limit characters. */
int TV_CDECL host_parse_full_name(char *out, const char *text, int32_t limit)
{
    if (!out)
        return 0;
    out[0] = 0;
    if (!text || limit < 1)
        return 0;
    int found = guarded("parse_full_name", -1, [&] {
        std::string t = strip_group(text);
        std::string name;
        size_t open = find_top(t, 0, "<", false);
        if (open != std::string::npos)
            name = trim(unquote_words(t.substr(0, open)));
        if (name.empty())
            name = first_comment(open == std::string::npos ? t : t.substr(open));
        if (name.empty())
            return 0;
        bounded_copy(out, limit + 1, name.c_str(), limit);
        return 1;
    });
    if (found < 0)
        out[0] = 0;
    return found > 0 ? 1 : 0;
}

/* valid_mailbox - local@domain, both present, a domain of letters, digits,
 * hyphens and dots (or a literal), no white space or control characters. */
int valid_mailbox(const std::string &address, std::string *why)
{
    if (address.empty() || address == "<>") {
        *why = "empty address";
        return 0;
    }
    if (address.size() > 254) {
        *why = "address longer than 254 characters";
        return 0;
    }
    size_t at = address.rfind('@');
    if (at == std::string::npos || at == 0 || at + 1 >= address.size()) {
        *why = "address needs a local part and a domain";
        return 0;
    }
    for (unsigned char c : address) {
        if (c <= ' ' || c == 127) {
            *why = "address holds white space or control characters";
            return 0;
        }
    }
    std::string local = address.substr(0, at), domain = address.substr(at + 1);
    if (local.size() > 64) {
        *why = "local part longer than 64 characters";
        return 0;
    }
    if (domain[0] == '[')
        return domain.back() == ']' ? 1 : (*why = "bad domain literal", 0);
    if (domain.front() == '.' || domain.back() == '.' || domain.find("..") != std::string::npos) {
        *why = "bad domain";
        return 0;
    }
    for (unsigned char c : domain) {
        if (!(isalnum(c) || c == '-' || c == '.')) {
            *why = "bad character in domain";
            return 0;
        }
    }
    return 1;
}

} // namespace tolvane::host
