/*
 * access_list.cpp - the site access-control list: reading and writing the file
 * TOLVANEE.ACL, the operations on a list of AclEntry records, and the live list
 * that every delivery thread consults.
 *
 * Serves the initialisation (live_acl_load of "base:TOLVANEE.ACL"), the
 * management variable "Config.acl" (live_acl_load after the copy), the delivery
 * job (live_acl_lookup for domains and servers) and the access-control page,
 * which keeps a list of its own.
 *
 * File format: one entry a line, "pattern,flags[,comment]" ended by CR LF, flags
 * as an unsigned decimal number; bits other than the four known ones are kept as
 * they are. Lines are read in pieces of at most 511 characters, each piece
 * parsed as a line of its own.
 *
 * Entries are calloc'ed records whose pattern and comment are malloc'ed texts;
 * acl_clear frees both the texts and the records.
 *
 * The live list is never changed in place: a reload reads the file into a fresh
 * list and publishes it by swapping a pointer under the exclusive side of a
 * shared mutex, while lookups walk the list under its shared side. A lookup thus
 * sees either the old list or the new one, complete, and the old list is freed
 * only once no lookup holds it.
 *
 * Return contract: acl_load the number of entries (-3 missing argument, -13 file
 * not opened, the list then empty); acl_save 1 (-3, -19 not created, -38 a write
 * failed); acl_add 1 (-3 no pattern, 0 without memory); acl_free_entry and
 * acl_clear 1 (-3 missing argument); acl_lookup 1 with the flags of the first
 * match, 0 for none.
 * Talks to the base library (lists, get_token_2, matchstr2, trim_newline).
 */
#include "delivery/access_list.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "core/module_state.h"
#include "core/text_util.h"

