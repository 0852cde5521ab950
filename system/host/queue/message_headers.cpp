/*
 * message_headers.cpp - finding, reading and completing the header section of
 * a message (see message_headers.h).
 *
 * Serves the submit and sendmail commands and queue/submission.cpp.
 */
#include "system/host/queue/message_headers.h"

#include <atomic>
#include <cctype>
#include <ctime>
#include <unistd.h>

#include "system/host/listener/sasl.h"
#include "system/host/services/dates.h"
#include "system/host/util/clock.h"
#include "system/host/util/text.h"

namespace tolvane::host {

/* header_end - the index just after the empty line that ends the headers
 * (the size when there is none). */
size_t header_end(std::string_view m)
{
    size_t pos = 0;
    while (pos < m.size()) {
        size_t end = m.find('\n', pos);
        size_t line_end = end == std::string::npos ? m.size() : end;
        size_t len = line_end - pos;
        if (len == 0 || (len == 1 && m[pos] == '\r'))
            return end == std::string::npos ? m.size() : end + 1;
        if (end == std::string::npos)
            return m.size();
        pos = end + 1;
    }
    return m.size();
}

/* parse_headers - the header fields of the block ending at limit. */
std::vector<Header> parse_headers(std::string_view m, size_t limit)
{
    std::vector<Header> out;
    size_t pos = 0;
    while (pos < limit) {
        size_t end = m.find('\n', pos);
        size_t next = end == std::string::npos || end + 1 > limit ? limit : end + 1;
        std::string line(m.substr(pos, next - pos));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        if (line.empty())
            break;
        if ((line[0] == ' ' || line[0] == '\t') && !out.empty()) {
            /* appended piece by piece: "text" + a temporary string gives GCC 12 a
             * false -Wrestrict in Release builds */
            out.back().value += ' ';
            out.back().value += trim(line);
            out.back().end = next;
        } else {
            Header h;
            size_t colon = line.find(':');
            h.name = trim(colon == std::string::npos ? line : line.substr(0, colon));
            h.value = colon == std::string::npos ? "" : trim(line.substr(colon + 1));
            h.begin = pos;
            h.end = next;
            out.push_back(h);
        }
        pos = next;
    }
    return out;
}

bool has_header(const std::vector<Header> &headers, const char *name)
{
    for (const Header &h : headers)
        if (iequals(h.name, name))
            return true;
    return false;
}

/* display_name - a full name as an RFC 5322 phrase: quoted when it holds
 * specials, encoded (RFC 2047) when it is not ASCII. */
static std::string display_name(const std::string &name)
{
    bool ascii = true, plain = true;
    for (char c : name) {
        unsigned char u = (unsigned char)c;
        ascii = ascii && u < 128;
        plain = plain && (isalnum(u) || u == ' ' || u == '-' || u == '.' || u == '\'');
    }
    if (!ascii)
        return "=?UTF-8?B?" + listener::base64_encode(name) + "?=";
    if (plain)
        return name;
    std::string quoted = "\"";
    for (char c : name) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

std::string missing_headers(const std::string &message, const std::string &sender,
                            const std::string &sender_name, const std::string &host)
{
    static std::atomic<unsigned long> serial{0};
    std::vector<Header> headers = parse_headers(message, header_end(message));
    std::string out;
    if (!has_header(headers, "From")) {
        std::string address = sender.empty() ? "MAILER-DAEMON@" + host : sender;
        out += "From: " +
               (sender_name.empty() ? address : display_name(sender_name) + " <" + address + ">") +
               "\n";
    }
    int64_t now = unix_time_now();
    if (!has_header(headers, "Date"))
        out += "Date: " + rfc5322_date(now) + "\n";
    if (!has_header(headers, "Message-ID"))
        out += "Message-ID: <" + std::to_string(now) + "." + std::to_string(getpid()) + "." +
               std::to_string(serial.fetch_add(1)) + "@" + host + ">\n";
    return out;
}

} // namespace tolvane::host
