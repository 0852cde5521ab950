/*
 * data_reaper.h - the message files of jobs that left the SQLite queue store,
 * deleted once their removal is durable, by a thread of the store's own.
 *
 * A removed job's row must never come back without its data after a power
 * loss, so its file may go only after an fsync of the write-ahead log. The
 * delivery thread that closed the job used to wait for that fsync itself; now
 * it hands the file over and goes on, and the reaper makes every file waiting
 * durable-gone with one fsync, then tells the store which are gone. A crash of
 * the process leaves at most the files still waiting, which the store's
 * removal journal still names (its next sweep removes them); a power loss may
 * bring back a job whose delivery already happened, with its data, as before.
 *
 * Used by sqlite_store.cpp. Return contract as the queue store's.
 */
#ifndef TV_SYSTEM_HOST_STORE_DATA_REAPER_H
#define TV_SYSTEM_HOST_STORE_DATA_REAPER_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::host {

class DataReaper {
public:
    /* Sync - makes every commit made before the call durable: 1, or 0. */
    using Sync = std::function<int()>;
    /* Forget - told the paths of files that are gone. */
    using Forget = std::function<void(const std::vector<std::string> &)>;

    DataReaper() = default;
    ~DataReaper() { stop(); }
    DataReaper(const DataReaper &) = delete;
    DataReaper &operator=(const DataReaper &) = delete;

    /* start - the thread, with the store's durable sync and what to tell of
     * files gone (once; again after stop). */
    void start(Sync sync, Forget forget = nullptr);
    /* remove - the file goes once the commits made before the call are durable;
     * without the thread, or with WAITING_MAX files waiting, the caller does it
     * at once. 1 when it is gone or on its way. */
    int remove(const std::string &path);
    /* flush - every file handed over before the call is gone when this returns
     * (or kept, when the sync failed). */
    void flush();
    /* stop - flush, then end the thread. */
    void stop();

private:
    static constexpr size_t WAITING_MAX = 10000;

    /* remove_now - sync, then delete path: what the caller does without us. */
    int remove_now(const std::string &path);
    void run();

    Sync sync_;
    Forget forget_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::vector<std::string> waiting_;   /* under mutex_ */
    uint64_t handed_ = 0, finished_ = 0; /* files handed over and dealt with */
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace tolvane::host

#endif
