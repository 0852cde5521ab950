/*
 * job_buffers.cpp - the two line lists of a running job: its progress lines
 * and, while a transcript was requested, the dialogue lines of the connection
 * in hand; and the job's end, when the progress lines move into the console
 * history and the JobSlot leaves the active-jobs list.
 *
 * Serves the delivery job, the DNS library (through progress_printf_routine),
 * the SMTP client and the status window (progress_newest_line). Every line is
 * a malloc'ed copy without a line end, owned by its list; the operations here
 * make and free them. Progress text without a node goes to the console history
 * as one line of at most 80 characters.
 *
 * Only the job's own thread writes its lists. The status window (and the
 * host's console, which renders it) reads the newest progress line of every
 * active job while it walks the active-jobs list under g_console_lock, so every
 * change to a progress list happens under g_console_lock too: the lock that
 * keeps the slot alive also keeps its lines whole. It is held only for the
 * change itself; the console history and the redraw request are reached with
 * it free.
 *
 * Return contract: none of the operations fails visibly; a line that cannot be
 * stored is dropped. Talks to diag/console_history (format_message), the base
 * library (lists, bounded formatting), core/poller.h (g_active_jobs) and the
 * status window's connection list (redraw request).
 */
#include "delivery/job_slot.h"

#include <cstdlib>
#include <cstring>

#include "core/module_state.h"
#include "core/poller.h"
#include "core/text_util.h"
#include "diag/console_history.h"
#include "platform/pxui.h"
#include "platform/winrt.h"
#include "ui/status_window.h"

namespace {

const char *const kTranscriptPrefix[] = {"", "<< ", ">> "};

// line_copy - a malloc'ed copy of at most max_chars characters of text, its
// trailing CR and LF removed; 0 without memory.
char *line_copy(const char *text, size_t max_chars)
{
    size_t n = 0;
    while (n < max_chars && text[n])
        n++;
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n'))
        n--;
    return heap_text(text, n);
}

// to_console - text into the console history as one line of at most 80
// characters (its own line end dropped, so that it stays one line).
void to_console(const char *text)
{
    char *line = line_copy(text, std::strlen(text));
    format_message("%.80s\n", line ? line : "");
    std::free(line);
}

// request_redraw - ask the status window's connection list to redraw.
void request_redraw()
{
    Window *window = g_status_window.load();
    if (window)
        wr_send_dlg_item_message(window, ITEM_CONNECTIONS, PX_MSG_REDRAW_LIST, 0, 0);
}

// append_progress - add a finished line to the job's progress list.
void append_progress(JobSlot *slot, char *line, int32_t alloc_no)
{
    if (!line)
        return;
    ListNode *added;
    {
        LockScope lock(g_console_lock, SITE_PROGRESS_APPEND);
        added = add_list_item_a(&slot->progress, line, alloc_no);
    }
    if (!added) {
        std::free(line);
        return;
    }
    request_redraw();
}

// transcript_active - whether the job records its dialogue.
bool transcript_active(const JobSlot *slot)
{
    return slot && slot->transcript.item_size != 0;
}

} // namespace

// job_slot_of - the JobSlot a node of the active-jobs list carries, or 0.
JobSlot *job_slot_of(ListNode *node)
{
    return node ? static_cast<JobSlot *>(node->data) : nullptr;
}

// progress_line - add the first 199 characters of text to the job's progress.
void progress_line(ListNode *node, const char *text)
{
    if (!text)
        text = "";
    JobSlot *slot = job_slot_of(node);
    if (!slot) {
        to_console(text);
        return;
    }
    append_progress(slot, line_copy(text, PROGRESS_LINE_MAX), ALLOC_PROGRESS_LINE);
}

// progress_vprintf - format into the 1024-byte buffer and add the whole text.
static void progress_vprintf(ListNode *node, const char *format, va_list args)
{
    char text[JOB_FORMAT_BUFFER];
    bounded_vformat(text, sizeof text, nullptr, format, args);
    JobSlot *slot = job_slot_of(node);
    if (!slot) {
        to_console(text);
        return;
    }
    append_progress(slot, line_copy(text, sizeof text), ALLOC_PROGRESS_PRINTF);
}

// progress_printf - formatted progress text (up to 1023 characters).
void progress_printf(ListNode *node, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    progress_vprintf(node, format, args);
    va_end(args);
}

// progress_printf_routine - progress_printf as the DNS library calls it.
int TV_CDECL progress_printf_routine(void *node, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    progress_vprintf(static_cast<ListNode *>(node), format, args);
    va_end(args);
    return 1;
}

// progress_newest_line - copy the job's newest progress line for the status
// window; empty when the job has none. The caller holds g_console_lock.
void progress_newest_line(ListNode *node, char *out, int size)
{
    if (!out || size < 1)
        return;
    out[0] = '\0';
    JobSlot *slot = job_slot_of(node);
    if (!slot)
        return;
    ListNode *last = slot->progress.last;
    if (last && last->data)
        bounded_copy(out, size, static_cast<const char *>(last->data), -1);
}

// transcript_line - record a dialogue line behind the prefix of its kind.
void transcript_line(ListNode *node, int kind, const char *text)
{
    JobSlot *slot = job_slot_of(node);
    if (!transcript_active(slot))
        return;
    const char *prefix = (kind >= 0 && kind <= TRANSCRIPT_SENT) ? kTranscriptPrefix[kind] : "";
    char buffer[4 + TRANSCRIPT_TEXT_MAX + 1];
    bounded_format(buffer, sizeof buffer, nullptr, "%s%.250s", prefix, text ? text : "");
    char *line = line_copy(buffer, sizeof buffer);
    if (line && !add_list_item_a(&slot->transcript, line, ALLOC_TRANSCRIPT_LINE))
        std::free(line);
}

// transcript_printf - formatted dialogue line (up to 1023 characters before the cut).
void transcript_printf(ListNode *node, int kind, const char *format, ...)
{
    if (!transcript_active(job_slot_of(node)))
        return;
    char text[JOB_FORMAT_BUFFER];
    va_list args;
    va_start(args, format);
    bounded_vformat(text, sizeof text, nullptr, format, args);
    va_end(args);
    transcript_line(node, kind, text);
}

// transcript_discard - free every recorded line; recording goes on.
void transcript_discard(ListNode *node)
{
    JobSlot *slot = job_slot_of(node);
    if (!transcript_active(slot))
        return;
    for (ListNode *n = slot->transcript.first; n; n = n->next) {
        std::free(n->data);
        n->data = nullptr;
    }
    del_list(&slot->transcript);
}

// job_display_end - the job's end: its progress lines into the console
// history, then the slot off the active-jobs list.
void job_display_end(ListNode *node)
{
    if (!node)
        return;
    JobSlot *slot = job_slot_of(node);
    if (slot) {
        /* Only this thread changes the list, so it may read it unlocked; the
         * lines go to the console history before the lock is taken. */
        for (ListNode *n = slot->progress.first; n; n = n->next)
            format_message("%.80s\n", n->data ? static_cast<const char *>(n->data) : "");
    }

    /* The node leaves the list under g_console_lock; after that no reader can
     * reach the slot, and its lines are freed outside the lock. */
    {
        LockScope lock(g_console_lock, SITE_JOB_LEAVES_LIST);
        del_list_item(&g_active_jobs, node);
    }
    if (slot) {
        for (ListNode *n = slot->progress.first; n; n = n->next) {
            std::free(n->data);
            n->data = nullptr;
        }
        del_list(&slot->progress);
    }
    delete slot;
    request_redraw();
}
