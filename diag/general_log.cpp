/*
 * general_log.cpp - the general log file named by the LOGFILE setting: one
 * line per notable event, appended by log_line, the only writer.
 *
 * Line format: "%c %02d%02d%02d %02d%02d%02d %lx %s\n" - the class letter ("T"
 * course of a job and verbose dialogue, "W" warning, "E" error, "G" an action in
 * the status window), the local date (four-digit year, month, day) and time,
 * the tag in lower-case hexadecimal (a job's serial number, 0 for the status
 * window, -1 replaced by the calling thread's identifier), and the text without
 * its line end (a line break inside it becomes a blank). The text is formatted
 * into 1084 bytes and cut there.
 *
 * The file stays open: one append-mode descriptor for the name in use, one
 * write per line, so a line costs no open, seek and close, and the lines of
 * many threads land whole. Before each line its writer looks up the name
 * (outside the lock); the file is opened by its name again when the name
 * changes (a date in LOGFILE) or no longer leads to the open file (moved by
 * logrotate before the host's SIGHUP, or by hand, or removed), so the file can
 * still be moved or read at any time. A write that fails closes the
 * descriptor, and the next line opens the name again. The bytes of each line
 * are the same as with a file opened and closed per line. A new file is the
 * owner's alone (0600), as every other file of the base.

 * A lock of this file (not one of the module's three) keeps the lines in the
 * order their writers took it and guards the open file; it lives as long as
 * the process, so it exists before two threads can race for it and outlives
 * the exit of the main thread. Each writer formats its text and finds the
 * file's name before it waits for the lock, so that the lock is held only for
 * the time stamp and the write.
 *
 * Serves the delivery job, the mail transaction and the status window.
 * Return contract: 1 when a line was written, 0 when the setting is unset or
 * the file cannot be opened (the line is dropped without a message). Talks to
 * the host (make_log_path), the base library (bounded formatting,
 * trim_newline) and the runtime layer (wr_thread_id).
 */
#include "diag/general_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "core/host_interface.h"
#include "core/text_util.h"
#include "platform/baselib.h"
#include "platform/winrt.h"

namespace {

/* OpenLog - the file in use, guarded by its mutex. */
struct OpenLog {
    std::mutex mutex;
    char path[TV_PATH_MAX] = "";
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    std::time_t stamp_second = -1; /* the second of stamp, -1 before the first */
    char stamp[24] = "";           /* "yyyymmdd hhmmss" of stamp_second */
};

/* FileIdentity - what a name leads to: a file's device and inode, or nothing. */
struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
};

// open_log - the general log's state, made on first use and never destroyed.
OpenLog &open_log()
{
    static OpenLog *log = new OpenLog;
    return *log;
}

// identity_of - the file that path names now.
FileIdentity identity_of(const char *path)
{
    struct stat now {};
    FileIdentity id;
    if (stat(path, &now) == 0) {
        id.exists = true;
        id.device = now.st_dev;
        id.inode = now.st_ino;
    }
    return id;
}

// close_log - give up the descriptor (the next line opens the name again).
void close_log(OpenLog &log)
{
    if (log.fd >= 0)
        close(log.fd);
    log.fd = -1;
}

// ensure_open - the descriptor of path, opened again unless it is the file the
// name led to a moment ago; false: none.
bool ensure_open(OpenLog &log, const char *path, const FileIdentity &named)
{
    if (log.fd >= 0 && (std::strcmp(path, log.path) != 0 || !named.exists ||
                        named.device != log.device || named.inode != log.inode))
        close_log(log);
    if (log.fd >= 0)
        return true;
    bounded_copy(log.path, sizeof log.path, path, sizeof log.path - 1);
    log.fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (log.fd < 0)
        return false;
    struct stat opened {};
    if (fstat(log.fd, &opened) == 0) {
        log.device = opened.st_dev;
        log.inode = opened.st_ino;
    }
    return true;
}

// refresh_stamp - the local date and time of now, made once per second.
void refresh_stamp(OpenLog &log)
{
    std::time_t now = std::time(nullptr);
    if (now == log.stamp_second)
        return;
    std::tm local{};
    localtime_r(&now, &local);
    bounded_format(log.stamp, sizeof log.stamp, nullptr, "%02d%02d%02d %02d%02d%02d",
                   local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                   local.tm_min, local.tm_sec);
    log.stamp_second = now;
}

// write_whole - one write of the line; false when it failed or came short.
bool write_whole(int fd, const char *line, size_t length)
{
    for (;;) {
        ssize_t n = write(fd, line, length);
        if (n < 0 && errno == EINTR)
            continue;
        return n == static_cast<ssize_t>(length);
    }
}

} // namespace

// log_line - append one line of the given class and tag to the log file.
int log_line(const char *log_file_setting, long tag, char class_letter, const char *format, ...)
{
    if (!log_file_setting)
        return 0;

    /* The text, the file's name and what it leads to are made before the lock
     * is taken: only the time and the write are in the writers' order. */
    char text[GENERAL_LOG_TEXT];
    text[0] = '\0';
    if (format) {
        va_list args;
        va_start(args, format);
        bounded_vformat(text, sizeof text, nullptr, format, args);
        va_end(args);
    }
    one_line(trim_newline(text));
    if (tag == -1)
        tag = static_cast<long>(wr_thread_id());

    char path[TV_PATH_MAX];
    path[0] = '\0';
    if (!g_host || !g_host->make_log_path || !g_host->make_log_path(path, log_file_setting) ||
        path[0] == '\0')
        return 0;
    path[sizeof path - 1] = '\0';
    FileIdentity named = identity_of(path);

    OpenLog &log = open_log();
    std::lock_guard<std::mutex> guard(log.mutex);
    refresh_stamp(log);
    if (!ensure_open(log, path, named))
        return 0;

    /* Tags are 32-bit values: print the same digits on every build. */
    char line[GENERAL_LOG_TEXT + 64];
    int length =
        bounded_format(line, sizeof line, nullptr, "%c %s %lx %s\n", class_letter, log.stamp,
                       static_cast<unsigned long>(static_cast<uint32_t>(tag)), text);
    if (length < 1 || !write_whole(log.fd, line, static_cast<size_t>(length))) {
        close_log(log);
        return 0;
    }
    return 1;
}
