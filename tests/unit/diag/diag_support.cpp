// Helpers shared by the console-history, general-log and settings tests.
#include "tests/unit/diag/diag_support.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/module_state.h"
#include "diag/console_history.h"

void ensure_module_locks()
{
    if (!g_job_count_lock.impl)
        csx_InitializeCriticalSection(&g_job_count_lock, MODULE_LOCK_TIMEOUT_MS, "deadlock.te1.log", 0);
    if (!g_console_lock.impl)
        csx_InitializeCriticalSection(&g_console_lock, MODULE_LOCK_TIMEOUT_MS, "deadlock.te2.log", 0);
    if (!g_failed_server_lock.impl)
        csx_InitializeCriticalSection(&g_failed_server_lock, MODULE_LOCK_TIMEOUT_MS, "deadlock.te3.log", 0);
}

std::vector<std::string> history_lines()
{
    std::vector<std::string> out;
    csx_EnterCriticalSection(&g_console_lock, SITE_CONSOLE_HISTORY);
    for (const ListNode *n = g_console_history.first; n; n = n->next)
        out.emplace_back(n->data ? static_cast<const char *>(n->data) : "<null>");
    csx_LeaveCriticalSection(&g_console_lock);
    return out;
}

void write_whole_file(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string read_whole_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}
