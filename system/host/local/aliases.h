/*
 * aliases.h - the aliases of this machine's addresses, in the file format
 * administrators know (/etc/aliases, or [Host] ALIAS_FILE):
 *
 *   # a comment
 *   postmaster: root
 *   root:  alice, ops@example.org,
 *          bob                      (a line that begins with blanks continues)
 *   team:  :include:/etc/mail/team  (its addresses, by comma or line)
 *
 * A name is matched without regard to case; an entry is an address (a bare
 * name or one at a local domain is an alias again or a user of this machine,
 * a name in quotes or after a backslash is the user itself), ":include:FILE",
 * or "|command" and "/file", which this system never runs or writes: they are
 * refused, each named. An alias that refers to itself means the user of that
 * name; aliases that lead back to one another are a loop. postmaster is root
 * unless the file says otherwise.
 *
 * Serves the local delivery and `newaliases` (sendmail -bi). Nothing here
 * throws but bad_alloc; problems of the file are findings, never errors.
 */
#ifndef TV_SYSTEM_HOST_LOCAL_ALIASES_H
#define TV_SYSTEM_HOST_LOCAL_ALIASES_H

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "system/host/local/local_addresses.h"

namespace tolvane::host {

/* The bounds of an expansion: how deep aliases may nest, how many targets one
 * address may have. */
inline constexpr int ALIAS_DEPTH_MAX = 20;
inline constexpr size_t ALIAS_TARGETS_MAX = 1000;

/* AliasTable - the aliases of one file: each name (lower case) with its
 * entries as written, and what was wrong with the file ("FILE:LINE: text"). */
struct AliasTable {
    std::map<std::string, std::vector<std::string>> aliases;
    std::vector<std::string> problems;
};

/* parse_aliases - the text of an aliases file; file names it in problems. */
AliasTable parse_aliases(const std::string &text, const std::string &file);
/* split_alias_entries - the entries of a list separated by commas and line
 * ends, quotes kept together; comments (from '#' at a line's start) left out. */
std::vector<std::string> split_alias_entries(const std::string &text);

/* What an address comes to. */
struct AliasTargets {
    std::vector<std::string> users;    /* user names of this machine, each once */
    std::vector<std::string> remote;   /* addresses elsewhere, each once */
    std::vector<std::string> refused;  /* "|cmd" and "/file" entries, as written */
    std::vector<std::string> loops;    /* "a -> b -> a", one per loop found */
    std::vector<std::string> problems; /* an unreadable include, too deep, too many */
};

/* Reads the file of an ":include:" entry: its text, or false. */
using IncludeReader = std::function<bool(const std::string &path, std::string *text)>;

/* expand_alias - what a local address (bare, or at a local domain) comes to. */
AliasTargets expand_alias(const std::string &address, const AliasTable &table,
                          const LocalNames &names, const IncludeReader &read_include);

/* alias_file_problems - what newaliases tells: the file's problems, then every
 * refused entry, loop and bad include that its aliases lead to. */
std::vector<std::string> alias_file_problems(const AliasTable &table, const LocalNames &names);
/* current_aliases - the table of a file, read again whenever the file
 * changed (its size, time or inode); an absent file is an empty table, an
 * unreadable one too, with a problem. Safe from many threads. */
std::shared_ptr<const AliasTable> current_aliases(const std::string &file);
/* read_include_file - the IncludeReader of the running system. */
bool read_include_file(const std::string &path, std::string *text);

} // namespace tolvane::host

#endif
