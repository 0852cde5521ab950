/*
 * mailbox.h - a message appended to a user's mailbox in the mail spool
 * (MAIL_SPOOL/USER, mbox format: a "From " line, the message with LF line
 * ends and its own "From " lines quoted as ">From ", an empty line), the way
 * the mail readers of this machine expect it: the spool's dot-lock
 * (USER.lock) and an fcntl lock held while writing, the file opened without
 * following a link and checked to be a plain file of that user (a new one
 * made USER:mail 0660), written whole and flushed to disk or cut back to
 * where it was.
 *
 * Serves the local delivery. Return contract: a MailboxResult (delivered, or
 * why not and whether a later try may do better); nothing throws but bad_alloc.
 */
#ifndef TV_SYSTEM_HOST_LOCAL_MAILBOX_H
#define TV_SYSTEM_HOST_LOCAL_MAILBOX_H

#include <chrono>
#include <string>

namespace tolvane::host {

enum class MailboxStatus { delivered, temporary, permanent };

struct MailboxResult {
    MailboxStatus status = MailboxStatus::temporary;
    std::string text; /* "5.1.1 user unknown", "4.2.0 mailbox ... is locked", ... */
};

/* How long a lock is waited for (the delivery waits on the thread that opens
 * jobs, so not long: a busy mailbox is tried again later); a dot-lock older
 * than MAILBOX_STALE_LOCK is stale. */
inline constexpr std::chrono::seconds MAILBOX_LOCK_WAIT{3};
inline constexpr std::chrono::seconds MAILBOX_STALE_LOCK{300};

/* deliver_to_mailbox - the message (as queued) for user, from sender ("" the
 * null sender) into spool/user. */
MailboxResult deliver_to_mailbox(const std::string &spool, const std::string &user,
                                 const std::string &sender, const std::string &message);
/* mbox_text - the bytes appended for a message: "From " line, Return-Path,
 * the message with LF line ends and quoted "From " lines, an empty line. */
std::string mbox_text(const std::string &sender, const std::string &message, long long when);

} // namespace tolvane::host

#endif
