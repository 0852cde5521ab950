/*
 * locks.cpp - critical sections of the base library (csx_*).
 *
 * Serves the module's three locks and anyone who needs a recursive lock that
 * reports long waits. A thread that already holds a lock enters it again at
 * once (the lock counts its entries). A thread that waits longer than the lock's
 * time-out appends one report line to the lock's log in the base directory
 * (pth_make_path("base:", log name)): the waiting lock-site number and thread,
 * the holder's lock-site number and thread, the wait so far and the time. It
 * then goes on waiting and reports again after each further time-out: mutual
 * exclusion is never broken. A time-out of 0 or below means no reports.
 *
 * The lock is a plain mutex underneath (a futex: an entry and a leave nobody
 * waits for cost one atomic instruction each, and a leave wakes a waiter
 * without a condition variable's hand-off); the holder's thread and site are
 * atomics beside it, read by the holder itself for a repeated entry and by a
 * waiter for its report.
 *
 * Return contract: 1 for success, 0 for failure (a lock not set up, a leave by
 * a thread that does not hold the lock, a delete while the lock is held).
 * Talks to paths.cpp (pth_make_path) and format.cpp (bounded_format).
 */
#include "platform/baselib.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct LockImpl {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    std::atomic<long> owner{0}; /* thread id of the holder, 0 when free */
    int32_t depth = 0;          /* entries of the holder; only the holder touches it */
    std::atomic<int32_t> holder_site{0};
    int32_t timeout_ms = 0;
    char log_name[TV_PATH_MAX] = {0};
};

// current_thread - the kernel's id of the calling thread.
long current_thread()
{
    static thread_local long id = static_cast<long>(syscall(SYS_gettid));
    return id;
}

// write_report - append one long-wait report to the lock's log.
void write_report(const char *log_name, int32_t site, long waiter, int32_t holder_site, long holder,
                  long long waited_ms)
{
    if (!log_name[0])
        return;
    char path[TV_PATH_MAX];
    if (!pth_make_path(path, "base:", log_name))
        return;
    char stamp[32] = "";
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local))
        strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    char line[256];
    int32_t n = bounded_format(line, sizeof line, nullptr,
                               "%s lock wait: site %d (thread %ld) has waited %lld ms;"
                               " held by site %d (thread %ld)\n",
                               stamp, site, waiter, waited_ms, holder_site, holder);
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t written = write(fd, line, static_cast<size_t>(n));
    (void)written;
    close(fd);
}

} // namespace

extern "C" {

// csx_InitializeCriticalSection - set up lock with its time-out and log name.
int TV_CDECL csx_InitializeCriticalSection(CsxLock *lock, int32_t timeout_ms, const char *log_name,
                                           int32_t flags)
{
    if (!lock)
        return 0;
    LockImpl *impl = new (std::nothrow) LockImpl;
    if (!impl) {
        lock->impl = nullptr;
        return 0;
    }
    impl->timeout_ms = timeout_ms;
    bounded_copy(impl->log_name, sizeof impl->log_name, log_name, -1);
    lock->impl = impl;
    return 1;
}

// csx_EnterCriticalSection - take the lock (again, when this thread holds it).
int TV_CDECL csx_EnterCriticalSection(CsxLock *lock, int32_t site)
{
    if (!lock || !lock->impl)
        return 0;
    LockImpl *impl = static_cast<LockImpl *>(lock->impl);
    long self = current_thread();
    if (impl->owner.load(std::memory_order_relaxed) == self) {
        impl->depth++;
        return 1;
    }
    if (impl->timeout_ms <= 0) {
        pthread_mutex_lock(&impl->mutex);
    } else if (pthread_mutex_trylock(&impl->mutex) != 0) {
        /* the wait is cut into time-outs of the wall clock, the one clock a
         * timed mutex wait takes everywhere; a clock step only moves a report */
        using clock = std::chrono::steady_clock;
        const auto start = clock::now();
        for (;;) {
            struct timespec until {};
            clock_gettime(CLOCK_REALTIME, &until);
            until.tv_sec += impl->timeout_ms / 1000;
            until.tv_nsec += static_cast<long>(impl->timeout_ms % 1000) * 1000000L;
            if (until.tv_nsec >= 1000000000L) {
                until.tv_sec++;
                until.tv_nsec -= 1000000000L;
            }
            if (pthread_mutex_timedlock(&impl->mutex, &until) == 0)
                break;
            long long waited =
                std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count();
            write_report(impl->log_name, site, self, impl->holder_site.load(), impl->owner.load(),
                         waited);
        }
    }
    impl->owner.store(self, std::memory_order_relaxed);
    impl->depth = 1;
    impl->holder_site.store(site, std::memory_order_relaxed);
    return 1;
}

// csx_LeaveCriticalSection - give up one entry; the last one frees the lock.
int TV_CDECL csx_LeaveCriticalSection(CsxLock *lock)
{
    if (!lock || !lock->impl)
        return 0;
    LockImpl *impl = static_cast<LockImpl *>(lock->impl);
    if (impl->owner.load(std::memory_order_relaxed) != current_thread())
        return 0;
    if (--impl->depth > 0)
        return 1;
    impl->owner.store(0, std::memory_order_relaxed);
    impl->holder_site.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&impl->mutex);
    return 1;
}

// csx_DeleteCriticalSection - free a lock that nobody holds.
int TV_CDECL csx_DeleteCriticalSection(CsxLock *lock)
{
    if (!lock || !lock->impl)
        return 0;
    LockImpl *impl = static_cast<LockImpl *>(lock->impl);
    if (impl->owner.load() != 0 || pthread_mutex_trylock(&impl->mutex) != 0)
        return 0;
    pthread_mutex_unlock(&impl->mutex);
    pthread_mutex_destroy(&impl->mutex);
    delete impl;
    lock->impl = nullptr;
    return 1;
}

} // extern "C"
