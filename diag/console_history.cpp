/*
 * console_history.cpp - the module's running log in memory: the last 100 lines
 * that any part of the module wrote, shown in the history list of the status
 * window.
 *
 * format_message is the one way in. It takes printf-style text that may hold
 * several lines, either kind of line end, or only part of a line, and keeps the
 * history as whole lines: text after the last line feed stays an open line that
 * the next message continues. A carriage return moves the writing position back
 * to the start of the line, so that the characters after it overwrite it. The
 * formatted text together with the open line it continues holds at most 259
 * characters, one line at most 255; longer text is cut there.
 *
 * Serves every thread of the module (the poller's banner, the settings reader,
 * finished jobs, the session opening, the DNS library's remarks). Every change
 * of the history happens under g_console_lock, which the status window's list
 * also takes for its reading; the window is told about new lines only after
 * the lock is left. Lines are malloc'ed texts owned by the list's nodes.
 *
 * Return contract: format_message gives the number of characters the
 * formatting stored; a line that cannot be stored for want of memory is
 * dropped. Talks to the base library (lists, locks, bounded formatting) and to
 * the status window's history list (PX_MSG_LINES_REMOVED, PX_MSG_SHOW_NODE).
 */
#include "diag/console_history.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "core/module_state.h"
#include "core/text_util.h"
#include "platform/pxui.h"
#include "platform/winrt.h"
#include "ui/status_window.h"

ItemList g_console_history{};

namespace {

bool g_open_line = false;         /* the last line is continued by the next message */
bool g_separator_pending = false; /* the next message is preceded by a separator */

const char kSeparatorLine[] = "\x01";

// ensure_history - set the list up on first use (under the lock).
void ensure_history()
{
    if (g_console_history.item_size == 0)
        setup_list(&g_console_history, sizeof(char *), 0, 0);
}

// append_line - add a copy of text behind the newest line.
void append_line(const char *text, int32_t alloc_no)
{
    char *copy = heap_text(text, std::strlen(text));
    if (copy && !add_list_item_a(&g_console_history, copy, alloc_no))
        std::free(copy);
}

// store_line - a finished or open line: it takes the place of the open line
// when there is one, else it is appended.
void store_line(const char *text, int32_t alloc_no)
{
    ListNode *last = g_console_history.last;
    if (g_open_line && last) {
        char *copy = heap_text(text, std::strlen(text));
        if (!copy)
            return; /* the open line keeps its old text */
        std::free(last->data);
        last->data = copy;
        return;
    }
    append_line(text, alloc_no);
}

// trim_history - drop the oldest lines beyond the window; how many went.
int trim_history()
{
    int removed = 0;
    while (g_console_history.count > CONSOLE_HISTORY_LINES && g_console_history.first) {
        ListNode *first = g_console_history.first;
        std::free(first->data);
        del_list_item(&g_console_history, first);
        removed++;
    }
    return removed;
}

// store_lines - the formatted text as history lines (under the lock): each
// line feed ends a line; what follows the last one stays the open line.
void store_lines(const char *work)
{
    char line[CONSOLE_LINE_MAX + 1];
    /* The line text always ends at a NUL; a carriage return puts one at the
     * writing position and sends the position back to the start, so that the
     * characters after it overwrite the line and a following line feed keeps
     * what the carriage return ended. */
    size_t pos = 0;
    char previous = '\0';
    bool pending = false; /* characters since the last line feed */
    line[0] = '\0';
    for (const char *p = work; *p; p++) {
        char c = *p;
        if (c == '\r') {
            line[pos] = '\0';
            pos = 0;
            pending = true;
        } else if (c == '\n') {
            if (previous != '\r')
                line[pos] = '\0';
            store_line(line, ALLOC_HISTORY_LINE);
            g_open_line = false;
            pos = 0;
            line[0] = '\0';
            pending = false;
        } else {
            if (pos < CONSOLE_LINE_MAX)
                line[pos++] = c;
            pending = true;
        }
        previous = c;
    }
    if (pending) {
        if (previous != '\r')
            line[pos] = '\0';
        store_line(line, ALLOC_HISTORY_OPEN_LINE);
        g_open_line = true;
    }
}

} // namespace

// format_message - format text into the history, keeping it as whole lines.
int TV_CDECL format_message(const char *format, ...)
{
    /* The message is formatted before the lock is taken; under it, it is put
     * behind the open line it continues and cut where the two together reach
     * the buffer's end, as if it had been formatted there. */
    char message[CONSOLE_TEXT_MAX + 1];
    message[0] = '\0';
    if (format) {
        va_list args;
        va_start(args, format);
        bounded_vformat(message, sizeof message, nullptr, format, args);
        va_end(args);
    }

    char work[CONSOLE_TEXT_MAX + 1];
    int32_t produced = 0;
    int removed;
    ListNode *newest;
    {
        LockScope lock(g_console_lock, SITE_CONSOLE_HISTORY);
        ensure_history();

        /* The separator stands on a line of its own: an open line before it is
         * left as it is and no longer continued. */
        if (g_separator_pending) {
            g_open_line = false;
            append_line(kSeparatorLine, ALLOC_HISTORY_SEPARATOR);
            g_separator_pending = false;
        }

        int32_t prefix = 0;
        work[0] = '\0';
        if (g_open_line && g_console_history.last && g_console_history.last->data)
            prefix = bounded_copy(work, sizeof work,
                                  static_cast<const char *>(g_console_history.last->data),
                                  CONSOLE_LINE_MAX);
        produced =
            bounded_copy(work + prefix, static_cast<int32_t>(sizeof work) - prefix, message, -1);

        store_lines(work);

        removed = trim_history();
        newest = g_console_history.last;
    }

    Window *window = g_status_window.load();
    if (window) {
        if (removed > 0)
            wr_send_dlg_item_message(window, ITEM_HISTORY, PX_MSG_LINES_REMOVED, 0, 0);
        wr_send_dlg_item_message(window, ITEM_HISTORY, PX_MSG_SHOW_NODE, 1,
                                 reinterpret_cast<intptr_t>(newest));
    }
    return produced;
}

// console_set_separator_pending - the next message begins with a separator line.
void console_set_separator_pending()
{
    LockScope lock(g_console_lock, SITE_CONSOLE_HISTORY);
    g_separator_pending = true;
}

// console_reset - empty the history and clear both flags.
void console_reset()
{
    LockScope lock(g_console_lock, SITE_CONSOLE_HISTORY);
    for (ListNode *n = g_console_history.first; n; n = n->next)
        std::free(n->data);
    if (g_console_history.item_size != 0)
        del_list(&g_console_history);
    g_open_line = false;
    g_separator_pending = false;
}
