/*
 * notices.cpp - message boxes and beeps of the window layer: wr_message_box,
 * wr_message_beep and the handlers the host installs for them.
 *
 * Serves the module (its warnings to the person at the console) and the host
 * (which shows them on its console). Without a handler a message box is written
 * as one line to standard error and answered with its default button at once,
 * and a beep is one line too: nothing here ever blocks a thread.
 *
 * Return contract: wr_message_box gives the button pressed (WR_ID_*).
 * Talks to no other file.
 */
#include "platform/winrt.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace {

std::atomic<MessageBoxHandler> g_box_handler{nullptr};
std::atomic<BeepHandler> g_beep_handler{nullptr};

// one_line - text with every control character turned into a blank, cut at 2000.
std::string one_line(const char *text)
{
    std::string s = text ? text : "";
    if (s.size() > 2000)
        s.resize(2000);
    for (char &c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    return s;
}

} // namespace

extern "C" {

// wr_message_box - hand the box to the host's handler, or write it and answer OK.
int TV_CDECL wr_message_box(Window *owner, const char *text, const char *caption, uint32_t flags)
{
    MessageBoxHandler handler = g_box_handler.load();
    if (handler)
        return handler(owner, text ? text : "", caption ? caption : "", flags);
    std::string line = one_line(caption) + ": " + one_line(text) + "\n";
    std::fputs(line.c_str(), stderr);
    return WR_ID_OK;
}

// wr_message_beep - hand the beep to the host's handler, or note it.
void TV_CDECL wr_message_beep(uint32_t type)
{
    BeepHandler handler = g_beep_handler.load();
    if (handler) {
        handler(type);
        return;
    }
    std::fprintf(stderr, "beep (0x%x)\n", type);
}

void TV_CDECL wr_set_message_box_handler(MessageBoxHandler handler)
{
    g_box_handler.store(handler);
}

void TV_CDECL wr_set_beep_handler(BeepHandler handler)
{
    g_beep_handler.store(handler);
}

} // extern "C"
