/*
 * notes.cpp - what the module showed that the console lists: its
 * message boxes and beeps (the last CONSOLE_NOTES_KEPT) and the help topics it
 * asked for (the last CONSOLE_HELP_KEPT), each with its time.
 *
 * Serves the running host (the message box and beep handlers), the host
 * services (host_service 512) and the console's pages. Recording takes one short lock
 * and never waits for a reader; texts are cut to a bound so that a module
 * cannot grow the list without end. Kept from the start of the process, so that
 * what the module said before the console opened is shown too.
 */
#include "system/host/console/notes.h"

#include <cstring>
#include <deque>
#include <mutex>

#include "system/host/util/clock.h"
#include "system/host/util/guard.h"

namespace tolvane::host {

static const size_t NOTE_TEXT_MAX = 2000;
static const size_t NOTE_CAPTION_MAX = 200;

static std::mutex g_notes_mutex;
static std::deque<ConsoleNote> g_notes; /* oldest first */
static std::deque<ConsoleNote> g_help;

/* cut - at most max bytes of text (0 as empty). */
static std::string cut(const char *text, size_t max)
{
    if (!text)
        return "";
    return std::string(text, strnlen(text, max));
}

/* remember - append a note to a bounded list. */
static void remember(std::deque<ConsoleNote> *list, size_t keep, ConsoleNote note)
{
    /* without memory the note is lost; the host's log has it and says so */
    guarded_call("console note", [&] {
        std::lock_guard<std::mutex> guard(g_notes_mutex);
        list->push_back(std::move(note));
        while (list->size() > keep)
            list->pop_front();
    });
}

/* newest_first - a copy of a list, most recent first. */
static std::vector<ConsoleNote> newest_first(const std::deque<ConsoleNote> &list)
{
    std::lock_guard<std::mutex> guard(g_notes_mutex);
    return std::vector<ConsoleNote>(list.rbegin(), list.rend());
}

/* console_note_message_box - a message box of the module. */
void console_note_message_box(const char *caption, const char *text, uint32_t flags)
{
    ConsoleNote note;
    note.kind = NOTE_MESSAGE_BOX;
    note.time = unix_time_now();
    note.caption = cut(caption, NOTE_CAPTION_MAX);
    note.text = cut(text, NOTE_TEXT_MAX);
    note.flags = flags;
    remember(&g_notes, CONSOLE_NOTES_KEPT, std::move(note));
}

/* console_note_beep - a beep of the module. */
void console_note_beep(uint32_t type)
{
    ConsoleNote note;
    note.kind = NOTE_BEEP;
    note.time = unix_time_now();
    note.flags = type;
    remember(&g_notes, CONSOLE_NOTES_KEPT, std::move(note));
}

/* console_note_help - a help topic the module asked for. */
void console_note_help(const char *topic)
{
    ConsoleNote note;
    note.kind = NOTE_HELP;
    note.time = unix_time_now();
    note.text = cut(topic, NOTE_CAPTION_MAX);
    remember(&g_help, CONSOLE_HELP_KEPT, std::move(note));
}

/* console_notes - message boxes and beeps, most recent first. */
std::vector<ConsoleNote> console_notes()
{
    return newest_first(g_notes);
}

/* console_help_topics - help topics, most recent first. */
std::vector<ConsoleNote> console_help_topics()
{
    return newest_first(g_help);
}

} // namespace tolvane::host
