/*
 * aliases.cpp - the aliases file read and its names expanded (see aliases.h).
 *
 * The expansion walks names depth first, keeping the chain of names it is
 * inside: a name met again directly (root: root) is the user; met again
 * further up the chain it is a loop, reported with the chain. The tables of
 * files are kept by file name with the identity of the version read (size,
 * modification time, inode), so an edit is seen at the next delivery.
 *
 * Serves the local delivery and `newaliases`.
 */
#include "system/host/local/aliases.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "system/host/util/files.h"
#include "system/host/util/text.h"

namespace tolvane::host {

namespace {

std::string lower(std::string s)
{
    // tolower is undefined for negative values, so a byte above 127 in a signed char has to pass
    // through unsigned char first.
    for (char &c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

/* without_comment_lines - the text without its lines that begin with '#'. */
std::string without_comment_lines(const std::string &text)
{
    std::string out;
    // Each kept line gets its own "\n", so the result ends in a line end even when the text did
    // not; split_alias_entries relies on that.
    for (const std::string &line : split_lines(text)) {
        std::string t = trim(line);
        if (!t.empty() && t[0] == '#')
            continue;
        out += line + "\n";
    }
    return out;
}

/* unquoted - an entry without the quotes around it. */
std::string unquoted(const std::string &entry)
{
    // The size test keeps a lone '"' from counting as both the opening and the closing quote.
    if (entry.size() >= 2 && entry.front() == '"' && entry.back() == '"')
        return entry.substr(1, entry.size() - 2);
    return entry;
}

void add_once(std::vector<std::string> *list, const std::string &item)
{
    for (const std::string &have : *list)
        if (iequals(have, item))
            return;
    list->push_back(item);
}

/* Expansion - one walk of expand_alias. */
struct Expansion {
    const AliasTable &table;
    const LocalNames &names;
    const IncludeReader &read_include;
    AliasTargets out;
    // The aliases whose entries are being walked, outermost first and in lower case. Only descend
    // changes it.
    std::vector<std::string> chain;

    size_t count() const { return out.users.size() + out.remote.size(); }

    // Asked before each entry, so once the limit is reached the rest of the walk runs out without
    // adding targets. add_once keeps the finding single however many entries are dropped.
    bool full()
    {
        if (count() < ALIAS_TARGETS_MAX)
            return false;
        add_once(&out.problems,
                 "more than " + std::to_string(ALIAS_TARGETS_MAX) + " targets; the rest left out");
        return true;
    }

    /* entry - one entry of the alias named last in the chain. */
    void entry(const std::string &written)
    {
        std::string e = trim(written);
        if (e.empty() || full())
            return;
        // Commands and files are caught before any quotes are removed, in both spellings (|cmd and
        // "|cmd"); otherwise they would go on to be treated as names or addresses.
        if (e[0] == '|' || e[0] == '/' ||
            (e[0] == '"' && e.size() > 1 && (e[1] == '|' || e[1] == '/'))) {
            add_once(&out.refused, e);
            return;
        }
        if (istarts(e, ":include:")) {
            include(trim(e.substr(9)));
            return;
        }
        // This skips name(), so neither the table nor the chain is consulted: with "alice: \alice,
        // bob", alice keeps a copy and bob is still looked up as an alias.
        if (e[0] == '\\') {
            add_once(&out.users, lower(e.substr(1)));
            return;
        }
        // A remote address keeps its case. One at a local domain loses the domain and goes back
        // through name(), so root@localhost expands just as root does. A leading quote asks for
        // the user, not the alias.
        std::string address = unquoted(e);
        if (address.find('@') != std::string::npos && !names.is_local(address_domain(address))) {
            add_once(&out.remote, address);
            return;
        }
        name(address_local_part(address), e[0] == '"');
    }

    // Included entries are handled as if they stood in the alias itself, so one that repeats the
    // alias's own name means the user. A relative path is reported without calling the reader.
    void include(const std::string &path)
    {
        std::string text;
        if (path.empty() || path[0] != '/' || !read_include(path, &text)) {
            add_once(&out.problems, "cannot read the included file '" + path + "'");
            return;
        }
        for (const std::string &e : split_alias_entries(text))
            entry(e);
    }

    /* name - a local name: an alias, else the user of that name. */
    void name(const std::string &given, bool user_only)
    {
        std::string n = lower(given);
        if (n.empty())
            return;
        // This has to come before the loop test: the last name is in the chain too, and "root:
        // root" would otherwise be reported as a loop.
        if (!chain.empty() && chain.back() == n) {
            add_once(&out.users, n); /* root: root, ... */
            return;
        }
        // The text starts where the name first stands in the chain, leaving out what led there:
        // with a: b, b: c, c: b the chain is a, b, c and the report reads "b -> c -> b". The walk
        // then goes on with the remaining entries.
        if (std::find(chain.begin(), chain.end(), n) != chain.end()) {
            std::string text;
            for (auto it = std::find(chain.begin(), chain.end(), n); it != chain.end(); ++it)
                text += *it + " -> ";
            add_once(&out.loops, text + n);
            return;
        }
        auto alias = user_only ? table.aliases.end() : table.aliases.find(n);
        if (alias == table.aliases.end()) {
            // Without an alias of its own, postmaster is walked as if the file said "postmaster:
            // root". It enters the chain like any alias, so "root: postmaster" is still found to
            // be a loop.
            if (n == "postmaster" && !user_only)
                return descend(n, {"root"});
            add_once(&out.users, n);
            return;
        }
        descend(n, alias->second);
    }

    // The push and pop must stay paired. With a: b, c and both b and c leading to d, d is walked
    // twice without being taken for a loop, because b and d have left the chain before c begins. A
    // chain already holding 20 names takes no more.
    void descend(const std::string &n, const std::vector<std::string> &entries)
    {
        if ((int)chain.size() >= ALIAS_DEPTH_MAX) {
            add_once(&out.problems, "aliases nested deeper than " +
                                        std::to_string(ALIAS_DEPTH_MAX) + " at '" + n + "'");
            return;
        }
        chain.push_back(n);
        for (const std::string &e : entries)
            entry(e);
        chain.pop_back();
    }
};

/* Version - which version of a file a table was read from. */
struct Version {
    bool exists = false;
    off_t size = 0;
    long long mtime_ns = 0;
    ino_t inode = 0;
    bool operator==(const Version &o) const
    {
        return exists == o.exists && size == o.size && mtime_ns == o.mtime_ns && inode == o.inode;
    }
};

// Any failure of stat gives the default Version, which equals that of an absent file.
Version version_of(const std::string &file)
{
    Version v;
    struct stat st;
    if (stat(file.c_str(), &st) != 0)
        return v;
    v.exists = true;
    v.size = st.st_size;
    // Whole nanoseconds, so two edits within one second can still differ: 5 s and 7 ns give
    // 5000000007.
    v.mtime_ns = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    v.inode = st.st_ino;
    return v;
}

struct Cached {
    Version version;
    // Shared and const: a caller may go on using its table after a newer one has replaced it here.
    std::shared_ptr<const AliasTable> table;
};

// Guards g_cache, which holds one entry per file name.
std::mutex g_cache_lock;
std::map<std::string, Cached> g_cache;

} // namespace

std::vector<std::string> split_alias_entries(const std::string &text)
{
    std::vector<std::string> entries;
    std::string current;
    bool quoted = false;
    for (char c : without_comment_lines(text)) {
        // The quotes stay in the entry, since Expansion needs them to tell "root" from root. A
        // comma inside them does not split: alice, "|x a,b" gives two entries.
        if (c == '"')
            quoted = !quoted;
        if (!quoted && (c == ',' || c == '\n' || c == '\r')) {
            if (!trim(current).empty())
                entries.push_back(trim(current));
            current.clear();
            continue;
        }
        current += c;
    }
    // The last line end has already flushed the final entry, so something is left only when a
    // quote was never closed; it then runs to the end of the text as one entry.
    if (!trim(current).empty())
        entries.push_back(trim(current));
    return entries;
}

AliasTable parse_aliases(const std::string &text, const std::string &file)
{
    AliasTable table;
    std::string name, value;
    int name_line = 0, line_no = 0;
    // Stores the alias collected so far. An empty name means none is pending, so repeated calls do
    // nothing. emplace leaves an existing key alone, which is why the first of two definitions
    // wins, Root and root being the same key.
    auto finish = [&]() {
        if (name.empty())
            return;
        std::vector<std::string> entries = split_alias_entries(value);
        std::string where = file + ":" + std::to_string(name_line) + ": ";
        if (entries.empty())
            table.problems.push_back(where + "alias '" + name + "' has no addresses");
        else if (!table.aliases.emplace(lower(name), entries).second)
            table.problems.push_back(where + "alias '" + name +
                                     "' stands twice; the first one counts");
        name.clear();
        value.clear();
    };
    for (std::string line : split_lines(text)) {
        line_no++;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::string t = trim(line);
        // Skipped before finish can be called, so a comment between an alias and its continued
        // lines does not end the alias.
        if (!t.empty() && t[0] == '#')
            continue;
        if (t.empty()) {
            finish();
            continue;
        }
        // Joined with a line end, which separates entries as a comma does: "root: alice" followed
        // by an indented "bob" gives alice and bob.
        if (line[0] == ' ' || line[0] == '\t') {
            if (name.empty())
                table.problems.push_back(file + ":" + std::to_string(line_no) +
                                         ": a continued line without an alias before it");
            else
                value += "\n" + t;
            continue;
        }
        finish();
        // Only the first colon divides, so "team: :include:/x" keeps its directive whole in the
        // value.
        size_t colon = line.find(':');
        std::string n = colon == std::string::npos ? "" : trim(line.substr(0, colon));
        if (n.size() >= 2 && n.front() == '"' && n.back() == '"')
            n = n.substr(1, n.size() - 2);
        if (colon == std::string::npos || n.empty() ||
            n.find_first_of(" \t@,") != std::string::npos) {
            table.problems.push_back(file + ":" + std::to_string(line_no) +
                                     ": not an alias (NAME: address, ...)");
            // No name is pending after this, so continued lines below a rejected line are reported
            // as well.
            continue;
        }
        name = n;
        name_line = line_no;
        value = line.substr(colon + 1);
    }
    finish();
    return table;
}

AliasTargets expand_alias(const std::string &address, const AliasTable &table,
                          const LocalNames &names, const IncludeReader &read_include)
{
    Expansion walk{table, names, read_include, {}, {}};
    // The domain is dropped without being checked; the caller must have found the address to be
    // local.
    walk.name(address_local_part(address), false);
    return walk.out;
}

std::vector<std::string> alias_file_problems(const AliasTable &table, const LocalNames &names)
{
    std::vector<std::string> problems = table.problems;
    // Every alias is a starting point, so a loop between a and b is reported under both, once from
    // each side.
    for (const auto &alias : table.aliases) {
        AliasTargets t = expand_alias(alias.first, table, names, read_include_file);
        for (const std::string &e : t.refused)
            add_once(&problems, "alias '" + alias.first + "': the entry '" + e +
                                    "' is refused (commands and files are never delivered to)");
        for (const std::string &loop : t.loops)
            add_once(&problems, "alias '" + alias.first + "': a loop: " + loop);
        for (const std::string &p : t.problems)
            add_once(&problems, "alias '" + alias.first + "': " + p);
    }
    return problems;
}

std::shared_ptr<const AliasTable> current_aliases(const std::string &file)
{
    // The version is taken before the text is read. If the file changes in between, the table is
    // stored under the older version and the next call reads again; the other order could keep old
    // text under the new version.
    Version now = version_of(file);
    {
        std::lock_guard<std::mutex> lock(g_cache_lock);
        auto it = g_cache.find(file);
        if (it != g_cache.end() && it->second.version == now)
            return it->second.table;
    }
    // The file is read and parsed without the lock, so other callers are not held up. Two threads
    // may both do the work; the later one to store replaces the entry, and each returns its own
    // table.
    auto table = std::make_shared<AliasTable>();
    std::string text;
    if (now.exists && read_file(file, &text))
        *table = parse_aliases(text, file);
    else if (now.exists)
        table->problems.push_back(file + ": cannot be read");
    std::lock_guard<std::mutex> lock(g_cache_lock);
    g_cache[file] = Cached{now, table};
    return table;
}

bool read_include_file(const std::string &path, std::string *text)
{
    return read_file(path, text) != 0;
}

} // namespace tolvane::host
