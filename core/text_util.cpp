/*
 * text_util.cpp - small text helpers the module's files share: heap copies of
 * texts (the settings, the console history, the job buffers, the access list and
 * the settings writer keep their texts this way), and texts kept to one line
 * (the general log, the diagnostic notes, the progress lines).
 *
 * Return contract: heap_text the copy, or 0 without memory; one_line its
 * argument. Talks to nothing but the C runtime.
 */
#include "core/text_util.h"

#include <cstdlib>
#include <cstring>

// heap_text - a malloc'ed, terminated copy of the first n characters of text.
char *heap_text(const char *text, std::size_t n)
{
    char *copy = static_cast<char *>(std::malloc(n + 1));
    if (!copy)
        return nullptr;
    std::memcpy(copy, text, n);
    copy[n] = '\0';
    return copy;
}

// one_line - the line breaks inside text as blanks.
char *one_line(char *text)
{
    for (char *p = text; p && *p; p++)
        if (*p == '\r' || *p == '\n')
            *p = ' ';
    return text;
}
