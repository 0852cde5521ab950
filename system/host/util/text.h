/*
 * text.h - small text helpers of the host: case-insensitive comparisons,
 * trimming and splitting into lines and pieces.
 */
#ifndef TV_SYSTEM_HOST_UTIL_TEXT_H
#define TV_SYSTEM_HOST_UTIL_TEXT_H

#include <string>
#include <vector>

namespace tolvane::host {

/* iequals / istarts - case-insensitive comparisons. */
bool iequals(const std::string &a, const std::string &b);
bool istarts(const std::string &text, const char *prefix);
/* trim - without leading and trailing white space. */
std::string trim(const std::string &text);
/* lower_case - text with ASCII letters in lower case. */
std::string lower_case(std::string text);
/* split_lines - the lines of text without their line ends (LF or CRLF). */
std::vector<std::string> split_lines(const std::string &text);
/* split - the pieces of text between separators (an empty text gives one empty piece). */
std::vector<std::string> split(const std::string &text, char separator);

} // namespace tolvane::host

#endif
