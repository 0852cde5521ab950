/*
 * access_list_lines.cpp - a line of TOLVANEE.ACL as the delivery module reads
 * and writes it (access_list_lines.h): pieces of 511 characters, fields split
 * by the base library's get_token_2 (which trims them), flags as the leading
 * decimal number, a comment ended by its first comma; and the texts the format
 * cannot hold.
 *
 * Serves `tolvane check`, the console's access-list dialog and the registry's
 * sheet writes. Talks to the base library only.
 */
#include "system/host/check/access_list_lines.h"

#include <cctype>
#include <cstdlib>
#include <tuple>

#include "platform/baselib.h"

namespace tolvane::host {

namespace {

constexpr int kFieldBytes = 512;   /* pattern and comment: up to 511 characters */
constexpr int kFlagsBytes = 128;   /* flags: up to 127 */
constexpr size_t kShownChars = 60; /* a text quoted in a message */

/* field - the index-th field of piece as the module reads it; false when the
 * piece has no such field. */
bool field(const std::string &piece, int index, int size, std::string *out)
{
    // get_token_2 gets the whole buffer size and ends its text with a zero inside it, so the copy
    // through c_str() drops the unused zero bytes behind the field.
    std::string buffer(static_cast<size_t>(size), '\0');
    int found = get_token_2(piece.c_str(), index, ',', buffer.data(), size);
    *out = buffer.c_str();
    return found != 0;
}

/* raw_fields - the piece split at every comma, nothing trimmed. */
std::vector<std::string> raw_fields(const std::string &piece)
{
    // The result has at least one element, even for an empty piece, so acl_read may use raw[0]
    // unchecked. "a,2," gives three fields, the last one empty.
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        size_t comma = piece.find(',', at);
        out.push_back(piece.substr(at, comma == std::string::npos ? comma : comma - at));
        if (comma == std::string::npos)
            return out;
        at = comma + 1;
    }
}

std::string shown(const std::string &text)
{
    // The three dots count towards the limit: 61 characters become the first 57 plus "...", 60 in
    // all.
    return text.size() > kShownChars ? text.substr(0, kShownChars - 3) + "..." : text;
}

/* tail_after_flags - what follows the second comma of a piece ("" when none). */
std::string tail_after_flags(const std::string &piece)
{
    size_t first = piece.find(',');
    // With no first comma, npos is passed on as the second position, so one test covers both
    // missing commas.
    size_t second = first == std::string::npos ? first : piece.find(',', first + 1);
    return second == std::string::npos ? "" : piece.substr(second + 1);
}

using EntryKey = std::tuple<std::string, uint32_t, std::string>;

// Only what makes an entry is kept, in file order. Line numbers, split marks and lost text stay
// out of the key, so they cannot make two lists differ.
std::vector<EntryKey> entries_of(const std::string &file_text)
{
    std::vector<EntryKey> out;
    for (const AclPiece &p : acl_pieces(file_text)) {
        AclReading r = acl_read(p.text);
        if (r.entry)
            out.emplace_back(r.pattern, r.flags, r.comment);
    }
    return out;
}

} // namespace

std::vector<AclPiece> acl_pieces(const std::string &file_text)
{
    std::vector<AclPiece> out;
    int line = 1;
    bool continued = false;
    size_t at = 0;
    while (at < file_text.size()) {
        size_t newline = file_text.find('\n', at);
        size_t end = newline == std::string::npos ? file_text.size() : newline + 1;
        // Decided before end is cut back, because it asks whether the whole rest of the line fits.
        // The newline counts towards the limit, so 510 characters and LF still make one piece.
        bool ends = end - at <= kAclPieceChars && newline != std::string::npos;
        if (end - at > kAclPieceChars)
            end = at + kAclPieceChars;
        std::string text = file_text.substr(at, end - at);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        // Both sides of a cut are marked: the earlier piece because text follows it, the later one
        // through continued. A line of 600 characters gives pieces of 511 and 89, both split and
        // both with the same line number.
        bool split = continued || (!ends && end < file_text.size());
        if (!text.empty())
            out.push_back({line, text, split});
        at = end;
        continued = !ends && at < file_text.size();
        if (ends)
            line++;
    }
    return out;
}

