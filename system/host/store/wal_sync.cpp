/*
 * wal_sync.cpp - the shared fsync of the queue store's write-ahead log
 * (queue/queue.db-wal), and of its directory entry when the log is new.
 * Commits do not wait for the disk one by one (synchronous=NORMAL); what must
 * survive a power loss is made durable here. Without a log file the last
 * checkpoint wrote everything into the database file.
 */
#include "system/host/store/wal_sync.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "system/host/services/host_log.h"
#include "system/host/util/files.h"

namespace tolvane::host {

/* sync_wal_once - fsync the log (and, when it is new, its directory entry). */
static int sync_wal_once(const std::string &queue_dir, ino_t *known_inode)
{
    std::string wal = queue_dir + "/queue.db-wal";
    int fd = open(wal.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 1 : 0;
    struct stat st;
    int ok = fstat(fd, &st) == 0 && fdatasync(fd) == 0;
    int saved = errno;
    close(fd);
    errno = saved;
    if (ok && st.st_ino != *known_inode) {
        ok = fsync_directory(wal);
        if (ok)
            *known_inode = st.st_ino;
    }
    return ok;
}

/* sync - take a ticket; run an fsync or wait for the one that covers it. */
int WalSync::sync(const std::string &queue_dir)
{
    std::unique_lock<std::mutex> lock(mutex_);
    uint64_t ticket = ++asked_;
    while (covered_ < ticket) {
        if (running_) {
            done_.wait(lock);
            continue;
        }
        running_ = true;
        uint64_t upto = asked_;
        ino_t inode = wal_inode_;
        lock.unlock();
        int ok = sync_wal_once(queue_dir, &inode);
        int saved = errno;
        lock.lock();
        running_ = false;
        wal_inode_ = inode;
        if (ok && upto > covered_)
            covered_ = upto;
        done_.notify_all();
        if (!ok) {
            host_log_line("store: cannot fsync the queue store's log: %s", strerror(saved));
            errno = saved;
            return 0;
        }
    }
    return 1;
}

} // namespace tolvane::host
