/*
 * delivery_job.h - the body of one delivery thread. Owned by
 * delivery/delivery_job.cpp.
 */
#ifndef TV_DELIVERY_DELIVERY_JOB_H
#define TV_DELIVERY_DELIVERY_JOB_H

#include <cstdint>

#include "platform/abi.h"

/* delivery_thread - argument: the job's node in the active-jobs list. */
void TV_CDECL delivery_thread(void *node);

/* primary_field_for_attempts - the server field (0..3) a recipient with that many
 * attempts starts with, before the empty-field rule. */
int primary_field_for_attempts(int attempts);

/* Clock of the delivery job's elapsed times: seconds since the epoch. Tests
 * replace it (0: the real clock). */
typedef int64_t (*DeliveryClock)();
void delivery_set_clock(DeliveryClock clock);

#endif
