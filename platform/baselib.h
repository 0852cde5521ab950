/*
 * baselib.h - the base library (libbaselib.so, system/baselib): ordered pointer
 * lists, critical sections with a time-out and a deadlock log, the path builder,
 * line and token splitting, the wildcard matcher, small string helpers and a
 * random number source. Used by the module, the host and the other libraries.
 *
 * Return contract: 1 (or a count, or a node) for success, 0 (or a null node) for
 * failure, unless a function says otherwise.
 */
#ifndef TV_PLATFORM_BASELIB_H
#define TV_PLATFORM_BASELIB_H

#include "platform/abi.h"

#include <stdarg.h>
#ifdef __cplusplus
extern "C" {
#endif

/* ---- Ordered pointer lists ---------------------------------------------------
 * A list holds nodes in order; each node carries one data pointer, which the list
 * never copies and never frees: the user owns what it points to and frees each
 * item before it deletes the node. Every insertion names its allocation site by a
 * number, which the node keeps for the library's allocation records. */
typedef struct ListNode {
    struct ListNode *next;
    struct ListNode *prev;
    void *data;
    int32_t alloc_no;
} ListNode;

typedef struct TV_PACKED ItemList {
    ListNode *first;
    ListNode *last;
    int32_t count;
    int32_t item_size; /* not 0 once the list is set up */
} ItemList;
TV_LAYOUT32(sizeof(ItemList) == 16);

/* setup_list - empty the record and mark it set up for items of item_size bytes. */
int TV_CDECL setup_list(ItemList *list, int32_t item_size, int32_t flags, int32_t reserved);
/* add_list_item_a - append a node carrying data; the new node, or 0 without memory. */
ListNode *TV_CDECL add_list_item_a(ItemList *list, void *data, int32_t alloc_no);
/* insert_list_item_a - insert a node carrying data before `before` (append when 0). */
ListNode *TV_CDECL insert_list_item_a(ItemList *list, ListNode *before, void *data,
                                      int32_t alloc_no);
/* del_list_item - unlink and free the node (not its data); gives the following node. */
ListNode *TV_CDECL del_list_item(ItemList *list, ListNode *node);
/* del_list - free every node (not the data); the list stays set up, empty. */
int TV_CDECL del_list(ItemList *list);
/* list_allocation_count - nodes currently alive that were made with alloc_no (0: all). */
int32_t TV_CDECL list_allocation_count(int32_t alloc_no);

/* ---- Critical sections ---------------------------------------------------------
 * Recursive locks. A wait longer than the time-out writes a report naming the
 * waiting lock-site number and the holder's into the named log in the base
 * directory, then goes on waiting: mutual exclusion is never broken. */
typedef struct CsxLock {
    void *impl; /* owned by the library */
} CsxLock;

int TV_CDECL csx_InitializeCriticalSection(CsxLock *lock, int32_t timeout_ms, const char *log_name,
                                           int32_t flags);
int TV_CDECL csx_EnterCriticalSection(CsxLock *lock, int32_t site);
int TV_CDECL csx_LeaveCriticalSection(CsxLock *lock);
int TV_CDECL csx_DeleteCriticalSection(CsxLock *lock);

/* ---- Paths ---------------------------------------------------------------------
 * pth_make_path(out, prefix, name): out (TV_PATH_MAX bytes) gets the directory
 * named by prefix ("base:" the installation's base directory, "exe:" the
 * directory of the running executable) joined with name. A name that is absolute
 * or climbs out with ".." is refused (0, out emptied); so is a path that does not
 * fit. pth_set_base_directory sets "base:" (the host calls it before it loads the
 * module; without it the environment variable TOLVANE_BASE, else the current
 * directory, serves). pth_set_exe_directory overrides "exe:". */
int TV_CDECL pth_make_path(char *out, const char *prefix, const char *name);
int TV_CDECL pth_set_base_directory(const char *dir);
int TV_CDECL pth_set_exe_directory(const char *dir);

/* ---- Parsing ---------------------------------------------------------------------
 * parse_line - split "keyword SEP value": both parts without surrounding white
 *   space and without the line end; 1 when the line holds the separator and a
 *   keyword, else 0 (outputs emptied). Each output receives at most its size-1
 *   characters and is always terminated.
 * get_token_2 - the index-th (0-based) field of text separated by sep, white space
 *   around it removed, at most out_size-1 characters; 1 when the field exists
 *   (it may be empty), else 0 with out emptied.
 * matchstr2 - 1 when text matches the wildcard pattern, case ignored: "*" any run,
 *   "?" any one character, "[abc]", "[a-z]" and "[!a-z]" sets.
 * skipws - the first character of text that is not a blank or tab.
 * trim_newline - remove trailing CR and LF characters; gives text.
 * trim_trailing_whitespace - remove trailing blanks, tabs, CR and LF; gives text.
 * check_existence - 1 when the path names an existing file, else 0.
 * g_srand / g_random - seed; a number from 0 to range-1 (0 when range < 1). */
int TV_CDECL parse_line(const char *line, char *keyword, int32_t keyword_size, char *value,
                        int32_t value_size, char separator);
int TV_CDECL get_token_2(const char *text, int32_t index, char separator, char *out,
                         int32_t out_size);
int TV_CDECL matchstr2(const char *pattern, const char *text);
const char *TV_CDECL skipws(const char *text);
char *TV_CDECL trim_newline(char *text);
char *TV_CDECL trim_trailing_whitespace(char *text);
int TV_CDECL check_existence(const char *path);
void TV_CDECL g_srand(uint32_t seed);
int32_t TV_CDECL g_random(int32_t range);

/* ---- Bounded formatting --------------------------------------------------------
 * bounded_format - vsnprintf into out of size bytes (size >= 1), always
 * terminated; gives the number of characters stored and sets *cut (when given) to
 * 1 when the text was cut. bounded_copy - the same for a plain text, at most
 * max_chars characters (and never more than size-1). */
int32_t TV_CDECL bounded_format(char *out, int32_t size, int *cut, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
int32_t TV_CDECL bounded_vformat(char *out, int32_t size, int *cut, const char *format,
                                 va_list args);
int32_t TV_CDECL bounded_copy(char *out, int32_t size, const char *text, int32_t max_chars);

#ifdef __cplusplus
}
#endif

#endif
