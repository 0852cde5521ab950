/*
 * access_list_check.cpp - the TOLVANEE.ACL half of `tolvane check`: the access
 * list read as the delivery module reads it (pieces of 511 characters, fields
 * split at commas by the base library's get_token_2, flags as the leading
 * decimal number), and what an administrator would not expect of it: a line the
 * module skips, flags it cannot read or that contradict each other, and an entry
 * that never decides because an earlier one matches everything it names.
 *
 * Serves the host's `tolvane check`. Talks to the base library (get_token_2,
 * matchstr2). A missing list is clean: the module then runs with an empty one.
 */
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/baselib.h"
#include "system/host/check/config_check.h"

namespace tolvane::host {

namespace {

constexpr int kPieceChars = 511; /* the module reads a line into 512 bytes */
constexpr int kFieldBytes = 512;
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
                 const std::string &piece, std::vector<AclLine> *entries)
{
    auto add = [&](const std::string &text) {
        findings->push_back({kAclName, number, text});
        (*found)++;
    };
    char field[kFieldBytes], flags_text[kFieldBytes];
    if (!get_token_2(piece.c_str(), 0, ',', field, sizeof field) || !field[0]) {
        add("the line has no pattern before its first comma; the module skips it");
        return;
    }
    std::string pattern = shown(field);
    get_token_2(piece.c_str(), 1, ',', flags_text, 128);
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
    if ((flags & kSslNever) && (flags & kSslAlways))
        add("the flags of " + pattern +
            " say both never SSL (2) and always SSL (4); SSL is never used");
    for (const AclLine &earlier : *entries) {
        bool covers = is_wildcard(earlier.pattern)
                          ? matchstr2(earlier.pattern.c_str(), field) == 1
                          : strcasecmp(earlier.pattern.c_str(), field) == 0;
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
    std::vector<AclLine> entries;
    char buf[kPieceChars + 1];
    int number = 1;
    bool continued = false;
    while (fgets(buf, sizeof buf, file)) {
        std::string piece = buf;
        bool ends = !piece.empty() && piece.back() == '\n';
        if (!ends && !continued && !feof(file)) {
            findings->push_back({kAclName, number,
                                 "the line is longer than 511 characters: the module reads "
                                 "the rest as an entry of its own"});
            found++;
        }
        while (!piece.empty() && (piece.back() == '\n' || piece.back() == '\r'))
            piece.pop_back();
        if (!piece.empty())
            check_entry(findings, &found, number, piece, &entries);
        continued = !ends;
        if (ends)
            number++;
    }
    fclose(file);
    return found;
}

} // namespace tolvane::host
