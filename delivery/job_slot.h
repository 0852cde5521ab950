/*
 * job_slot.h - the record of one running delivery job (JobSlot), the host's job
 * record (JobInfo, platform/host_interface.h) and the job buffers: the progress
 * and transcript lines every job keeps.
 *
 * The poller makes a heap JobSlot, appends it to the active-jobs list
 * (core/poller.h) and hands the node to the delivery thread. The operations below
 * take that node ("node or none": 0 sends progress text to the console history).
 * Owned by delivery/job_buffers.cpp.
 *
 * Every change to a progress list happens under g_console_lock. Another thread
 * (the status window, the host's console) reads a job's newest progress line
 * while it holds g_console_lock, under which the slot stays on the active-jobs
 * list and its lines stay whole: progress_newest_line, or the list directly.
 */
#ifndef TV_DELIVERY_JOB_SLOT_H
#define TV_DELIVERY_JOB_SLOT_H

#include <cstdarg>

#include "platform/baselib.h"
#include "platform/host_interface.h"

#define JOBSLOT_SERVER_SIZE 18

typedef struct TV_PACKED JobSlot {
    JobHandle job;
    char server[JOBSLOT_SERVER_SIZE]; /* at most 15 characters and a NUL */
    ItemList progress;                /* heap text lines */
    uint32_t serial;                  /* tags the job's general-log lines */
    ItemList transcript;              /* set up only when a transcript was requested */
    uint8_t reserved[42];
} JobSlot;
TV_LAYOUT32(sizeof(JobSlot) == 100);

/* The separator progress line: a single character with code 1. */
#define PROGRESS_SEPARATOR "\x01"

/* Transcript line kinds */
enum { TRANSCRIPT_NOTE = 0, TRANSCRIPT_RECEIVED = 1, TRANSCRIPT_SENT = 2 };

#define PROGRESS_LINE_MAX   199
#define TRANSCRIPT_TEXT_MAX 250
#define JOB_FORMAT_BUFFER   1024

JobSlot *job_slot_of(ListNode *node);

void progress_line(ListNode *node, const char *text);
void progress_printf(ListNode *node, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* progress_printf_routine - the same, with the C convention and result the DNS
 * library's progress routine has. */
int TV_CDECL progress_printf_routine(void *node, const char *format, ...);
void transcript_line(ListNode *node, int kind, const char *text);
void transcript_printf(ListNode *node, int kind, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void transcript_discard(ListNode *node);
void job_display_end(ListNode *node);

/* progress_newest_line - copy the job's newest progress line (empty when none) for
 * the status window; the caller holds g_console_lock. */
void progress_newest_line(ListNode *node, char *out, int size);

#endif
