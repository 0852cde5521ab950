/*
 * notes.h - what the module showed that the web console lists: its message
 * boxes, beeps and the help topics it asked for.
 */
#ifndef TV_SYSTEM_HOST_CONSOLE_NOTES_H
#define TV_SYSTEM_HOST_CONSOLE_NOTES_H

#include <cstdint>
#include <string>
#include <vector>

namespace tolvane::host {

enum { NOTE_MESSAGE_BOX = 1, NOTE_BEEP = 2, NOTE_HELP = 3 };

struct ConsoleNote {
    int kind = NOTE_MESSAGE_BOX;
    int64_t time = 0;
    std::string caption; /* message boxes */
    std::string text;    /* message text, help topic */
    uint32_t flags = 0;  /* message box flags, beep type */
};

#define CONSOLE_NOTES_KEPT 50
#define CONSOLE_HELP_KEPT  10

/* console_note_message_box / console_note_beep / console_note_help - remember
 * one for the console (the oldest go once more are kept); never blocks for
 * long and works without a console. */
void console_note_message_box(const char *caption, const char *text, uint32_t flags);
void console_note_beep(uint32_t type);
void console_note_help(const char *topic);
/* console_notes - message boxes and beeps, most recent first. */
std::vector<ConsoleNote> console_notes();
/* console_help_topics - the help topics asked for, most recent first. */
std::vector<ConsoleNote> console_help_topics();

} // namespace tolvane::host

#endif
