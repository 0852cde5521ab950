/*
 * local_delivery.cpp - one local recipient delivered (see local_delivery.h).
 *
 * The recipient's verdict: delivered when any mailbox took the message or
 * addresses elsewhere are left to forward; for a later try when a mailbox
 * could not be written now (the mailboxes already written then get the message
 * again: twice rather than never); else failed, with the reasons (an unknown
 * user, a loop of aliases, refused command and file entries) in its notes.
 * Every refused entry and every loop is also written to the host's log.
 *
 * Serves jobs/job_local.cpp.
 */
#include "system/host/local/local_delivery.h"

#include <cctype>

#include "platform/host_interface.h"
#include "system/host/local/aliases.h"
#include "system/host/local/mailbox.h"
#include "system/host/services/host_log.h"
#include "system/host/util/text.h"

namespace tolvane::host {

LocalResult deliver_locally(const std::string &recipient, const std::string &sender,
                            const std::string &message, const HostSettings &settings,
                            const LocalNames &names)
{
    LocalResult r;
    const LocalMailSettings &local = settings.local_mail;
    if (!local.admin_address.empty() && !names.is_local(address_domain(local.admin_address))) {
        r.status = RCPT_STATUS_ACCEPTED;
        r.forward.push_back(local.admin_address);
        r.notes.push_back("local mail goes to ADMIN_ADDRESS <" + local.admin_address + ">");
        return r;
    }
    std::string rcpt = recipient;
    if (!local.admin_address.empty())
        rcpt = local.admin_address;
    std::shared_ptr<const AliasTable> table = current_aliases(local.alias_file);
    AliasTargets targets = expand_alias(rcpt, *table, names, read_include_file);

    std::vector<std::string> failures, later, done;
    for (const std::string &entry : targets.refused) {
        host_log_line("alias entry '%s' for <%s> refused: this system runs no commands and "
                      "writes no files for aliases (%s)",
                      entry.c_str(), recipient.c_str(), local.alias_file.c_str());
        failures.push_back("5.7.1 alias entry '" + entry +
                           "' refused: commands and files are not delivered to");
    }
    for (const std::string &loop : targets.loops) {
        host_log_line("aliases loop for <%s>: %s (%s)", recipient.c_str(), loop.c_str(),
                      local.alias_file.c_str());
        failures.push_back("5.4.6 alias loop: " + loop);
    }
    for (const std::string &problem : targets.problems) {
        host_log_line("aliases of <%s>: %s (%s)", recipient.c_str(), problem.c_str(),
                      local.alias_file.c_str());
        failures.push_back("5.3.5 aliases: " + problem);
    }
    for (const std::string &user : targets.users) {
        MailboxResult m = deliver_to_mailbox(local.mail_spool, user, sender, message);
        if (m.status == MailboxStatus::delivered)
            done.push_back(m.text);
        else if (m.status == MailboxStatus::temporary)
            later.push_back(m.text);
        else
            failures.push_back(m.text);
    }
    r.forward = targets.remote;
    std::string name = address_local_part(rcpt);
    for (char &c : name)
        c = (char)tolower((unsigned char)c);
    bool aliased = table->aliases.count(name) != 0 || name == "postmaster";
    std::string alias_of = aliased ? " (aliases of <" + recipient + ">)" : "";
    if (!later.empty()) {
        r.status = RCPT_STATUS_RETRY;
        r.notes = later;
    } else if (!done.empty() || !r.forward.empty()) {
        r.status = RCPT_STATUS_ACCEPTED;
        for (std::string &d : done)
            r.notes.push_back(d + alias_of);
    } else {
        r.status = RCPT_STATUS_FAILED;
        if (failures.empty())
            failures.push_back("5.1.1 <" + recipient + ">: no address to deliver to");
        r.notes = failures;
        return r;
    }
    for (const std::string &f : failures)
        r.notes.push_back(f);
    return r;
}

int received_fields(const std::vector<std::string> &header_lines, int limit)
{
    int count = 0;
    for (const std::string &line : header_lines) {
        if (istarts(line, "Received:"))
            count++;
        if (count > limit)
            break;
    }
    return count;
}

std::string too_many_hops_note(int count, int limit)
{
    return "5.4.6 too many hops: the message carries " + std::to_string(count) +
           " Received fields (HOP_LIMIT " + std::to_string(limit) + "); a mail loop?";
}

} // namespace tolvane::host