AclReading acl_read(const std::string &piece)
{
    AclReading r;
    field(piece, 0, kFieldBytes, &r.pattern);
    r.entry = !r.pattern.empty();
    field(piece, 1, kFlagsBytes, &r.flags_field);
    // The digit test comes first because strtoul would also take a sign. "-1" therefore leaves the
    // flags at 0, while "12x" gives 12.
    if (!r.flags_field.empty() && std::isdigit(static_cast<unsigned char>(r.flags_field[0])))
        r.flags = static_cast<uint32_t>(std::strtoul(r.flags_field.c_str(), nullptr, 10));
    if (!field(piece, 2, kFieldBytes, &r.comment))
        r.comment.clear();

    std::vector<std::string> raw = raw_fields(piece);
    if (raw.size() > 3) {
        // More than three fields mean that the tail holds a comma, so find cannot fail here. For
        // "a.com,2,x,y" the tail is "x,y", the comment "x" and the dropped text ",y".
        std::string tail = tail_after_flags(piece);
        r.lost = "the comment ends at its first comma: the module reads '" + shown(r.comment) +
                 "' and drops '" + shown(tail.substr(tail.find(','))) + "'";
    } else if (raw[0] != r.pattern || (raw.size() > 2 && raw[2] != r.comment)) {
        r.lost = "white space around the pattern or the comment is dropped when the line is read";
    }
    return r;
}

std::string acl_written(const AclReading &reading)
{
    // The flags are written from the number, not from flags_field, so a field read as "2x" goes
    // out as 2. The lost text is not written.
    std::string out = reading.pattern + "," + std::to_string(reading.flags);
    if (!reading.comment.empty())
        out += "," + reading.comment;
    return out;
}

bool acl_same_entries(const std::string &a, const std::string &b)
{
    // Order and duplicates count. Two texts that differ only in what the reading drops, such as a
    // comment's tail, compare equal.
    return entries_of(a) == entries_of(b);
}

std::string acl_keep_lost_tails(const std::string &before, const std::string &after)
{
    struct Cut {
        std::string pattern, comment, tail;
        bool used = false;
    };
    std::vector<Cut> cuts;
    for (const AclPiece &p : acl_pieces(before)) {
        AclReading r = acl_read(p.text);
        // Pieces of an overlong line are left out, since their tail may stop at the piece limit
        // instead of the line's end.
        if (r.entry && !p.split && raw_fields(p.text).size() > 3)
            cuts.push_back({r.pattern, r.comment, tail_after_flags(p.text)});
    }
    std::string out;
    size_t at = 0;
    while (at < after.size()) {
        size_t newline = after.find('\n', at);
        size_t end = newline == std::string::npos ? after.size() : newline + 1;
        std::string line = after.substr(at, end - at);
        at = end;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        AclReading r = acl_read(line);
        for (Cut &cut : cuts) {
            if (cut.used || !r.entry || cut.pattern != r.pattern || cut.comment != r.comment)
                continue;
            // Each stored tail is given back once, so equal entries receive their tails in the
            // order they had in before.
            cut.used = true;
            // The pattern and flags stay as after has them; only the text behind the second comma
            // is replaced. "a.com,4,x" with the stored tail "x,y" becomes "a.com,4,x,y".
            line = line.substr(0, line.size() - tail_after_flags(line).size()) + cut.tail;
            break;
        }
        out += line + "\r\n";
    }
    return out;
}

std::string acl_text_refusal(const std::string &text, bool pattern)
{
    const char *what = pattern ? "The pattern" : "The comment";
    if (pattern && text.empty())
        return "The pattern is empty: enter a mail domain or a server address.";
    if (text.size() > kAclEntryTextMax)
        return std::string(what) + " is " + std::to_string(text.size()) +
               " characters long; at most " + std::to_string(kAclEntryTextMax) + " are kept.";
    if (text.find(',') != std::string::npos)
        return std::string(what) +
               " cannot hold a comma: TOLVANEE.ACL separates its fields with commas.";
    if (text.find_first_of("\r\n") != std::string::npos)
        return std::string(what) + " cannot hold a line break.";
    // Blank and tab are enough here, because CR and LF were already refused above. An empty
    // comment passes, and the empty test keeps front() and back() off it.
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    if (!text.empty() && (blank(text.front()) || blank(text.back())))
        return std::string(what) +
               " cannot begin or end with a blank: TOLVANEE.ACL drops it when it is read.";
    return "";
}

} // namespace tolvane::host
