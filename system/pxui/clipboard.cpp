/*
 * clipboard.cpp - the window layer's clipboard: one text for the whole
 * process, set by a copy command (the dialog library's copy_list_selection)
 * and read by whoever offers it to a person (the host's console).
 *
 * Any thread may set or read it. Limit: WR_CLIPBOARD_MAX characters, the rest
 * cut. Return contract: wr_set_clipboard_text 1 (0 for a null text),
 * wr_get_clipboard_text the clipboard's length.
 * Talks to bounded_copy of the base library.
 */
#include "platform/baselib.h"
#include "platform/winrt.h"

#include <cstring>
#include <mutex>
#include <string>

namespace {

std::mutex g_clipboard_mutex;
std::string g_clipboard;
uint32_t g_clipboard_serial = 0;

} // namespace

extern "C" {

// wr_set_clipboard_text - the clipboard holds text (cut at WR_CLIPBOARD_MAX).
int TV_CDECL wr_set_clipboard_text(const char *text)
{
    if (!text)
        return 0;
    std::lock_guard<std::mutex> guard(g_clipboard_mutex);
    g_clipboard.assign(text, strnlen(text, WR_CLIPBOARD_MAX));
    g_clipboard_serial++;
    return 1;
}

// wr_get_clipboard_text - copy the clipboard; its whole length.
int TV_CDECL wr_get_clipboard_text(char *buffer, int32_t size)
{
    std::lock_guard<std::mutex> guard(g_clipboard_mutex);
    if (buffer && size > 0)
        bounded_copy(buffer, size, g_clipboard.c_str(), -1);
    return static_cast<int>(g_clipboard.size());
}

uint32_t TV_CDECL wr_clipboard_serial(void)
{
    std::lock_guard<std::mutex> guard(g_clipboard_mutex);
    return g_clipboard_serial;
}

} // extern "C"
