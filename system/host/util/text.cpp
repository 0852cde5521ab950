/*
 * text.cpp - case-insensitive comparisons, trimming and line splitting for
 * the host's settings, addresses and commands.
 */
#include "system/host/util/text.h"

#include <cctype>
#include <cstring>
#include <strings.h>

namespace tolvane::host {

/* iequals - equal texts, case ignored. */
bool iequals(const std::string &a, const std::string &b)
{
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

/* istarts - text begins with prefix, case ignored. */
bool istarts(const std::string &text, const char *prefix)
{
    size_t n = strlen(prefix);
    return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

/* is_blank - the white space trim removes. */
static bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

/* trim - without white space around it. */
std::string trim(const std::string &text)
{
    size_t b = 0, e = text.size();
    while (b < e && is_blank(text[b]))
        b++;
    while (e > b && is_blank(text[e - 1]))
        e--;
    return text.substr(b, e - b);
}

/* split_lines - lines without their line ends. */
std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line =
            text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        pos = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

/* lower_case - ASCII letters made small. */
std::string lower_case(std::string text)
{
    for (char &c : text)
        c = (char)tolower((unsigned char)c);
    return text;
}

/* split - pieces between separators. */
std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(separator, start);
        pieces.push_back(
            text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return pieces;
        start = end + 1;
    }
}

} // namespace tolvane::host
