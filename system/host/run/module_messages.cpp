/*
 * module_messages.cpp - the module's message boxes and beeps in a host that
 * has no desktop: a message box goes to the host's log, standard error and
 * the web console's list and is answered OK at once, so that it never blocks
 * a thread; a beep goes to the console's list.
 *
 * Serves the running host (run_host.cpp), through the window layer's handlers.
 */
#include "system/host/run/module_messages.h"

#include <cstdio>

#include "platform/baselib.h"
#include "platform/winrt.h"
#include "system/host/console/notes.h"
#include "system/host/services/host_log.h"

namespace tolvane::host {

/* message_box - into the log and onto standard error, answered at once. */
static int TV_CDECL message_box(Window *owner, const char *text, const char *caption,
                                uint32_t flags)
{
    char line[1200];
    bounded_format(line, sizeof line, nullptr, "message: %.200s: %.900s", caption ? caption : "",
                   text ? text : "");
    bool echo = g_log_to_stderr.load();
    host_log_line("%s", line);
    if (!echo)
        fprintf(stderr, "tolvane: %s\n", line);
    console_note_message_box(caption, text, flags);
    return WR_ID_OK;
}

/* beep - noted for the web console. */
static void TV_CDECL beep(uint32_t type)
{
    console_note_beep(type);
}

/* install_module_message_handlers - the window layer calls the two above. */
void install_module_message_handlers()
{
    wr_set_message_box_handler(message_box);
    wr_set_beep_handler(beep);
}

} // namespace tolvane::host
