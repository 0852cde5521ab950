/*
 * tcp_log.cpp - the session logs: one file per connection in the session-log
 * directory, holding every line sent (">> "), every line received ("<< "), the
 * library's own notes ("-- ", "!! ") and the client's debug lines, each behind
 * the time of day.
 *
 * Serves tcp_connect.cpp, tcp_io.cpp and tcp_tls.cpp. The directory, prefix and
 * mode come from tcp_globals.cpp when the connection opens; a relative
 * directory lies in the installation's base directory (pth_make_path of the
 * base library), an absolute one is used as it is. A file is named
 * PREFIX + YYYYMMDD-HHMMSS + "-" + a six-digit serial + ".log", created new
 * (never opened through a link or over an existing file) and readable by its
 * owner only. Control characters that the peer sends are written as '.', so a
 * line in the log is always one line of the dialogue.
 *
 * Return contract: none; a log that cannot be written is left out, and the
 * connection goes on without it.
 */
#include "system/tcpip/tcp_internal.h"

#include "platform/baselib.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace {

enum { LOG_NAME_TRIES = 20, LOG_NOTE_MAX = 1024 };

std::atomic<uint32_t> g_log_serial{0};

/* append_clock - the local time of day "HH:MM:SS " to out. */
void append_clock(std::string &out)
{
    time_t now = time(nullptr);
    struct tm tm;
    char text[16];
    localtime_r(&now, &tm);
    strftime(text, sizeof text, "%H:%M:%S ", &tm);
    out += text;
}

/* write_fully - write all of text to the log file; stop at the first failure. */
void write_fully(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += (size_t)n;
    }
}

/* log_directory - the directory the log files go to; 0 when it cannot be used. */
int log_directory(const char *setting, char *out, size_t size)
{
    if (setting[0] == '/') {
        if (strlen(setting) >= size)
            return 0;
        memcpy(out, setting, strlen(setting) + 1);
    } else if (size < TV_PATH_MAX || !pth_make_path(out, "base:", setting)) {
        return 0;
    }
    size_t n = strlen(out);
    while (n > 1 && out[n - 1] == '/')
        out[--n] = '\0';
    return n > 0;
}

} // namespace

/* tcp_log_open - start the connection's session log when logging is on. */
void tcp_log_open(TcpSession *session)
{
    char setting[TV_PATH_MAX];
    char prefix[TCP_PREFIX_MAX];
    char dir[TV_PATH_MAX];
    if (session->log_fd >= 0 ||
        !tcp_logging_snapshot(setting, sizeof setting, prefix, sizeof prefix))
        return;
    if (!log_directory(setting, dir, sizeof dir))
        return;

    time_t now = time(nullptr);
    struct tm tm;
    char stamp[32];
    localtime_r(&now, &tm);
    strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);

    for (int attempt = 0; attempt < LOG_NAME_TRIES; attempt++) {
        unsigned serial =
            (unsigned)(g_log_serial.fetch_add(1, std::memory_order_relaxed) % 1000000);
        char path[PATH_MAX];
        int n = snprintf(path, sizeof path, "%s/%s%s-%06u.log", dir, prefix, stamp, serial);
        if (n < 0 || (size_t)n >= sizeof path)
            return;
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            session->log_fd = fd;
            char date[32];
            strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
            tcp_log_note(session, "-- ", "session log of %s, opened %s", session->client_name,
                         date);
            return;
        }
        if (errno != EEXIST)
            return;
    }
}

/* tcp_log_close - end the connection's session log. */
void tcp_log_close(TcpSession *session)
{
    if (session->log_fd >= 0) {
        close(session->log_fd);
        session->log_fd = -1;
    }
}

/* tcp_log_text - one log line per line of text, each behind marker (">> ", "<< "). */
void tcp_log_text(TcpSession *session, const char *marker, const char *text, size_t size)
{
    if (session->log_fd < 0 || size == 0)
        return;
    std::string out;
    out.reserve(size + 64);
    size_t pos = 0;
    while (pos < size) {
        const char *start = text + pos;
        const char *nl = (const char *)memchr(start, '\n', size - pos);
        size_t len = nl ? (size_t)(nl - start) : size - pos;
        pos += len + (nl ? 1 : 0);
        if (len > 0 && start[len - 1] == '\r')
            len--;
        append_clock(out);
        out += marker;
        for (size_t i = 0; i < len; i++) {
            unsigned char c = (unsigned char)start[i];
            out += (c < 0x20 && c != '\t') || c == 0x7f ? '.' : (char)c;
        }
        out += '\n';
    }
    write_fully(session->log_fd, out);
}

/* tcp_log_note - one formatted line behind marker ("-- ", "!! "). */
void tcp_log_note(TcpSession *session, const char *marker, const char *format, ...)
{
    if (session->log_fd < 0)
        return;
    char text[LOG_NOTE_MAX];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0)
        return;
    size_t len = (size_t)n < sizeof text ? (size_t)n : sizeof text - 1;
    tcp_log_text(session, marker, text, len);
}
