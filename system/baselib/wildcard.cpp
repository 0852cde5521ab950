/*
 * wildcard.cpp - the wildcard matcher matchstr2 of the base library.
 *
 * Serves the access-control list (domain and server patterns). The pattern
 * language, case ignored throughout:
 *   *        any run of characters, the empty run too
 *   ?        any one character
 *   [abc]    one of the listed characters; [a-z] a range; [!a-z] none of them;
 *            a "]" right after "[" or "[!" is a member, a "-" first or last is
 *            a member; a "[" without its "]" stands for itself
 * Every other character matches itself.
 *
 * Return contract: 1 match, 0 no match (or a missing argument). The matcher
 * keeps one back-tracking point, so its time is bounded by the product of the
 * two lengths. Talks to no other file.
 */
#include "platform/baselib.h"

#include <cctype>

namespace {

// fold - a character with ASCII case folded.
inline unsigned char fold(char c)
{
    return static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)));
}

// match_set - whether c is in the set starting after '['; *next gets the
// character after the closing ']'. 0 in *next when the set is not closed.
bool match_set(const char *p, unsigned char c, const char **next)
{
    bool negate = false;
    if (*p == '!') {
        negate = true;
        p++;
    }
    bool found = false;
    bool first = true;
    while (*p && (first || *p != ']')) {
        first = false;
        unsigned char lo = fold(*p);
        if (p[1] == '-' && p[2] && p[2] != ']') {
            unsigned char hi = fold(p[2]);
            if (lo <= c && c <= hi)
                found = true;
            p += 3;
        } else {
            if (lo == c)
                found = true;
            p++;
        }
    }
    if (*p != ']') {
        *next = nullptr;
        return false;
    }
    *next = p + 1;
    return found != negate;
}

// match_one - whether the pattern element at p matches c; *next gets the next
// element. 0 from the element's end means no match.
bool match_one(const char *p, char c, const char **next)
{
    unsigned char fc = fold(c);
    if (*p == '?') {
        *next = p + 1;
        return true;
    }
    if (*p == '[') {
        const char *after = nullptr;
        bool in = match_set(p + 1, fc, &after);
        if (after) {
            *next = after;
            return in;
        }
        /* no closing bracket: a literal "[" */
    }
    *next = p + 1;
    return fold(*p) == fc;
}

} // namespace

extern "C" {

// matchstr2 - 1 when text matches the wildcard pattern, case ignored.
int TV_CDECL matchstr2(const char *pattern, const char *text)
{
    if (!pattern || !text)
        return 0;
    const char *p = pattern;
    const char *t = text;
    const char *star_p = nullptr; /* pattern just after the last '*' */
    const char *star_t = nullptr; /* text position that '*' absorbs up to */
    while (*t) {
        if (*p == '*') {
            while (*p == '*')
                p++;
            if (!*p)
                return 1;
            star_p = p;
            star_t = t;
            continue;
        }
        const char *next = nullptr;
        if (*p && match_one(p, *t, &next)) {
            p = next;
            t++;
            continue;
        }
        if (!star_p)
            return 0;
        p = star_p;
        t = ++star_t;
    }
    while (*p == '*')
        p++;
    return *p == 0 ? 1 : 0;
}

} // extern "C"
