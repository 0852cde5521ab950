/*
 * session_threads.cpp - one thread per connection, shut down and joined on
 * stop (see session_threads.h).
 *
 * A socket is shut down by stop_all only while its thread still runs the body:
 * the thread marks it gone under the lock before it closes it, so stop_all
 * never touches a descriptor number that the system may have given out again.
 */
#include "system/host/listener/session_threads.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolvane::host::listener {

bool SessionThreads::start(int fd, std::function<void(int fd)> body)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopping_) {
        close(fd);
        return false;
    }
    workers_.emplace_back();
    Worker *worker = &workers_.back();
    worker->fd = fd;
    try {
        worker->thread = std::thread([this, worker, fd, body = std::move(body)] {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            body(fd);
            {
                std::lock_guard<std::mutex> g(mutex_);
                worker->fd = -1;
            }
            close(fd);
            std::lock_guard<std::mutex> g(mutex_);
            worker->done = true;
        });
    } catch (const std::exception &) { /* no thread (or no memory) for it: the caller says so */
        workers_.pop_back();
        close(fd);
        return false;
    }
    return true;
}

void SessionThreads::reap()
{
    std::list<Worker> finished;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            auto next = std::next(it);
            if (it->done)
                finished.splice(finished.end(), workers_, it);
            it = next;
        }
    }
    for (Worker &w : finished)
        w.thread.join();
}

void SessionThreads::stop_all()
{
    std::list<Worker> all;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
        for (Worker &w : workers_)
            if (w.fd >= 0)
                shutdown(w.fd, SHUT_RDWR);
        all.splice(all.end(), workers_);
    }
    for (Worker &w : all)
        w.thread.join();
}

bool AcceptorThread::start(std::function<void(int wake_fd)> loop, std::string *error)
{
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        *error = std::string("cannot make an event descriptor: ") + strerror(errno);
        return false;
    }
    try {
        thread_ = std::thread([loop = std::move(loop), fd = wake_fd_] { loop(fd); });
    } catch (const std::exception &e) {
        *error = std::string("cannot start a thread: ") + e.what();
        return false;
    }
    return true;
}

void AcceptorThread::stop()
{
    if (thread_.joinable()) {
        uint64_t one = 1;
        ssize_t n = write(wake_fd_, &one, sizeof one);
        (void)n;
        thread_.join();
    }
    if (wake_fd_ >= 0)
        close(wake_fd_);
    wake_fd_ = -1;
}

} // namespace tolvane::host::listener
