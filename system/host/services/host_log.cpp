/*
 * host_log.cpp - the host's own log: dated lines with the pid in the HOST_LOG
 * file (its date fields expanded, created owner-only with its folder), and on
 * standard error when that is asked for or when standard error is the journal
 * (a systemd service); and the module's host_log entry.
 *
 * Serves every part of the host. Lines are cut to a bound and never hold a
 * line break; a log that cannot be written loses the line, nothing else.
 */
#include "system/host/services/host_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

#include "platform/baselib.h"
#include "system/host/service/service_manager.h"
#include "system/host/services/host_services.h"
#include "system/host/settings/host_settings.h"
#include "system/host/util/files.h"
#include "system/host/util/guard.h"

namespace tolvane::host {

std::atomic<bool> g_log_to_stderr{false};
std::atomic<bool> g_log_debug{false};
static std::mutex g_log_mutex;

/* log_caught_line - what a guard of the host caught goes into this log. */
static void log_caught_line(const char *where, const char *what)
{
    host_log_line("%.80s: the call failed: %.300s", where, what);
}
static const bool g_guards_log_here = (set_caught_sink(log_caught_line), true);

/* write_log_file - a dated line with the pid into HOST_LOG; the stamp is given. */
static void write_log_file(const char *stamp, const char *text)
{
    if (g_host_settings.base.empty())
        return;
    char path[TV_PATH_MAX];
    if (!host_make_log_path(path, g_host_settings.host_log.c_str()))
        return;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 && errno == ENOENT) {
        std::string dir = path;
        dir = dir.substr(0, dir.rfind('/'));
        make_directory(dir, 0700);
        fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    }
    if (fd < 0)
        return;
    char line[2200];
    int n =
        (int)bounded_format(line, sizeof line, nullptr, "%s [%d] %s\n", stamp, (int)getpid(), text);
    if (write(fd, line, (size_t)n) < 0) {
        /* nothing better to do with a log that cannot be written */
    }
    close(fd);
}

/* host_log_text - text (one line) into the host's log; echoed to the journal
 * or standard error when echo is set. */
void host_log_text(const char *text, bool echo)
{
    std::lock_guard<std::mutex> guard(g_log_mutex);
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    write_log_file(stamp, text);
    if (!echo)
        return;
    /* under systemd standard error is the journal: the line goes there once,
     * with its priority (the journal stamps it itself) */
    static const bool to_journal = journal_attached();
    if (to_journal)
        journal_line('I', text);
    else if (g_log_to_stderr.load())
        fprintf(stderr, "%s %s\n", stamp, text);
}

/* host_log_line - a dated line into the host's log (HOST_LOG), and to standard
 * error when that is asked for. */
void host_log_line(const char *format, ...)
{
    char text[2048];
    va_list args;
    va_start(args, format);
    bounded_vformat(text, sizeof text, nullptr, format, args);
    va_end(args);
    for (char *p = text; *p; p++)
        if (*p == '\r' || *p == '\n')
            *p = ' ';
    host_log_text(text, true);
}

/* host_host_log - a line of the module into the host's log. */
int TV_CDECL host_host_log(int32_t code, int32_t code2, const char *text)
{
    if (!text)
        return 0;
    host_log_line("module (%d/%d): %.1000s", (int)code, (int)code2, text);
    return 1;
}

} // namespace tolvane::host
