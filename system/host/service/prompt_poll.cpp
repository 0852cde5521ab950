/*
 * prompt_poll.cpp - forced polls for new jobs, at most one per interval (see
 * prompt_poll.h). The thread sleeps until an ask arrives; it forces a poll at
 * once when the interval since the last one has passed, else at the end of the
 * interval, and every ask that came meanwhile rides on that one.
 *
 * Serves the running host: whatever queues a job asks it for a poll.
 */
#include "system/host/service/prompt_poll.h"

namespace tolvane::host {

PromptPoll::PromptPoll(std::function<void()> force, Clock::duration interval)
    : force_(std::move(force)), interval_(interval), thread_([this] { work(); })
{
}

PromptPoll::~PromptPoll()
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void PromptPoll::request()
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        pending_ = true;
    }
    wake_.notify_all();
}

long PromptPoll::forced() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return forced_;
}

/* work - wait for an ask, then for the interval, then force. */
void PromptPoll::work()
{
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
        wake_.wait(hold, [this] { return pending_ || stopping_; });
        if (stopping_)
            return;
        if (last_ != Clock::time_point::min()) {
            Clock::time_point due = last_ + interval_;
            wake_.wait_until(hold, due, [this] { return stopping_; });
            if (stopping_)
                return;
        }
        pending_ = false;
        last_ = Clock::now();
        forced_++;
        hold.unlock();
        force_();
        hold.lock();
    }
}

} // namespace tolvane::host
