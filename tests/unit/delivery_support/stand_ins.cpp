// Weak stand-ins for module parts written elsewhere that these tests link
// against (module state, active-jobs list, console history, settings). Each
// goes as soon as the real definition is in the module.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/settings.h"
#include "core/host_interface.h"
#include "core/module_state.h"
#include "core/poller.h"
#include "diag/console_history.h"

__attribute__((weak)) HostInterface *g_host = nullptr;
__attribute__((weak)) CsxLock g_job_count_lock{};
__attribute__((weak)) CsxLock g_console_lock{};
__attribute__((weak)) CsxLock g_failed_server_lock{};
__attribute__((weak)) std::atomic<Window *> g_status_window{nullptr};
__attribute__((weak)) ItemList g_active_jobs{};
__attribute__((weak)) ModuleSettings g_settings;
__attribute__((weak)) ItemList g_console_history{};

// format_message - stand-in: each finished line of the text becomes a history line.
__attribute__((weak)) int TV_CDECL format_message(const char *format, ...)
{
    char text[CONSOLE_TEXT_MAX + 1];
    va_list args;
    va_start(args, format);
    int n = bounded_vformat(text, sizeof text, nullptr, format, args);
    va_end(args);
    csx_EnterCriticalSection(&g_console_lock, SITE_CONSOLE_HISTORY);
    if (g_console_history.item_size == 0)
        setup_list(&g_console_history, sizeof(char *), 0, 0);
    const char *p = text;
    while (const char *lf = std::strchr(p, '\n')) {
        size_t len = static_cast<size_t>(lf - p);
        char *line = static_cast<char *>(std::malloc(len + 1));
        std::memcpy(line, p, len);
        line[len] = '\0';
        add_list_item_a(&g_console_history, line, ALLOC_HISTORY_LINE);
        p = lf + 1;
    }
    csx_LeaveCriticalSection(&g_console_lock);
    return n;
}

// console_reset - stand-in: empty the history.
__attribute__((weak)) void console_reset(void)
{
    csx_EnterCriticalSection(&g_console_lock, SITE_CONSOLE_HISTORY);
    for (ListNode *n = g_console_history.first; n; n = n->next)
        std::free(n->data);
    del_list(&g_console_history);
    csx_LeaveCriticalSection(&g_console_lock);
}
