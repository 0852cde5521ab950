/*
 * log_follower.cpp - following a log file that another writer appends to (see
 * log_follower.h). Each round: the new bytes of the file in hand (kept open, so
 * that its last lines are read even after it was moved away; a size below the
 * offset means it was cut and is read from byte 0), then the current name: a
 * file of another identity (device and inode) is opened and read from byte 0
 * (from its end when it is the very first). The bytes are cut into lines.
 *
 * Serves run/ (the journal copy of the module's general log). Talks only to
 * the file system.
 */
#include "system/host/service/log_follower.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvane::host {

LogFollower::LogFollower(NameFn name, LineFn line, std::chrono::milliseconds round_interval)
    : name_(std::move(name)), line_(std::move(line)), interval_(round_interval)
{
    round(); /* the starting point: the end of what is there now */
    thread_ = std::thread([this] { work(); });
}

LogFollower::~LogFollower()
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    if (fd_ >= 0)
        close(fd_);
}

void LogFollower::work()
{
    std::unique_lock<std::mutex> hold(mutex_);
    while (!wake_.wait_for(hold, interval_, [this] { return stopping_; })) {
        hold.unlock();
        round();
        hold.lock();
    }
}

void LogFollower::round()
{
    std::lock_guard<std::mutex> hold(round_mutex_);
    /* what the file in hand got since the last round, even when it has been
     * moved away meanwhile */
    struct stat st;
    if (fd_ >= 0 && fstat(fd_, &st) == 0) {
        if (st.st_size < offset_) {
            offset_ = 0; /* cut short: what is there now is new */
            partial_.clear();
        }
        read_from(st.st_size);
    }
    std::string path = name_();
    bool found = !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (found && (fd_ < 0 || st.st_dev != device_ || st.st_ino != inode_)) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && fstat(fd, &st) == 0) {
            if (fd_ >= 0)
                close(fd_);
            if (!partial_.empty())
                line_(partial_); /* the old file's last line, without its end */
            partial_.clear();
            fd_ = fd;
            device_ = st.st_dev;
            inode_ = st.st_ino;
            offset_ = first_ ? st.st_size : 0;
            read_from(st.st_size);
        } else if (fd >= 0) {
            close(fd);
        }
    }
    first_ = false;
}

/* read_from - the bytes of the file in hand from the offset up to size,
 * handed over as lines. */
void LogFollower::read_from(off_t size)
{
    char buffer[8192];
    while (offset_ < size) {
        size_t want =
            (size_t)(size - offset_) < sizeof buffer ? (size_t)(size - offset_) : sizeof buffer;
        ssize_t n = pread(fd_, buffer, want, offset_);
        if (n <= 0)
            return;
        offset_ += n;
        for (ssize_t i = 0; i < n; i++) {
            if (buffer[i] == '\n') {
                if (!partial_.empty() && partial_.back() == '\r')
                    partial_.pop_back();
                line_(partial_);
                partial_.clear();
            } else {
                partial_ += buffer[i];
                if (partial_.size() == kLineMax) {
                    line_(partial_);
                    partial_.clear();
                }
            }
        }
    }
}

} // namespace tolvane::host
