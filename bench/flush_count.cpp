/*
 * flush_count.cpp - tv_flush_count.so, a preload library of the benchmark
 * harness (bench/bench.py): it counts the calls that force data to disk
 * (fsync, fdatasync, sync_file_range, syncfs, msync with MS_SYNC) of every
 * process it is loaded into, and passes each call on. The counts live in the
 * file named by TV_FLUSH_COUNTS (five 64-bit counters, made by the harness),
 * mapped shared, so they add up over every process of a side and survive a
 * process that is killed.
 *
 *   LD_PRELOAD=.../tv_flush_count.so TV_FLUSH_COUNTS=FILE program ...
 *
 * Used only by the benchmarks: the durability of each side in flushes per
 * message.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace {

enum Counter { kFsync, kFdatasync, kSyncFileRange, kSyncfs, kMsync, kCounters };

std::atomic<uint64_t> *g_counts = nullptr;

/* map_counts - the shared counters of TV_FLUSH_COUNTS, once per process. */
__attribute__((constructor)) void map_counts()
{
    const char *path = getenv("TV_FLUSH_COUNTS");
    if (!path)
        return;
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return;
    void *p =
        mmap(nullptr, kCounters * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p != MAP_FAILED)
        g_counts = static_cast<std::atomic<uint64_t> *>(p);
}

void count(Counter c)
{
    if (g_counts)
        g_counts[c].fetch_add(1, std::memory_order_relaxed);
}

template <typename F>
F next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

int fsync(int fd)
{
    static auto real = next<int (*)(int)>("fsync");
    count(kFsync);
    return real(fd);
}

int fdatasync(int fd)
{
    static auto real = next<int (*)(int)>("fdatasync");
    count(kFdatasync);
    return real(fd);
}

int sync_file_range(int fd, off64_t offset, off64_t nbytes, unsigned int flags)
{
    static auto real = next<int (*)(int, off64_t, off64_t, unsigned int)>("sync_file_range");
    count(kSyncFileRange);
    return real(fd, offset, nbytes, flags);
}

int syncfs(int fd)
{
    static auto real = next<int (*)(int)>("syncfs");
    count(kSyncfs);
    return real(fd);
}

int msync(void *address, size_t length, int flags)
{
    static auto real = next<int (*)(void *, size_t, int)>("msync");
    if (flags & MS_SYNC)
        count(kMsync);
    return real(address, length, flags);
}

} // extern "C"
