// Helpers shared by the delivery support tests; see delivery_support.h.
#include "tests/unit/delivery_support/delivery_support.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/module_state.h"
#include "core/poller.h"
#include "diag/console_history.h"

// Creates the three module locks where they are still missing, so a test may call it any number of
// times.
void ensure_module_locks()
{
    // A null impl marks a lock that has not been set up. This test runs unlocked, so the first
    // call belongs before any second thread starts.
    if (!g_job_count_lock.impl)
        csx_InitializeCriticalSection(&g_job_count_lock, MODULE_LOCK_TIMEOUT_MS, "deadlock.te1.log", 0);
    if (!g_console_lock.impl)
        csx_InitializeCriticalSection(&g_console_lock, MODULE_LOCK_TIMEOUT_MS, "deadlock.te2.log", 0);
    if (!g_failed_server_lock.impl)
        csx_InitializeCriticalSection(&g_failed_server_lock, MODULE_LOCK_TIMEOUT_MS, "deadlock.te3.log", 0);
}

ListNode *make_job_node(JobHandle job)
{
    // The locks must exist before g_console_lock is entered below.
    ensure_module_locks();
    JobSlot *slot = new JobSlot{};
    slot->job = job;
    setup_list(&slot->progress, sizeof(char *), 0, 0);
    csx_EnterCriticalSection(&g_console_lock, SITE_CONSOLE_HISTORY);
    // An item_size of 0 means the list was never set up. Checking under the lock keeps two callers
    // from both doing it.
    if (g_active_jobs.item_size == 0)
        setup_list(&g_active_jobs, sizeof(JobSlot), 0, 0);
    ListNode *node = add_list_item_a(&g_active_jobs, slot, ALLOC_JOBSLOT_FIRST_PASS);
    csx_LeaveCriticalSection(&g_console_lock);
    return node;
}

std::vector<std::string> list_texts(const ItemList &list)
{
    std::vector<std::string> out;
    // A null data pointer becomes the text "<null>", because building a std::string from null is
    // undefined.
    for (const ListNode *n = list.first; n; n = n->next)
        out.emplace_back(n->data ? static_cast<const char *>(n->data) : "<null>");
    return out;
}

std::vector<std::string> history_lines()
{
    csx_EnterCriticalSection(&g_console_lock, SITE_CONSOLE_HISTORY);
    // The texts are copied while the lock is held, so the caller's strings stay valid when later
    // messages push lines out.
    std::vector<std::string> out = list_texts(g_console_history);
    csx_LeaveCriticalSection(&g_console_lock);
    return out;
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string temp_dir()
{
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/tv_delivery_XXXXXX";
    return mkdtemp(dir) ? dir : "/tmp";
}
