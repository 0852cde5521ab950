/*
 * format.cpp - bounded formatting and copying of the base library:
 * bounded_format, bounded_vformat, bounded_copy.
 *
 * Serves every file that builds text into a fixed buffer. The output is always
 * terminated and never longer than size-1 characters; the caller learns whether
 * anything was cut.
 *
 * Return contract: the number of characters stored (0 when nothing could be).
 * Talks to no other file.
 */
#include "platform/baselib.h"

#include <cstdio>
#include <cstring>

extern "C" {

// bounded_vformat - vsnprintf into out (size bytes), always terminated; *cut set.
int32_t TV_CDECL bounded_vformat(char *out, int32_t size, int *cut, const char *format,
                                 va_list args)
{
    if (cut)
        *cut = 0;
    if (!out || size < 1) {
        if (cut)
            *cut = 1;
        return 0;
    }
    out[0] = 0;
    if (!format)
        return 0;
    int n = std::vsnprintf(out, static_cast<size_t>(size), format, args);
    if (n < 0) {
        out[0] = 0;
        if (cut)
            *cut = 1;
        return 0;
    }
    if (n >= size) {
        if (cut)
            *cut = 1;
        return size - 1;
    }
    return n;
}

// bounded_format - bounded_vformat with its arguments inline.
int32_t TV_CDECL bounded_format(char *out, int32_t size, int *cut, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int32_t n = bounded_vformat(out, size, cut, format, args);
    va_end(args);
    return n;
}

// bounded_copy - copy at most max_chars (below 0: no limit) and at most size-1
// characters of text into out, always terminated.
int32_t TV_CDECL bounded_copy(char *out, int32_t size, const char *text, int32_t max_chars)
{
    if (!out || size < 1)
        return 0;
    if (!text) {
        out[0] = 0;
        return 0;
    }
    size_t limit = static_cast<size_t>(size - 1);
    if (max_chars >= 0 && static_cast<size_t>(max_chars) < limit)
        limit = static_cast<size_t>(max_chars);
    size_t n = 0;
    while (n < limit && text[n])
        n++;
    std::memmove(out, text, n);
    out[n] = 0;
    return static_cast<int32_t>(n);
}

} // extern "C"
