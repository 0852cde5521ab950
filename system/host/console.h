/*
 * console.h - the running host's web console: `tolvane run --console ADDR:PORT`
 * serves the module's status window, the queue, the statistics, the message
 * boxes the module showed and /metrics over HTTP, to whoever holds the console
 * token of the run (base/console.token, owner only).
 *
 * One file owns each group (named beside it). Return contract throughout: 1
 * for success, 0 for failure (with *error where one is given), unless a
 * function says otherwise. Nothing here throws across a boundary.
 */
#ifndef TV_SYSTEM_HOST_CONSOLE_H
#define TV_SYSTEM_HOST_CONSOLE_H

#include <cstdint>
#include <string>
#include <vector>

#include "platform/winrt.h"

/* ---- Address and access (console_access.cpp) ---------------------------------- */

struct ConsoleAddress {
    std::string host; /* an IP address text, without brackets */
    int port = 0;
    bool loopback = false;
};

/* console_parse_address - "127.0.0.1:8080", "[::1]:8080" or "localhost:8080"
 * (host names other than localhost are refused: a name may mean any address). */
int console_parse_address(const std::string &text, ConsoleAddress *out, std::string *error);
/* console_configure - the address `run` serves its console on; a non-loopback
 * address only with any (--console-any). */
int console_configure(const std::string &text, bool any, std::string *error);
/* console_configured - 1 when `run` was asked for a console; *address gets it. */
int console_configured(ConsoleAddress *address);

#define CONSOLE_TOKEN_FILE  "console.token"
#define CONSOLE_COOKIE      "tolvane_console"
#define CONSOLE_TOKEN_BYTES 32

/* console_make_token - a new random token of this run, written to
 * base/console.token (mode 0600). The token is never logged. */
int console_make_token(const std::string &base, std::string *error);
/* console_forget_token - remove base/console.token when it still holds the token
 * of this run (a later run on the same base may have written its own). */
void console_forget_token(const std::string &base);
/* console_token_matches - 1 when candidate is this run's token (a comparison
 * whose time does not depend on where the texts differ); 0 before a token exists. */
int console_token_matches(const std::string &candidate);
/* console_bearer_token - the token of an "Authorization: Bearer TOKEN" value, "" when
 * the value is of another scheme. */
std::string console_bearer_token(const std::string &authorization);
/* console_cookie_token - the value of the console's cookie in a Cookie header. */
std::string console_cookie_token(const std::string &cookie_header);
/* console_cookie_header - the Set-Cookie value that carries the token. */
std::string console_cookie_header();

/* ---- Message boxes, beeps and help topics (console_notes.cpp) ------------------ */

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

/* ---- The module's status window (console_window.cpp) --------------------------- */

/* Items of the module's status window that the console reads by their meaning. */
enum { CONSOLE_CONNECTION_LIST = 99, CONSOLE_HISTORY_LIST = 100 };

struct ConsoleRow {
    std::string server;     /* connection rows: the server in hand */
    std::string text;       /* the history line, or the job's newest progress line */
    bool separator = false; /* a history rule */
};

struct ConsoleItem {
    int32_t id = 0;
    int32_t kind = 0; /* WR_ITEM_* */
    std::string text;
    int checked = 0;
    int enabled = 1;
    std::vector<ConsoleRow> rows; /* list controls */
};

struct ConsoleWindowView {
    std::string caption;
    std::vector<ConsoleItem> items; /* in the window's order */
};

/* console_window_attach - the windows the console shows and drives (the host's
 * frame and the module's status window); on the user-interface thread. */
int console_window_attach(Window *frame, Window *status);
/* console_window_detach - no more clicks; waiting clicks give up. */
void console_window_detach();
/* console_window_view - what the status window shows now, read from any thread;
 * list rows under the lock the module gave the list. 0 without a window. */
int console_window_view(ConsoleWindowView *view);
/* console_window_click - a click on item id, carried out on the user-interface
 * thread with wr_click_item so the module's dialog procedure handles it. 1 done,
 * 0 no such button or check box or it is disabled, -1 not done within
 * timeout_ms (it may still happen later). */
int console_window_click(int32_t id, int timeout_ms);

/* ---- Pages (console_pages.cpp) ------------------------------------------------- */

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

/* ---- From the command line (host_cli.cpp) -------------------------------------- */

struct StoreJob;
/* queue_json_text - the jobs as `tolvane queue --json` prints them. */
std::string queue_json_text(const std::vector<StoreJob> &jobs);

/* ---- The server (console_http.cpp) --------------------------------------------- */

/* console_open - the token and the listening socket of the configured console
 * (before the module starts, so that a port in use stops `run` early). */
int console_open(const std::string &base, std::string *error);
/* console_serve - answer requests on the server's own threads. */
int console_serve(Window *frame, Window *status);
/* console_close - stop answering, wait for the requests in hand, drop the token. */
void console_close();

#endif
