/*
 * log_follower.h - the lines that another writer appends to a log file, read
 * as they come: the delivery module's general log copied into the journal
 * while the host runs under systemd.
 *
 * LogFollower asks for the file's current name on every round (names with
 * date fields move on at midnight), starts at the end of the file it finds
 * first (what was there before is not repeated), reads a file that was moved
 * away (logrotate) to its end and its successor from its first byte, a file cut
 * short (copytruncate) from its first byte again, and hands over whole lines, each without its line end; a
 * line longer than kLineMax comes in pieces of kLineMax bytes. Its thread
 * ends with the object.
 */
#ifndef TV_SYSTEM_HOST_SERVICE_LOG_FOLLOWER_H
#define TV_SYSTEM_HOST_SERVICE_LOG_FOLLOWER_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tolvane::host {

class LogFollower {
public:
    using NameFn = std::function<std::string()>;
    using LineFn = std::function<void(const std::string &line)>;
    static constexpr size_t kLineMax = 4096;

    /* name gives the file's current name ("" for none); line is called on the
     * follower's thread, every round_interval at most. */
    LogFollower(NameFn name, LineFn line,
                std::chrono::milliseconds round_interval = std::chrono::milliseconds(250));
    ~LogFollower();
    LogFollower(const LogFollower &) = delete;
    LogFollower &operator=(const LogFollower &) = delete;

    /* round - one look at the file now (the thread does this on its own). */
    void round();

private:
    void work();
    void read_from(off_t size);

    NameFn name_;
    LineFn line_;
    std::chrono::milliseconds interval_;
    std::mutex round_mutex_; /* one round at a time */
    int fd_ = -1;            /* the file being followed */
    dev_t device_ = 0;
    ino_t inode_ = 0;
    off_t offset_ = 0;
    bool first_ = true;   /* the first file found: start at its end */
    std::string partial_; /* the start of a line not ended yet */
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace tolvane::host

#endif
