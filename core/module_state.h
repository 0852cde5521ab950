/*
 * module_state.h - module-wide state that has no other home: the instance handle,
 * the online, paused and forced-poll flags, the job serial counter, the statistics
 * handle, the status window and the three module locks. Owned by
 * core/module_entry.cpp; the flags are single bytes written by host threads and
 * read by the poller once a second.
 */
#ifndef TV_CORE_MODULE_STATE_H
#define TV_CORE_MODULE_STATE_H

#include <atomic>
#include <cstdint>

#include "platform/baselib.h"
#include "platform/host_interface.h"
#include "platform/winrt.h"

extern Instance g_instance;
extern std::atomic<uint8_t> g_online;      /* 1 */
extern std::atomic<uint8_t> g_paused;      /* 0 */
extern std::atomic<uint8_t> g_force_poll;  /* 0 */
extern std::atomic<uint32_t> g_job_serial; /* seeded with the time by _tpmi_init */
extern std::atomic<intptr_t> g_stats_handle;
extern std::atomic<Window *> g_status_window;

/* The three module locks (created at attach). */
extern CsxLock g_job_count_lock;     /* "deadlock.te1.log": the running-thread count */
extern CsxLock g_console_lock;       /* "deadlock.te2.log": console history, active jobs */
extern CsxLock g_failed_server_lock; /* "deadlock.te3.log": failed-server memory */

#define MODULE_LOCK_TIMEOUT_MS 300000

/* LockScope - holds one of the module's locks, taken for the place site, for
 * the life of a block. */
class LockScope {
public:
    LockScope(CsxLock &lock, int32_t site) : lock_(lock) { csx_EnterCriticalSection(&lock_, site); }
    ~LockScope() { csx_LeaveCriticalSection(&lock_); }
    LockScope(const LockScope &) = delete;
    LockScope &operator=(const LockScope &) = delete;

private:
    CsxLock &lock_;
};

/* Lock-site numbers passed to csx_EnterCriticalSection. */
enum {
    SITE_CONSOLE_HISTORY = 3584,
    SITE_JOB_LEAVES_LIST = 3585,
    SITE_FAILED_CHECK = 3586,
    SITE_FAILED_MARK = 3587,
    SITE_FAILED_EXPIRE = 3588,
    SITE_EXIT_NO_SLOT = 3589,
    SITE_EXIT_RESOLUTION_PASS = 3590,
    SITE_EXIT_DELIVERY_PASS = 3591,
    SITE_EXIT_NORMAL = 3592,
    SITE_POLLER_FIRST_PASS = 3593,
    SITE_POLLER_SECOND_PASS = 3594,
    SITE_POLLER_APPEND = 3595,    /* a JobSlot joins the active-jobs list */
    SITE_SLOT_SERVER_TEXT = 3596, /* the delivery job writes its slot's server text */
    SITE_PROGRESS_APPEND = 3597   /* a line joins a job's progress list */
};

/* Allocation numbers passed to list insertions. */
enum {
    ALLOC_HISTORY_SEPARATOR = 7000,
    ALLOC_HISTORY_LINE = 7002,
    ALLOC_HISTORY_OPEN_LINE = 7004,
    ALLOC_PROGRESS_LINE = 7006,
    ALLOC_PROGRESS_PRINTF = 7008,
    ALLOC_TRANSCRIPT_LINE = 7011,
    ALLOC_FAILED_SERVER_APPEND = 7012,
    ALLOC_JOBSLOT_FIRST_PASS = 7015,
    ALLOC_JOBSLOT_SECOND_PASS = 7016,
    ALLOC_FAILED_SERVER_INSERT = 7018,
    ALLOC_HEADER_ADDRESS = 7020,
    ALLOC_ACL_ENTRY = 4111,
    ALLOC_ACL_PAGE_ENTRY = 4011
};

/* _tpmi_state flags */
enum {
    STATE_ONLINE = 0x1,
    STATE_OFFLINE = 0x2,
    STATE_TOGGLE_ONLINE = 0x4,
    STATE_PAUSED = 0x40,
    STATE_NOT_PAUSED = 0x80,
    STATE_TOGGLE_PAUSED = 0x100,
    STATE_FORCE_POLL = 0x400,
    STATE_NO_NETWORK_INSTANCE = 0x10000
};

/* clear_runtime_timezone - set the C runtime's daylight flag and zone offset to 0.
 * The clock the module shows (the next-poll time, "Forcing poll.") is local time
 * from localtime_r, which does not read these two variables: it is the same
 * clock as the host's date-time records and the general log, before and after
 * the first job. */
void clear_runtime_timezone();

#endif
