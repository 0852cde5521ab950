// The module-state helpers of the tests; see module_support.h.
#include "tests/support/module_support.h"

#include <chrono>
#include <thread>

#include "core/module_state.h"
#include "core/poller.h"
#include "diag/console_history.h"

// Gives tests a view of the module's globals: it makes the three locks and reads lists, history
// and job counters. history_lines and delivery_idle enter those locks, so ensure_module_locks or
// the module's attach must have run first. A non-null impl marks a lock as made, which lets the
// function be called repeatedly.
void ensure_module_locks()
{
    if (!g_job_count_lock.impl)
        csx_InitializeCriticalSection(&g_job_count_lock, MODULE_LOCK_TIMEOUT_MS, "deadlock.te1.log",
                                      0);
    if (!g_console_lock.impl)
        csx_InitializeCriticalSection(&g_console_lock, MODULE_LOCK_TIMEOUT_MS, "deadlock.te2.log",
                                      0);
    if (!g_failed_server_lock.impl)
        csx_InitializeCriticalSection(&g_failed_server_lock, MODULE_LOCK_TIMEOUT_MS,
                                      "deadlock.te3.log", 0);
}

std::vector<std::string> list_texts(const ItemList &list, const char *null_text)
{
    std::vector<std::string> out;
    for (const ListNode *n = list.first; n; n = n->next)
        out.emplace_back(n->data ? static_cast<const char *>(n->data) : null_text);
    return out;
}

std::vector<std::string> history_lines(const char *null_text)
{
    csx_EnterCriticalSection(&g_console_lock, SITE_CONSOLE_HISTORY);
    std::vector<std::string> out = list_texts(g_console_history, null_text);
    csx_LeaveCriticalSection(&g_console_lock);
    return out;
}

bool delivery_idle()
{
    // The locks are taken one after the other, never nested, so no lock order arises; the two
    // counts therefore belong to slightly different moments.
    csx_EnterCriticalSection(&g_job_count_lock, SITE_POLLER_FIRST_PASS);
    int32_t running = g_running_threads;
    csx_LeaveCriticalSection(&g_job_count_lock);
    csx_EnterCriticalSection(&g_console_lock, SITE_CONSOLE_HISTORY);
    int32_t active = g_active_jobs.count;
    csx_LeaveCriticalSection(&g_console_lock);
    return running == 0 && active == 0;
}

bool wait_delivery_idle(int tries, int poll_ms)
{
    // With tries 3 and poll_ms 10 it looks at about 0, 10 and 20 ms, sleeps once more and gives
    // up; zero tries means false without a look.
    for (int i = 0; i < tries; i++) {
        if (delivery_idle())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
    }
    return false;
}
