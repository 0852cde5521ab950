/*
 * transcript.h - transcript requests: the X-TRANSCRIPT-TO header, the temporary
 * file of dialogue sections and the transcript message queued at the end of the
 * job. Owned by delivery/transcript.cpp.
 */
#ifndef TV_DELIVERY_TRANSCRIPT_H
#define TV_DELIVERY_TRANSCRIPT_H

#include <cstdio>

#include "platform/abi.h"
#include "platform/baselib.h"
#include "platform/host_interface.h"

typedef struct TranscriptRequest {
    char address[256];
    char subject[128];
    char date[128];
    char file_name[TV_PATH_MAX];
    FILE *file;
    int first_section;
    int total_accepted;
} TranscriptRequest;

/* transcript_request_init - an empty request (no address, first section set). */
void transcript_request_init(TranscriptRequest *request);
void transcript_begin(TranscriptRequest *request, ListNode *node, JobHandle job);
void transcript_save_section(TranscriptRequest *request, ListNode *node, int accepted);
void transcript_finish(TranscriptRequest *request, ListNode *node, JobHandle job,
                       const DateTimeRecord *start, const DateTimeRecord *last);
void transcript_abandon(TranscriptRequest *request, ListNode *node);

#endif
