/*
 * text_util.h - small text helpers the module's files share. Owned by
 * core/text_util.cpp.
 */
#ifndef TV_CORE_TEXT_UTIL_H
#define TV_CORE_TEXT_UTIL_H

#include <cstddef>

/* heap_text - a malloc'ed copy of the first n characters of text, terminated
 * (text must hold at least n characters); 0 without memory. The caller frees it. */
char *heap_text(const char *text, std::size_t n);
/* one_line - every CR and LF inside text becomes a blank, so that a text that
 * carries a line break from outside (an address, a server's reply) stays one
 * line of a log, a note or a progress list; gives text. */
char *one_line(char *text);

#endif
