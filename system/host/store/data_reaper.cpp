/*
 * data_reaper.cpp - the SQLite queue store's deletion of message files once
 * the removal of their jobs is durable (data_reaper.h): one fsync for every
 * file waiting, then the files, then the store's journal is told.
 */
#include "system/host/store/data_reaper.h"

#include <cerrno>
#include <unistd.h>

namespace tolvane::host {

void DataReaper::start(Sync sync, Forget forget)
{
    std::lock_guard<std::mutex> hold(mutex_);
    if (thread_.joinable())
        return;
    sync_ = std::move(sync);
    forget_ = std::move(forget);
    stopping_ = false;
    thread_ = std::thread([this]() { run(); });
}

int DataReaper::remove_now(const std::string &path)
{
    if (!sync_ || !sync_())
        return 0; /* the file stays; nothing needs it any more */
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        return 0;
    if (forget_)
        forget_({path});
    return 1;
}

int DataReaper::remove(const std::string &path)
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (thread_.joinable() && !stopping_ && waiting_.size() < WAITING_MAX) {
            waiting_.push_back(path);
            handed_++;
            wake_.notify_one();
            return 1;
        }
    }
    return remove_now(path);
}

void DataReaper::flush()
{
    std::unique_lock<std::mutex> hold(mutex_);
    uint64_t upto = handed_;
    done_.wait(hold, [&]() { return finished_ >= upto || !thread_.joinable(); });
}

void DataReaper::stop()
{
    std::thread ending;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!thread_.joinable())
            return;
        stopping_ = true;
        wake_.notify_one();
        ending.swap(thread_);
    }
    ending.join();
}

void DataReaper::run()
{
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
        wake_.wait(hold, [&]() { return stopping_ || !waiting_.empty(); });
        if (waiting_.empty())
            break; /* stopping, and nothing left */
        std::vector<std::string> batch;
        batch.swap(waiting_);
        hold.unlock();
        /* one fsync covers the removal of every job whose file is here */
        if (sync_ && sync_()) {
            std::vector<std::string> gone;
            for (const std::string &path : batch)
                if (unlink(path.c_str()) == 0 || errno == ENOENT)
                    gone.push_back(path);
            if (forget_ && !gone.empty())
                forget_(gone);
        }
        hold.lock();
        finished_ += batch.size();
        done_.notify_all();
    }
    finished_ = handed_;
    done_.notify_all();
}

} // namespace tolvane::host
