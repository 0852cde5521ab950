/*
 * access_list_check.cpp - the TOLVANEE.ACL half of `tolvane check`: the access
 * list read as the delivery module reads it (pieces of 511 characters, fields
 * split at commas by the base library's get_token_2, flags as the leading
 * decimal number), and what an administrator would not expect of it: a line the
 * module skips, flags it cannot read or that contradict each other, a line whose
 * fields do not read back as written (a comment with a comma, which the module
 * cuts there), and an entry that never decides because an earlier one matches
 * everything it names.
 *
 * Serves the host's `tolvane check`. Talks to access_list_lines.cpp (the
 * module's reading) and the base library (matchstr2). A missing list is clean:
 * the module then runs with an empty one.
 */
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/baselib.h"
#include "system/host/check/access_list_lines.h"
#include "system/host/check/config_check.h"

namespace tolvane::host {

namespace {

constexpr unsigned kSslNever = 2, kSslAlways = 4, kKnownBits = 15;
const char *const kAclName = "TOLVANEE.ACL";

/* AclLine - an entry as the module keeps it, and the line it came from. */
struct AclLine {
    int number;
    std::string pattern;
    unsigned flags;
};

/* shown - a pattern or field as a message quotes it: at most 60 characters. */
std::string shown(const std::string &text)
{
    return text.size() > 60 ? text.substr(0, 57) + "..." : text;
}

bool is_wildcard(const std::string &pattern)
{
    return pattern.find_first_of("*?[") != std::string::npos;
}

/* check_entry - one piece that holds an entry; the entry into *entries. */
void check_entry(std::vector<CheckFinding> *findings, int *found, int number,
                 const AclReading &reading, std::vector<AclLine> *entries)
{
    auto add = [&](const std::string &text) {
        findings->push_back({kAclName, number, text});
        (*found)++;
    };
    if (!reading.entry) {
        add("the line has no pattern before its first comma; the module skips it");
        return;
    }
    const std::string &field = reading.pattern;
    std::string pattern = shown(field);
    const char *flags_text = reading.flags_field.c_str();
    unsigned flags = 0;
    if (!flags_text[0]) {
        add("the entry " + pattern + " has no flags; the module takes 0");
    } else if (!isdigit((unsigned char)flags_text[0])) {
        add("the flags '" + shown(flags_text) + "' of " + pattern +
            " are not a number; the module takes 0");
    } else {
        char *end = nullptr;
        errno = 0;
        unsigned long long n = strtoull(flags_text, &end, 10);
        flags = (unsigned)n;
        if (*end != 0)
            add("the flags '" + shown(flags_text) + "' of " + pattern + " are read as " +
                std::to_string(flags));
        if (errno == ERANGE || n > 0xffffffffULL)
            add("the flags '" + shown(flags_text) + "' of " + pattern + " are too large");
    }
    if (flags & ~kKnownBits)
        add("the flags " + std::to_string(flags) + " of " + pattern +
            " hold bits above 8, which mean nothing");
    if (!reading.lost.empty())
        add("the fields of " + pattern + " do not read back as written: " + reading.lost);
    if ((flags & kSslNever) && (flags & kSslAlways))
        add("the flags of " + pattern +
            " say both never SSL (2) and always SSL (4); SSL is never used");
    for (const AclLine &earlier : *entries) {
        bool covers = is_wildcard(earlier.pattern)
                          ? matchstr2(earlier.pattern.c_str(), field.c_str()) == 1
                          : strcasecmp(earlier.pattern.c_str(), field.c_str()) == 0;
        if (covers) {
            add("the entry " + pattern + " never decides: the entry " + shown(earlier.pattern) +
                " on line " + std::to_string(earlier.number) + " matches first");
            break;
        }
    }
    entries->push_back({number, field, flags});
}

} // namespace

int check_access_list(const std::string &base, std::vector<CheckFinding> *findings)
{
    int found = 0;
    std::string path = base + "/" + kAclName;
    FILE *file = fopen(path.c_str(), "rb");
    if (!file) {
        if (errno == ENOENT)
            return 0;
        findings->push_back({kAclName, 0, std::string("cannot be read: ") + strerror(errno)});
        return 1;
    }
    std::string text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, file)) > 0;)
        text.append(buf, n);
    fclose(file);
    std::vector<AclLine> entries;
    int long_line = 0;
    for (const AclPiece &piece : acl_pieces(text)) {
        if (piece.split && piece.line != long_line) {
            long_line = piece.line;
            findings->push_back({kAclName, piece.line,
                                 "the line is longer than 511 characters: the module reads "
                                 "the rest as an entry of its own"});
            found++;
        }
        check_entry(findings, &found, piece.line, acl_read(piece.text), &entries);
    }
    return found;
}

} // namespace tolvane::host
