/*
 * pages.h - the web console's pages (HTML without scripts) and the status
 * page's data as JSON. The functions never fail: they give the page.
 */
#ifndef TV_SYSTEM_HOST_CONSOLE_PAGES_H
#define TV_SYSTEM_HOST_CONSOLE_PAGES_H

#include <string>
#include <vector>

#include "system/host/console/notes.h"
#include "system/host/console/window.h"

namespace tolvane::host {

/* html_escape - text safe between tags and inside quoted attributes. */
std::string html_escape(const std::string &text);

struct ConsoleState {
    bool known = false;
    bool online = false;
    bool paused = false;
};

std::string console_page_status(const ConsoleWindowView *view, const ConsoleState &state,
                                const std::vector<ConsoleNote> &notes,
                                const std::vector<ConsoleNote> &help);
/* console_page_queue / console_page_stats - from the JSON of `tolvane queue
 * --json` and `tolvane stats --json`. */
std::string console_page_queue(const std::string &queue_json);
std::string console_page_stats(const std::string &stats_json);
std::string console_page_messages(const std::vector<ConsoleNote> &notes,
                                  const std::vector<ConsoleNote> &help);
std::string console_page_refused();
/* console_status_json - the status page's data for programs. */
std::string console_status_json(const ConsoleWindowView *view, const ConsoleState &state,
                                const std::vector<ConsoleNote> &notes,
                                const std::vector<ConsoleNote> &help);

} // namespace tolvane::host

#endif
