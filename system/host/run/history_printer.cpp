/*
 * history_printer.cpp - the module's console history on standard error: an
 * observer of the status window's history list (item 100) that reads the rows
 * under the list's lock and prints those it has not printed before; a rule row
 * prints as a line of dashes.
 *
 * Serves the running host (run_host.cpp).
 */
#include "system/host/run/history_printer.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/pxui.h"

namespace tolvane::host {

/* The history list of the module's status window. */
static const int32_t HISTORY_LIST = 100;

struct HistoryPrinter {
    std::mutex m;
    Window *list = nullptr;
    std::set<std::pair<const void *, std::string>> shown;
    std::vector<std::pair<const void *, std::string>> rows;
};
static HistoryPrinter g_history;

/* collect_row - one history row, read under the list's lock. */
static void TV_CDECL collect_row(void *ctx, ListNode *node)
{
    auto *p = (HistoryPrinter *)ctx;
    const char *text = node && node->data ? (const char *)node->data : "";
    p->rows.push_back({node, std::string(text, strnlen(text, 1024))});
}

/* history_changed - print the rows not printed before. */
static void TV_CDECL history_changed(void *ctx, uint32_t message, ListNode *node)
{
    auto *p = (HistoryPrinter *)ctx;
    std::lock_guard<std::mutex> guard(p->m);
    if (message != PX_MSG_SHOW_NODE && message != PX_MSG_LINES_REMOVED)
        return;
    p->rows.clear();
    px_list_rows(p->list, collect_row, p);
    std::set<std::pair<const void *, std::string>> now;
    for (auto &row : p->rows) {
        now.insert(row);
        if (p->shown.count(row))
            continue;
        if (row.second == "\x01")
            fputs("  ----------------------------------------\n", stderr);
        else
            fprintf(stderr, "  %s\n", row.second.c_str());
    }
    fflush(stderr);
    p->shown.swap(now);
}

/* history_printer_attach - the observer on the history list. */
void history_printer_attach(Window *status)
{
    g_history.list = status ? wr_get_dlg_item(status, HISTORY_LIST) : nullptr;
    if (g_history.list)
        px_set_list_observer(g_history.list, history_changed, &g_history);
}

/* history_printer_detach - the observer leaves the list. */
void history_printer_detach()
{
    if (g_history.list)
        px_set_list_observer(g_history.list, nullptr, nullptr);
}

} // namespace tolvane::host
