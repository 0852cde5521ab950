/*
 * delivery_job.h - the body of one delivery thread. Owned by
 * delivery/delivery_job.cpp.
 */
#ifndef TV_DELIVERY_DELIVERY_JOB_H
#define TV_DELIVERY_DELIVERY_JOB_H

#include "platform/abi.h"

/* delivery_thread - argument: the job's node in the active-jobs list. */
void TV_CDECL delivery_thread(void *node);

/* primary_field_for_attempts - the server field (0..3) a recipient with that many
 * attempts starts with, before the empty-field rule. */
int primary_field_for_attempts(int attempts);

#endif
