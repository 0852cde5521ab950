/*
 * header_correction.h - completing From and Reply-To addresses that lack a
 * domain. Owned by smtp/header_correction.cpp.
 */
#ifndef TV_SMTP_HEADER_CORRECTION_H
#define TV_SMTP_HEADER_CORRECTION_H

#include "platform/host_interface.h"

enum { HEADER_FROM = 1, HEADER_REPLY_TO = 2 };

#define HEADER_REPLACEMENT_LIMIT 8064

/* scan_sender_headers - with lacks_date, also whether the header section ends
 * without a Date field (the mail transaction then inserts one). */
int scan_sender_headers(JobHandle job, char *from_out, char *reply_to_out, int size,
                        bool *lacks_date = nullptr);
int correct_address_header(const char *header, int kind, char *out, int size);

#endif
