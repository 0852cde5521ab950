/*
 * queue_message.h - putting a new message into the queue: its data and
 * envelope go to the queue store, durable before the id is given.
 */
#ifndef TV_SYSTEM_HOST_QUEUE_QUEUE_MESSAGE_H
#define TV_SYSTEM_HOST_QUEUE_QUEUE_MESSAGE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tolvane::host {

/* The largest message the host takes (submit, the module's drafts). */
inline constexpr size_t MESSAGE_MAX = 64u * 1024 * 1024;

/* queue_message - data and envelope into the queue; the new id or 0 with
 * *error. A report names the recipients of the reported job it covers
 * (reported or warned), marked in the same commit. origin says where the
 * message came from for the mail log ("client=helo[address]", "uid=N"); a
 * report's is "origin=report". A copy that aliases forward names, beside each
 * recipient, the address the alias expanded (orig_recipients). */
int64_t queue_message(const std::string &sender, const std::vector<std::string> &recipients,
                      const std::string &data, int kind, std::string *error,
                      const std::vector<int64_t> *reported = nullptr,
                      const std::vector<int64_t> *warned = nullptr, const std::string &origin = "",
                      const std::vector<std::string> *orig_recipients = nullptr);
/* set_new_job_signal - what queue_message calls after each new job (the running
 * host's prompt poll); null: nothing. Set before other threads queue. */
void set_new_job_signal(void (*signal)());
/* signal_new_job - the signal, when one is set: 1 called, 0 none set. */
int signal_new_job();

} // namespace tolvane::host

#endif
