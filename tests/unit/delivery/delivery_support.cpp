// Helpers shared by the delivery support tests; see delivery_support.h.
#include "tests/unit/delivery/delivery_support.h"

#include "core/module_state.h"
#include "core/poller.h"
#include "diag/console_history.h"
#include "tests/support/process_helpers.h"

// Builds fixtures for the delivery tests. A new slot gets its own progress list and joins the
// shared active-jobs list under the console lock; the file and directory helpers forward to
// tvtest.
ListNode *make_job_node(JobHandle job)
{
    ensure_module_locks();
    JobSlot *slot = new JobSlot{};
    slot->job = job;
    setup_list(&slot->progress, sizeof(char *), 0, 0);
    csx_EnterCriticalSection(&g_console_lock, SITE_CONSOLE_HISTORY);
    // An item size of zero means the list was never set up, so the first job does it and later
    // ones join.
    if (g_active_jobs.item_size == 0)
        setup_list(&g_active_jobs, sizeof(JobSlot), 0, 0);
    ListNode *node = add_list_item_a(&g_active_jobs, slot, ALLOC_JOBSLOT_FIRST_PASS);
    csx_LeaveCriticalSection(&g_console_lock);
    return node;
}

void write_file(const std::string &path, const std::string &bytes)
{
    tvtest::write_file(path, bytes);
}

std::string read_file(const std::string &path)
{
    return tvtest::read_file(path);
}

std::string temp_dir()
{
    std::string dir = tvtest::make_temp_dir("/tmp/tv_delivery_");
    return dir.empty() ? "/tmp" : dir;
}
