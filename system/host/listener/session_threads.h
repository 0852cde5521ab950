/*
 * session_threads.h - the threads of a server's connections: one per
 * connection, each given the connection's socket. stop_all shuts every socket
 * down, so that a thread waiting for its client ends at once, and joins them
 * all; reap joins the threads that finished meanwhile.
 *
 * AcceptorThread is the one thread that accepts them, with its wake-up.
 *
 * Serves server.cpp (SMTP) and local_socket.cpp (local submission). A thread
 * blocks SIGPIPE, so a write to a client that is gone fails with EPIPE. The
 * socket is closed here when the body returns, never by the body.
 */
#ifndef TV_SYSTEM_HOST_LISTENER_SESSION_THREADS_H
#define TV_SYSTEM_HOST_LISTENER_SESSION_THREADS_H

#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace tolvane::host::listener {

class SessionThreads {
public:
    SessionThreads() = default;
    ~SessionThreads() { stop_all(); }
    SessionThreads(const SessionThreads &) = delete;
    SessionThreads &operator=(const SessionThreads &) = delete;

    /* start - body(fd) on a thread of its own; false (fd closed) when no thread
     * could start or the threads are stopping. */
    bool start(int fd, std::function<void(int fd)> body);
    /* reap - join the threads whose body returned. */
    void reap();
    /* stop_all - no more threads; every socket shut down, every thread joined. */
    void stop_all();

private:
    struct Worker {
        std::thread thread;
        int fd = -1; /* -1 once the body returned and the socket is being closed */
        bool done = false;
    };
    std::mutex mutex_;
    std::list<Worker> workers_;
    bool stopping_ = false;
};

/* The thread that accepts a server's connections, and its wake-up: stop makes
 * the wake descriptor readable and joins the thread. */
class AcceptorThread {
public:
    AcceptorThread() = default;
    ~AcceptorThread() { stop(); }
    AcceptorThread(const AcceptorThread &) = delete;
    AcceptorThread &operator=(const AcceptorThread &) = delete;

    /* start - loop(wake_fd) on a thread of its own; the loop must return once
     * wake_fd is readable. false with *error when it could not start. */
    bool start(std::function<void(int wake_fd)> loop, std::string *error);
    void stop();

private:
    int wake_fd_ = -1;
    std::thread thread_;
};

} // namespace tolvane::host::listener

#endif
