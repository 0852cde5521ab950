/*
 * access_list.h - the site access-control list: entries of domain or server
 * patterns with connection flags, the file TOLVANEE.ACL, and the live list the
 * delivery threads consult. Owned by delivery/access_list.cpp.
 *
 * Results: acl_load the number of entries, -3 missing argument, -13 file not
 * opened; acl_save 1, -3, -19 not created, -38 write failed; acl_add 1 or -3;
 * acl_lookup 1 with the flags of the first match, 0 for none.
 *
 * An entry is a calloc'ed AclEntry whose texts are malloc'ed; acl_clear frees
 * the texts and the record, acl_free_entry only the texts. A caller that puts
 * entries of its own into a list makes them the same way.
 */
#ifndef TV_DELIVERY_ACCESS_LIST_H
#define TV_DELIVERY_ACCESS_LIST_H

#include <cstdint>

#include "platform/baselib.h"

enum : uint32_t { ACL_FORBID = 1, ACL_SSL_NEVER = 2, ACL_SSL_ALWAYS = 4, ACL_SSL_PERMIT = 8 };

typedef struct TV_PACKED AclEntry {
    uint32_t flags;
    char *comment; /* heap text or 0 */
    char *pattern; /* heap text, never empty */
} AclEntry;
TV_LAYOUT32(sizeof(AclEntry) == 12);

typedef ItemList AccessList;

int acl_load(const char *path, AccessList *list);
int acl_save(const char *path, const AccessList *list);
int acl_add(AccessList *list, uint32_t flags, const char *pattern, const char *comment);
int acl_free_entry(AclEntry *entry);
int acl_clear(AccessList *list);
int acl_lookup(const AccessList *list, const char *text, uint32_t *flags);

/* The live list, read by every delivery thread and reloaded by "Config.acl". */
/* live_acl_load - (re)load the live list from path; same results as acl_load. */
int live_acl_load(const char *path);
/* live_acl_lookup - acl_lookup on the live list, safe against a reload. */
int live_acl_lookup(const char *text, uint32_t *flags);

#endif
