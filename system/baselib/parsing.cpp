/*
 * parsing.cpp - line and field splitting and small string helpers of the base
 * library: parse_line, get_token_2, skipws, trim_newline,
 * trim_trailing_whitespace, check_existence.
 *
 * Serves the settings reader ("KEYWORD: value" lines), the access-list reader
 * (comma-separated fields) and everyone who trims lines. Every output is bounded
 * by the size the caller gives and always terminated.
 *
 * Return contract: 1 for success, 0 for failure (outputs emptied); the trimming
 * helpers give the text they were handed. Talks to bounded_copy (format.cpp).
 */
#include "platform/baselib.h"

#include <cstring>
#include <sys/stat.h>

namespace {

// is_space - a blank, tab, CR or LF.
inline bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// copy_trimmed - the characters [begin, end) without surrounding white space,
// at most size-1 of them, into out.
void copy_trimmed(const char *begin, const char *end, char *out, int32_t size)
{
    while (begin < end && is_space(*begin))
        begin++;
    while (end > begin && is_space(end[-1]))
        end--;
    bounded_copy(out, size, begin, static_cast<int32_t>(end - begin));
}

} // namespace

extern "C" {

// parse_line - split "keyword SEP value" into its trimmed parts.
int TV_CDECL parse_line(const char *line, char *keyword, int32_t keyword_size, char *value,
                        int32_t value_size, char separator)
{
    if (!keyword || keyword_size < 1 || !value || value_size < 1)
        return 0;
    keyword[0] = 0;
    value[0] = 0;
    if (!line || separator == 0)
        return 0;
    const char *sep = std::strchr(line, separator);
    if (!sep)
        return 0;
    const char *end = sep;
    while (end > line && is_space(end[-1]))
        end--;
    const char *begin = line;
    while (begin < end && is_space(*begin))
        begin++;
    if (begin == end)
        return 0;
    copy_trimmed(begin, end, keyword, keyword_size);
    copy_trimmed(sep + 1, sep + 1 + std::strlen(sep + 1), value, value_size);
    return 1;
}

// get_token_2 - the index-th field of text separated by separator, trimmed.
int TV_CDECL get_token_2(const char *text, int32_t index, char separator, char *out,
                         int32_t out_size)
{
    if (!out || out_size < 1)
        return 0;
    out[0] = 0;
    if (!text || index < 0 || separator == 0)
        return 0;
    const char *p = text;
    for (int32_t i = 0; i < index; i++) {
        p = std::strchr(p, separator);
        if (!p)
            return 0;
        p++;
    }
    const char *end = std::strchr(p, separator);
    if (!end)
        end = p + std::strlen(p);
    copy_trimmed(p, end, out, out_size);
    return 1;
}

// skipws - the first character of text that is not a blank or tab.
const char *TV_CDECL skipws(const char *text)
{
    if (!text)
        return text;
    while (*text == ' ' || *text == '\t')
        text++;
    return text;
}

// trim_newline - remove trailing CR and LF characters.
char *TV_CDECL trim_newline(char *text)
{
    if (!text)
        return text;
    size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n'))
        text[--n] = 0;
    return text;
}

// trim_trailing_whitespace - remove trailing blanks, tabs, CR and LF.
char *TV_CDECL trim_trailing_whitespace(char *text)
{
    if (!text)
        return text;
    size_t n = std::strlen(text);
    while (n > 0 && is_space(text[n - 1]))
        text[--n] = 0;
    return text;
}

// check_existence - 1 when path names an existing regular file.
int TV_CDECL check_existence(const char *path)
{
    if (!path || !*path)
        return 0;
    struct stat st;
    if (stat(path, &st) != 0)
        return 0;
    return S_ISREG(st.st_mode) ? 1 : 0;
}

} // extern "C"
