/*
 * recipient_group.h - the recipients one connection carries (a group of the
 * delivery pass) and what this run gave each of them. Owned by
 * smtp/recipient_group.cpp.
 *
 * The delivery job makes the group before it connects; the mail transaction
 * sends RCPT only for its members and notes each member's outcome; a failure
 * that concerns the whole transaction (a 5 reply, a failure for now) then
 * concerns exactly the members, never a recipient of another group or one that
 * is final already.
 */
#ifndef TV_SMTP_RECIPIENT_GROUP_H
#define TV_SMTP_RECIPIENT_GROUP_H

#include <cstdint>
#include <string>
#include <vector>

#include "platform/host_interface.h"

/* One recipient of a group. */
struct GroupMember {
    std::string key; /* recipient_key: tells it from the job's other recipients */
    int32_t status;  /* the status this transaction gave it at RCPT; 0 none */
    bool resend;     /* refused for too many recipients: goes again in a new transaction */
};

struct RecipientGroup {
    std::vector<GroupMember> members;
};

/* recipient_key - what tells one recipient of the job from another: its text
 * and its four server fields. */
std::string recipient_key(const JobInfo *info);
/* group_member - the member the record names, or 0 (also without a group). */
const GroupMember *group_member(const RecipientGroup *group, const JobInfo *info);
GroupMember *group_member(RecipientGroup *group, const JobInfo *info);
/* group_add - the recipient in the record joins the group. */
void group_add(RecipientGroup *group, const JobInfo *info);

#endif