namespace {

constexpr int ACL_LINE_BUFFER = 512; /* a line piece: up to 511 characters */
constexpr int ACL_FIELD_TEXT = 512;  /* pattern and comment: up to 511 characters */
constexpr int ACL_FLAGS_TEXT = 128;  /* flags field: up to 127 characters */

std::shared_mutex g_live_mutex;
AccessList *g_live_list = nullptr; /* under g_live_mutex */

// heap_copy - a malloc'ed copy of text, or 0.
char *heap_copy(const char *text)
{
    return heap_text(text, std::strlen(text));
}

// parse_flags - the flags field as an unsigned decimal number; 0 when it does
// not begin with a digit.
uint32_t parse_flags(const char *text)
{
    if (!std::isdigit(static_cast<unsigned char>(text[0])))
        return 0;
    return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

// is_wildcard - whether the pattern holds "*", "?" or "[".
bool is_wildcard(const char *pattern)
{
    return std::strpbrk(pattern, "*?[") != nullptr;
}

// free_list - clear and free a heap list.
void free_list(AccessList *list)
{
    if (!list)
        return;
    acl_clear(list);
    delete list;
}

} // namespace

// acl_add - append an entry with copies of pattern and (when not empty) comment.
int acl_add(AccessList *list, uint32_t flags, const char *pattern, const char *comment)
{
    if (!list || !pattern || !pattern[0])
        return -3;
    if (list->item_size == 0)
        setup_list(list, sizeof(AclEntry), 0, 0);
    AclEntry *entry = static_cast<AclEntry *>(std::calloc(1, sizeof(AclEntry)));
    if (!entry)
        return 0;
    entry->flags = flags;
    entry->pattern = heap_copy(pattern);
    if (comment && comment[0])
        entry->comment = heap_copy(comment);
    if (!entry->pattern || (comment && comment[0] && !entry->comment) ||
        !add_list_item_a(list, entry, ALLOC_ACL_ENTRY)) {
        acl_free_entry(entry);
        std::free(entry);
        return 0;
    }
    return 1;
}

// acl_free_entry - free an entry's pattern and comment and clear both.
int acl_free_entry(AclEntry *entry)
{
    if (!entry)
        return -3;
    std::free(entry->pattern);
    std::free(entry->comment);
    entry->pattern = nullptr;
    entry->comment = nullptr;
    return 1;
}

// acl_clear - free every entry and delete the list's items.
int acl_clear(AccessList *list)
{
    if (!list)
        return -3;
    for (ListNode *n = list->first; n; n = n->next) {
        AclEntry *entry = static_cast<AclEntry *>(n->data);
        if (entry) {
            acl_free_entry(entry);
            std::free(entry);
        }
        n->data = nullptr;
    }
    del_list(list);
    return 1;
}

// acl_load - replace the list's entries by those of the file.
int acl_load(const char *path, AccessList *list)
{
    if (!path || !list)
        return -3;
    if (list->item_size == 0)
        setup_list(list, sizeof(AclEntry), 0, 0);
    else
        acl_clear(list);

    FILE *file = std::fopen(path, "rb");
    if (!file)
        return -13;
    char line[ACL_LINE_BUFFER];
    char pattern[ACL_FIELD_TEXT];
    char flags[ACL_FLAGS_TEXT];
    char comment[ACL_FIELD_TEXT];
    while (std::fgets(line, sizeof line, file)) {
        trim_newline(line);
        if (!get_token_2(line, 0, ',', pattern, sizeof pattern))
            continue;
        get_token_2(line, 1, ',', flags, sizeof flags);
        int has_comment = get_token_2(line, 2, ',', comment, sizeof comment);
        acl_add(list, parse_flags(flags), pattern, has_comment ? comment : nullptr);
    }
    std::fclose(file);
    return list->count;
}

// acl_save - write every entry of the list into the file, in list order.
int acl_save(const char *path, const AccessList *list)
{
    if (!path || !list)
        return -3;
    FILE *file = std::fopen(path, "wb");
    if (!file)
        return -19;
    for (const ListNode *n = list->first; n; n = n->next) {
        const AclEntry *entry = static_cast<const AclEntry *>(n->data);
        if (!entry || !entry->pattern)
            continue;
        int written;
        if (entry->comment)
            written = std::fprintf(file, "%s,%u,%s\r\n", entry->pattern,
                                   static_cast<unsigned>(entry->flags), entry->comment);
        else
            written = std::fprintf(file, "%s,%u\r\n", entry->pattern,
                                   static_cast<unsigned>(entry->flags));
        if (written < 0) {
            std::fclose(file);
            return -38;
        }
    }
    /* Buffered text reaches the file only here; a failure to write it is a
     * failed write like any other. */
    if (std::fflush(file) != 0 || std::ferror(file)) {
        std::fclose(file);
        return -38;
    }
    if (std::fclose(file) != 0)
        return -38;
    return 1;
}

// acl_lookup - the flags of the first entry whose pattern matches text.
int acl_lookup(const AccessList *list, const char *text, uint32_t *flags)
{
    if (!list || !text)
        return 0;
    for (const ListNode *n = list->first; n; n = n->next) {
        const AclEntry *entry = static_cast<const AclEntry *>(n->data);
        if (!entry || !entry->pattern)
            continue;
        bool match = is_wildcard(entry->pattern) ? matchstr2(entry->pattern, text) != 0
                                                 : strcasecmp(entry->pattern, text) == 0;
        if (match) {
            if (flags)
                *flags = entry->flags;
            return 1;
        }
    }
    return 0;
}

// live_acl_load - read the file into a fresh list and make it the live one.
int live_acl_load(const char *path)
{
    if (!path)
        return -3;
    AccessList *fresh = new (std::nothrow) AccessList{};
    if (!fresh)
        return -13;
    int result = acl_load(path, fresh);
    AccessList *old;
    {
        std::unique_lock<std::shared_mutex> guard(g_live_mutex);
        old = g_live_list;
        g_live_list = fresh;
    }
    free_list(old);
    return result;
}

// live_acl_lookup - acl_lookup on the live list.
int live_acl_lookup(const char *text, uint32_t *flags)
{
    std::shared_lock<std::shared_mutex> guard(g_live_mutex);
    return acl_lookup(g_live_list, text, flags);
}
