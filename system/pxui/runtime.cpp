/*
 * runtime.cpp - threads, time and shared libraries of the runtime layer:
 * wr_begin_thread, wr_sleep, wr_tick_count, wr_thread_id, wr_load_library,
 * wr_get_proc_address.
 *
 * Serves the module (its poller and delivery threads, the DNS library it loads)
 * and the host. Every thread gets a stack of at least WR_MIN_THREAD_STACK,
 * whatever it asks for: small stacks that grow on demand elsewhere are fixed
 * here. A library asked for by a name ending in ".dll" is loaded from the same
 * path ending in ".so".
 *
 * Threads are pooled: a procedure started with wr_begin_thread runs on a
 * thread of its own, as asked, but that thread may have run an earlier
 * procedure and, once this one returns, waits a while for the next instead of
 * ending. A delivery system starts a thread per job; creating and ending one
 * each time cost more than the rest of a short job's start. A thread idle for
 * POOL_IDLE_SECONDS ends, and at most POOL_IDLE_MAX wait at once, so a burst
 * leaves nothing behind for long.
 *
 * Return contract: wr_begin_thread non-zero when the procedure got a thread;
 * the library calls a handle or address, 0 on failure. Talks to no other file.
 */
#include "platform/winrt.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <string>
#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int POOL_IDLE_SECONDS = 15;
constexpr size_t POOL_IDLE_MAX = 256;

/* Worker - one pooled thread and the procedure it is to run next. */
struct Worker {
    std::condition_variable wake;
    ThreadProc proc = nullptr; /* under the pool's lock while idle */
    void *argument = nullptr;
    size_t stack = 0;
    pthread_t thread{};
};

/* ThreadPool - the idle workers, the most recently idle last. Made on first
 * use and never destroyed: its workers wait on it while the process exits. */
class ThreadPool {
public:
    static ThreadPool &instance()
    {
        static ThreadPool *pool = new ThreadPool;
        return *pool;
    }

    /* start - run proc(argument) on an idle worker with a large enough stack,
     * or on a new one; the thread's handle, or 0 when no thread could be had. */
    uintptr_t start(ThreadProc proc, void *argument, size_t stack)
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            for (size_t i = idle_.size(); i-- > 0;) {
                Worker *worker = idle_[i];
                if (worker->stack < stack)
                    continue;
                idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
                worker->proc = proc;
                worker->argument = argument;
                worker->wake.notify_one();
                return handle_of(worker->thread);
            }
        }
        return start_new(proc, argument, stack);
    }

private:
    static uintptr_t handle_of(pthread_t thread)
    {
        uintptr_t handle = static_cast<uintptr_t>(thread);
        return handle ? handle : 1;
    }

    uintptr_t start_new(ThreadProc proc, void *argument, size_t stack)
    {
        Worker *worker = new (std::nothrow) Worker;
        if (!worker)
            return 0;
        worker->proc = proc;
        worker->argument = argument;
        worker->stack = stack;
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0) {
            delete worker;
            return 0;
        }
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread{};
        int rc = pthread_attr_setstacksize(&attr, stack);
        if (rc == 0)
            rc = pthread_create(&thread, &attr, &ThreadPool::worker_main, worker);
        pthread_attr_destroy(&attr);
        if (rc != 0) {
            delete worker;
            return 0;
        }
        return handle_of(thread);
    }

    /* worker_main - run procedures until idle too long (or too many are idle). */
    static void *worker_main(void *raw)
    {
        Worker *worker = static_cast<Worker *>(raw);
        ThreadPool &pool = instance();
        std::unique_lock<std::mutex> hold(pool.lock_);
        worker->thread = pthread_self();
        for (;;) {
            ThreadProc proc = worker->proc;
            void *argument = worker->argument;
            worker->proc = nullptr;
            hold.unlock();
            proc(argument);
            hold.lock();
            if (pool.idle_.size() >= POOL_IDLE_MAX)
                break;
            pool.idle_.push_back(worker);
            bool called = worker->wake.wait_for(hold, std::chrono::seconds(POOL_IDLE_SECONDS),
                                                [worker]() { return worker->proc != nullptr; });
            if (!called) {
                pool.forget_idle(worker);
                break;
            }
        }
        hold.unlock();
        delete worker;
        return nullptr;
    }

    /* forget_idle - take a worker that gives up off the idle list (lock held). */
    void forget_idle(Worker *worker)
    {
        for (size_t i = 0; i < idle_.size(); i++) {
            if (idle_[i] == worker) {
                idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
                return;
            }
        }
    }

    std::mutex lock_;
    std::vector<Worker *> idle_; /* under lock_ */
};

} // namespace

extern "C" {

// wr_begin_thread - run proc on a thread of its own with at least 512 KiB of stack.
uintptr_t TV_CDECL wr_begin_thread(ThreadProc proc, uint32_t stack_size, void *argument)
{
    if (!proc)
        return 0;
    size_t stack = stack_size < WR_MIN_THREAD_STACK ? WR_MIN_THREAD_STACK : stack_size;
    long page = sysconf(_SC_PAGESIZE);
    if (page > 0)
        stack = (stack + static_cast<size_t>(page) - 1) / static_cast<size_t>(page) *
                static_cast<size_t>(page);
    return ThreadPool::instance().start(proc, argument, stack);
}

// wr_sleep - sleep for the given milliseconds (signals do not cut it short).
void TV_CDECL wr_sleep(uint32_t milliseconds)
{
    struct timespec left;
    left.tv_sec = milliseconds / 1000u;
    left.tv_nsec = static_cast<long>(milliseconds % 1000u) * 1000000L;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// wr_tick_count - milliseconds of a monotonic clock (wraps after 49.7 days).
uint32_t TV_CDECL wr_tick_count(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u +
                                 static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

// wr_thread_id - the kernel's id of the calling thread.
uint32_t TV_CDECL wr_thread_id(void)
{
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

// wr_load_library - dlopen path; "x.dll" is loaded as "x.so".
void *TV_CDECL wr_load_library(const char *path)
{
    if (!path || !*path)
        return nullptr;
    std::string name = path;
    if (name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".dll") == 0)
        name.replace(name.size() - 4, 4, ".so");
    return dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
}

// wr_get_proc_address - the address of an exported name, or 0.
void *TV_CDECL wr_get_proc_address(void *library, const char *name)
{
    if (!library || !name)
        return nullptr;
    return dlsym(library, name);
}

} // extern "C"
