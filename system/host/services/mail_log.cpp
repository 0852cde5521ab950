/*
 * mail_log.cpp - the mail log's lines (mail_log.h): formatted here once,
 * written into the host's log and sent as syslog datagrams of facility mail,
 * priority info (warning for deferred, err for bounced and expired), tagged
 * "tolvane[pid]", to the syslog socket; and read back by parse_mail_line.
 *
 * Serves queue_message, job_close, the queue's administration and finishing,
 * and `tolvane log summary`. A socket that is absent, refuses or is full (a
 * daemon that does not read) loses the datagram, nothing else; a socket that
 * could not be connected is tried again a second later (on a machine without
 * a syslog daemon every line would otherwise make and close a socket), one
 * that refused a datagram at the next line.
 */
#include "system/host/services/mail_log.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "system/host/services/host_log.h"
#include "system/host/settings/host_settings.h"

namespace tolvane::host {

namespace {

constexpr size_t kTextMax = 1800; /* a line's text; the host log's lines hold 2,048 */
constexpr size_t kReplyMax = 900; /* the reply's share of it */
constexpr int kFacilityMail = 2;
constexpr int kPriorityErr = 3, kPriorityWarning = 4, kPriorityInfo = 6;

std::mutex g_syslog_mutex;
int g_syslog_fd = -1;
std::string g_syslog_connected; /* the path g_syslog_fd is connected to */
/* when the last connection to g_syslog_connected failed; none: never */
std::chrono::steady_clock::time_point g_syslog_failed{};
constexpr std::chrono::seconds kSyslogRetry{1};

/* one_line - text with control characters as spaces, cut to at most max bytes. */
std::string one_line(const std::string &text, size_t max)
{
    std::string out = text.substr(0, max);
    for (char &c : out)
        if ((unsigned char)c < 32 || c == 127)
            c = ' ';
    return out;
}

/* bracketed - an address as the log writes it: <address>. */
std::string bracketed(const std::string &address)
{
    /* built piece by piece: GCC 12 warns falsely (-Wrestrict) on "<" + text + ">" */
    std::string out = "<";
    if (address != "<>")
        out += one_line(address, 320);
    out += '>';
    return out;
}

/* seconds_text - a time with two decimals ("0.25"), at least 0. */
std::string seconds_text(double seconds)
{
    char text[32];
    snprintf(text, sizeof text, "%.2f", seconds > 0 ? seconds : 0.0);
    return text;
}

/* connect_syslog - a datagram socket connected to path; -1 when it cannot be. */
int connect_syslog(const std::string &path)
{
    struct sockaddr_un addr = {};
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        return -1;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, path.size());
    if (connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* send_syslog - one datagram "<PRI>Mmm dd hh:mm:ss tolvane[pid]: text"; true sent. */
bool send_syslog(int priority, const std::string &text)
{
    std::string path = syslog_socket_path();
    if (path.empty())
        return false;
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
    char head[96];
    snprintf(head, sizeof head, "<%d>%s tolvane[%d]: ", kFacilityMail * 8 + priority, stamp,
             (int)getpid());
    std::string datagram = head + text;
    std::lock_guard<std::mutex> hold(g_syslog_mutex);
    for (int attempt = 0; attempt < 2; attempt++) {
        if (g_syslog_fd < 0 || g_syslog_connected != path) {
            auto now_steady = std::chrono::steady_clock::now();
            if (g_syslog_fd < 0 && g_syslog_connected == path &&
                g_syslog_failed != std::chrono::steady_clock::time_point{} &&
                now_steady - g_syslog_failed < kSyslogRetry)
                return false;
            if (g_syslog_fd >= 0)
                close(g_syslog_fd);
            g_syslog_fd = connect_syslog(path);
            g_syslog_connected = path;
            g_syslog_failed =
                g_syslog_fd < 0 ? now_steady : std::chrono::steady_clock::time_point{};
            if (g_syslog_fd < 0)
                return false;
        }
        /* never wait for a syslog daemon that does not read: the line is lost there
         * (the host's log has it) rather than a delivery held up */
        if (send(g_syslog_fd, datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0)
            return true;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return false;
        /* the syslog daemon restarted: connect anew once */
        close(g_syslog_fd);
        g_syslog_fd = -1;
    }
    return false;
}

/* write_line - text into the host's log and to syslog; the journal or standard
 * error get it from the host's log only when syslog did not take it. */
void write_line(int priority, const std::string &text)
{
    bool sent = send_syslog(priority, text);
    host_log_text(text.c_str(), !sent);
}

} // namespace

std::string syslog_socket_path()
{
    const char *env = getenv("TOLVANE_SYSLOG_SOCKET");
    std::string path = env ? env : g_host_settings.syslog_socket;
    return path == "none" ? "" : path;
}

std::string dsn_of(const std::string &text, const std::string &status)
{
    char wanted = status == "sent" ? '2' : status == "bounced" ? '5' : '4';
    for (size_t i = 0; i + 5 <= text.size(); i++) {
        if (text[i] != wanted || text[i + 1] != '.' ||
            (i > 0 && !isspace((unsigned char)text[i - 1])))
            continue;
        size_t j = i + 2, digits = 0;
        while (j < text.size() && isdigit((unsigned char)text[j]) && digits < 3)
            j++, digits++;
        if (digits == 0 || j >= text.size() || text[j] != '.')
            continue;
        size_t k = j + 1;
        digits = 0;
        while (k < text.size() && isdigit((unsigned char)text[k]) && digits < 3)
            k++, digits++;
        if (digits == 0 || (k < text.size() && !isspace((unsigned char)text[k])))
            continue;
        return text.substr(i, k - i);
    }
    if (status == "sent")
        return "2.0.0";
    if (status == "expired")
        return "4.4.7";
    return status == "bounced" ? "5.0.0" : "4.0.0";
}

std::string format_queued(const QueuedLine &line)
{
    std::string text = line.id + ": from=" + bracketed(line.sender) +
                       ", size=" + std::to_string(line.size) +
                       ", nrcpt=" + std::to_string(line.recipients);
    if (!line.message_id.empty())
        text += ", message-id=" + one_line(line.message_id, 300);
    if (!line.origin.empty())
        text += ", " + one_line(line.origin, 300);
    return text;
}

std::string format_outcome(const OutcomeLine &line)
{
    std::string text = line.id + ": to=" + bracketed(line.to);
    if (!line.orig_to.empty())
        text += ", orig_to=" + bracketed(line.orig_to);
    if (line.relay_address.empty())
        text += ", relay=none";
    else
        text += ", relay=" + one_line(line.relay_name, 64) + "[" + line.relay_address +
                "]:" + std::to_string(line.port);
    text += ", delay=" + seconds_text(line.delay) + ", delays=" + seconds_text(line.in_queue) +
            "/" + seconds_text(line.connecting) + "/" + seconds_text(line.transmitting);
    text += ", dsn=" + (line.dsn.empty() ? dsn_of(line.reply, line.status) : line.dsn);
    text += ", status=" + line.status + " (" + one_line(line.reply, kReplyMax) + ")";
    return text.substr(0, kTextMax);
}

void mail_log_queued(const QueuedLine &line)
{
    write_line(kPriorityInfo, format_queued(line));
}

void mail_log_outcome(const OutcomeLine &line)
{
    int priority = line.status == "sent"       ? kPriorityInfo
                   : line.status == "deferred" ? kPriorityWarning
                                               : kPriorityErr;
    write_line(priority, format_outcome(line));
}

void mail_log_removed(const std::string &id)
{
    write_line(kPriorityInfo, id + ": removed");
}

/* queue_id_at - the length of a queue id ("8 or more hexadecimal digits, then
 * ': '") at text[at]; 0 when there is none. */
static size_t queue_id_at(const std::string &text, size_t at)
{
    size_t i = at;
    while (i < text.size() && isxdigit((unsigned char)text[i]))
        i++;
    if (i - at < 8 || text.compare(i, 2, ": ") != 0)
        return 0;
    return i - at;
}

bool parse_mail_line(const std::string &line, MailLine *out)
{
    /* the id stands first, or after a host log's "date time [pid] " or a
     * syslog "tolvane[pid]: " */
    size_t at = std::string::npos, length = 0;
    for (size_t i = 0; i < line.size() && i < 200; i++) {
        if (i > 0 && line[i - 1] != ' ')
            continue;
        length = queue_id_at(line, i);
        if (length) {
            at = i;
            break;
        }
    }
    if (at == std::string::npos)
        return false;
    MailLine m;
    m.id = line.substr(at, length);
    std::string rest = line.substr(at + length + 2);
    if (rest == "removed") {
        m.fields["event"] = "removed";
        *out = m;
        return true;
    }
    size_t pos = 0;
    while (pos < rest.size()) {
        size_t eq = rest.find('=', pos);
        if (eq == std::string::npos)
            return false;
        std::string key = rest.substr(pos, eq - pos);
        for (char c : key)
            if (!isalnum((unsigned char)c) && c != '_' && c != '-')
                return false;
        size_t value_start = eq + 1, end;
        if (key == "status") {
            /* the status word, then the reply in parentheses to the line's end */
            size_t open = rest.find(" (", value_start);
            end = rest.size();
            if (open != std::string::npos && rest.back() == ')') {
                m.fields["reply"] = rest.substr(open + 2, rest.size() - open - 3);
                m.fields[key] = rest.substr(value_start, open - value_start);
            } else {
                m.fields[key] = rest.substr(value_start);
            }
        } else {
            size_t search = value_start;
            if (search < rest.size() && rest[search] == '<')
                search = rest.find('>', search);
            end = search == std::string::npos ? std::string::npos : rest.find(", ", search);
            if (end == std::string::npos)
                end = rest.size();
            m.fields[key] = rest.substr(value_start, end - value_start);
        }
        pos = end + 2;
    }
    if (m.fields.empty())
        return false;
    m.fields["event"] = m.fields.count("to") ? "outcome" : "queued";
    *out = m;
    return true;
}

} // namespace tolvane::host
