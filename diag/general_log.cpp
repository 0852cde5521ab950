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
 * The file is opened, appended to and closed for every line, so that it can be
 * moved or read at any time; a new file is made readable by its owner only. A lock of this file (not one of the module's
 * three) keeps every line whole and the lines in the order their writers took
 * it; it is a function-local static, so it exists before two threads can race
 * for it. Each writer formats its text and finds the file's name before it
 * waits for the lock, so that the lock is held only for the file itself.
 *
 * Serves the delivery job, the mail transaction and the status window.
 * Return contract: 1 when a line was written, 0 when the setting is unset or
 * the file cannot be opened (the line is dropped without a message). Talks to
 * the host (make_log_path), the base library (bounded formatting,
 * trim_newline) and the runtime layer (wr_thread_id).
 */
#include "diag/general_log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "core/host_interface.h"
#include "core/text_util.h"
#include "platform/baselib.h"
#include "platform/winrt.h"

namespace {

// log_mutex - the general log's own lock, made on first use.
std::mutex &log_mutex()
{
    static std::mutex mutex;
    return mutex;
}

} // namespace

// log_line - append one line of the given class and tag to the log file.
int log_line(const char *log_file_setting, long tag, char class_letter, const char *format, ...)
{
    if (!log_file_setting)
        return 0;

    /* The text and the file's name are made before the lock is taken: only
     * the time, the open, the append and the close are in the writers' order. */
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

    std::lock_guard<std::mutex> guard(log_mutex());
    /* a new log is the owner's alone, as every other file of the base */
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    FILE *file = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (!file) {
        if (fd >= 0)
            close(fd);
        return 0;
    }
    std::fseek(file, 0, SEEK_END);

    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);

    /* Tags are 32-bit values: print the same digits on every build. */
    int written = std::fprintf(file, "%c %02d%02d%02d %02d%02d%02d %lx %s\n", class_letter,
                               local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                               local.tm_min, local.tm_sec,
                               static_cast<unsigned long>(static_cast<uint32_t>(tag)), text);
    int closed = std::fclose(file);
    return written > 0 && closed == 0 ? 1 : 0;
}
