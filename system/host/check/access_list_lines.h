/*
 * access_list_lines.h - a line of TOLVANEE.ACL as the delivery module reads it
 * and writes it again, and what the file's format cannot hold: the format has
 * no quoting, so a comma ends a field, white space around a field is dropped,
 * a line end ends the entry, and an empty first field is no entry.
 *
 * Serves `tolvane check` (a line whose fields do not read back as written), the
 * console (an entry typed into the access-list dialog that the file could not
 * hold) and the registry's sheet writes (a list saved back unchanged, and the
 * tail of a comment that the reading cut kept). Talks to the base library
 * (get_token_2), which splits the fields exactly as the module does.
 */
#ifndef TV_SYSTEM_HOST_CHECK_ACCESS_LIST_LINES_H
#define TV_SYSTEM_HOST_CHECK_ACCESS_LIST_LINES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tolvane::host {

/* The longest pattern or comment the access-list dialog keeps. */
constexpr size_t kAclEntryTextMax = 255;
/* The module reads a line in pieces of at most this many characters. */
constexpr size_t kAclPieceChars = 511;

/* AclReading - one piece of a line (its line end removed) as the module reads
 * it. entry: the module makes an entry of it (a pattern stands before the
 * first comma); flags_field: the second field as read; the comment "" when
 * there is none; lost: text of the line that the reading drops or changes (a
 * field after the comment, white space around a field), in words, "" when the
 * line reads back as written. */
struct AclReading {
    bool entry = false;
    std::string pattern;
    std::string flags_field;
    uint32_t flags = 0;
    std::string comment;
    std::string lost;
};

/* AclPiece - a piece of the file with the number of the line it stands on;
 * split when its line was longer than kAclPieceChars. */
struct AclPiece {
    int line = 0;
    std::string text;
    bool split = false;
};

/* acl_pieces - a file's text in the pieces the module reads, line ends removed
 * (empty pieces left out). */
std::vector<AclPiece> acl_pieces(const std::string &file_text);
/* acl_read - one piece as the module reads it. */
AclReading acl_read(const std::string &piece);
/* acl_written - the entry as the module writes it again (no line end). */
std::string acl_written(const AclReading &reading);
/* acl_same_entries - the two files' texts give the module the same entries
 * (pattern, flags and comment, in order). */
bool acl_same_entries(const std::string &a, const std::string &b);
/* acl_keep_lost_tails - the file text after, with every line that is the
 * module's reading of a line of before that lost part of its comment (same
 * pattern and comment as read, any flags) given back that line's tail, so a
 * comment cut at a comma comes back whole; lines end in CR LF. */
std::string acl_keep_lost_tails(const std::string &before, const std::string &after);
/* acl_text_refusal - why the file cannot hold text as a pattern (pattern true)
 * or a comment, in words for the person who typed it; "" when it can. */
std::string acl_text_refusal(const std::string &text, bool pattern);

} // namespace tolvane::host

#endif
