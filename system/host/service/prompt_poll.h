/*
 * prompt_poll.h - a new job is offered to the delivery module at once: every
 * job queued (by submit, the listener, the module's transcripts, the host's own
 * reports) asks the running host for a forced poll of the module, and this
 * unit makes a burst of such asks cost at most one forced poll per second. The
 * module's POLL interval keeps pacing the retries.
 *
 * PromptPoll is the coalescing rule with its own thread: the running host makes
 * one, with the module's forced-poll flag as its force. Thread-safe throughout.
 */
#ifndef TV_SYSTEM_HOST_SERVICE_PROMPT_POLL_H
#define TV_SYSTEM_HOST_SERVICE_PROMPT_POLL_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tolvane::host {

class PromptPoll {
public:
    using Clock = std::chrono::steady_clock;
    /* force is called on the poll thread, at most once per interval. */
    PromptPoll(std::function<void()> force, Clock::duration interval = std::chrono::seconds(1));
    ~PromptPoll();
    PromptPoll(const PromptPoll &) = delete;
    PromptPoll &operator=(const PromptPoll &) = delete;

    /* request - a new job: a forced poll now, or when the interval since the
     * last one has passed (asks in between are served by that one). */
    void request();
    /* forced - the number of forced polls so far. */
    long forced() const;

private:
    void work();

    std::function<void()> force_;
    Clock::duration interval_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool pending_ = false;
    bool stopping_ = false;
    long forced_ = 0;
    Clock::time_point last_ = Clock::time_point::min();
    std::thread thread_;
};

} // namespace tolvane::host

#endif
