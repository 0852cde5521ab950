/*
 * wal_sync.h - the SQLite queue store's shared fsync of its write-ahead log:
 * every thread that asks while an fsync runs shares the next one, so that a
 * burst of commits waits for the disk once.
 */
#ifndef TV_SYSTEM_HOST_STORE_WAL_SYNC_H
#define TV_SYSTEM_HOST_STORE_WAL_SYNC_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>

namespace tolvane::host {

class WalSync {
public:
    /* sync - every commit finished before the call, in the database of
     * queue_dir, is durable: 1, or 0 when the fsync failed (errno set). */
    int sync(const std::string &queue_dir);

private:
    std::mutex mutex_;
    std::condition_variable done_;
    uint64_t asked_ = 0, covered_ = 0; /* tickets */
    bool running_ = false;
    ino_t wal_inode_ = 0; /* the log whose directory entry was made durable */
};

} // namespace tolvane::host

#endif
