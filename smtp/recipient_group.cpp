/*
 * recipient_group.cpp - the recipients one connection carries: their keys and
 * what this run gave each of them.
 *
 * Serves the delivery job (which makes the group and retries it), the mail
 * transaction (RCPT for members only, their outcomes) and the failure reports
 * (a permanent failure of the transaction fails exactly the members).
 * Return contract: group_member the member or 0. Talks to the base library
 * (bounded copies) only.
 */
#include "smtp/recipient_group.h"

#include "platform/baselib.h"

namespace {

constexpr int kServerChars = 15; /* a server field as the host stores it */

} // namespace

// recipient_key - the recipient's text and its four server fields.
std::string recipient_key(const JobInfo *info)
{
    std::string key = info->recipient ? info->recipient : "";
    for (int i = 0; i < 4; i++) {
        char field[JOBINFO_SERVER_SIZE];
        bounded_copy(field, sizeof field, info->server[i], kServerChars);
        key += '\n';
        key += field;
    }
    return key;
}

// group_member - the member whose key is the record's.
const GroupMember *group_member(const RecipientGroup *group, const JobInfo *info)
{
    if (!group)
        return nullptr;
    std::string key = recipient_key(info);
    for (const GroupMember &member : group->members)
        if (member.key == key)
            return &member;
    return nullptr;
}

GroupMember *group_member(RecipientGroup *group, const JobInfo *info)
{
    return const_cast<GroupMember *>(
        group_member(static_cast<const RecipientGroup *>(group), info));
}

// group_add - the record's recipient joins the group, with no outcome yet.
void group_add(RecipientGroup *group, const JobInfo *info)
{
    group->members.push_back(GroupMember{recipient_key(info), 0, false});
}
