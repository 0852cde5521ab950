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
 * Return contract: wr_begin_thread non-zero when the thread started; the
 * library calls a handle or address, 0 on failure. Talks to no other file.
 */
#include "platform/winrt.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <new>
#include <pthread.h>
#include <string>
#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct ThreadStart {
    ThreadProc proc;
    void *argument;
};

// thread_main - run the caller's procedure on the new thread.
void *thread_main(void *raw)
{
    ThreadStart start = *static_cast<ThreadStart *>(raw);
    delete static_cast<ThreadStart *>(raw);
    start.proc(start.argument);
    return nullptr;
}

} // namespace

extern "C" {

// wr_begin_thread - start a detached thread with at least 512 KiB of stack.
uintptr_t TV_CDECL wr_begin_thread(ThreadProc proc, uint32_t stack_size, void *argument)
{
    if (!proc)
        return 0;
    size_t stack = stack_size < WR_MIN_THREAD_STACK ? WR_MIN_THREAD_STACK : stack_size;
    long page = sysconf(_SC_PAGESIZE);
    if (page > 0)
        stack = (stack + static_cast<size_t>(page) - 1) / static_cast<size_t>(page) *
                static_cast<size_t>(page);

    ThreadStart *start = new (std::nothrow) ThreadStart{proc, argument};
    if (!start)
        return 0;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        delete start;
        return 0;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_attr_setstacksize(&attr, stack);
    if (rc == 0)
        rc = pthread_create(&thread, &attr, thread_main, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        return 0;
    }
    uintptr_t handle = static_cast<uintptr_t>(thread);
    return handle ? handle : 1;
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
