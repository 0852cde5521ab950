/*
 * transaction.h - one mail transaction over an open session: MAIL, RCPT for the
 * group's recipients, DATA, the message and the end marker. Owned by
 * smtp/transaction.cpp.
 *
 * Result: 1 accepted (or no recipient accepted at RCPT), 0 failed for now, -1
 * refused for good.
 */
#ifndef TV_SMTP_TRANSACTION_H
#define TV_SMTP_TRANSACTION_H

#include <cstdint>

#include "platform/baselib.h"
#include "platform/tcpip.h"
#include "smtp/recipient_group.h"

/* The results of run_transaction. */
enum { TRANSACTION_REFUSED = -1, TRANSACTION_RETRY = 0, TRANSACTION_DONE = 1 };

/* run_transaction - group: the recipients the transaction carries (the
 * delivery job's group; the transaction notes each member's outcome in it);
 * without one, every pending recipient that lists the server, from the one in
 * the record on. size_limit: the largest message the server announced it
 * takes (0: no limit); a larger one is not offered. */
int run_transaction(TcpSession *session, ListNode *node, const char *server, uint32_t mask,
                    int *accepted, RecipientGroup *group = nullptr, uint32_t size_limit = 0);

#endif
