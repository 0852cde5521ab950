/*
 * smtp_session.cpp - the frame of every SMTP conversation: read_reply reads one
 * server reply of any number of lines, open_session connects, reads the
 * greeting and introduces the module (EHLO, else HELO) while it collects the
 * server's extensions into the capability mask, repeat_ehlo introduces the
 * module again once STARTTLS is up, close_session says QUIT and closes. For
 * a relay of a route that speaks TLS from the first byte, open_session runs
 * the TLS handshake (with the relay's name and certificate check) before it
 * reads the greeting. The AUTH mechanisms an EHLO reply offers are noted
 * beside the mask (SessionNotes), which stays as it always was.
 *
 * Serves the delivery job (all four, and read_reply for the STARTTLS reply)
 * and the mail transaction (read_reply for every reply).
 *
 * Only the first character of a reply is judged; no reply code is parsed as a
 * number. The greeting is not judged at all. Every read and write waits for the
 * network library's global time-out, and a whole reply (its first line and
 * every continuation line) must come within TIMEOUT and within 500 lines: a
 * server that trickles continuation lines, or streams them without end, fails
 * like a server that does not answer. A line longer than the buffer it is read
 * into is still one line: the buffer keeps its start, the rest is read and
 * dropped (up to 65536 characters), so that every later line and reply stays
 * in step with the command it answers.
 *
 * Return contract: read_reply the library's positive count for the first line,
 * -1 when any line of the reply could not be read; open_session and
 * repeat_ehlo 1 or -1; close_session always 1. open_session closes the
 * connection on every failure after it opened and writes the handshake message
 * to the console history; repeat_ehlo never closes.
 * Talks to the network library (g_net), config/settings (HELO, MYNAME) and the
 * job buffers (progress_printf without a node, i.e. the console history).
 */
#include "smtp/smtp_session.h"

#include <strings.h>

#include <cctype>
#include <chrono>
#include <climits>
#include <cstring>

#include "config/settings.h"
#include "core/network_library.h"
#include "delivery/job_slot.h"
#include "platform/baselib.h"
#include "smtp/client_auth.h"

namespace {

constexpr int kSessionLine = 1024; /* open_session, close_session */
constexpr int kSecureLine = 8192;  /* repeat_ehlo */
constexpr int kScratchLine = 1024; /* read_reply's continuation lines */
constexpr int kScratchRead = 1023;
constexpr int kClientName = 256;
constexpr int kReplyLinesMax = 500;      /* the most lines one reply may have */
constexpr long kOverlongLineMax = 65536; /* the longest reply line read to its end */
constexpr int32_t kLibraryTimeout = 30;  /* the network library's own time-out */

/* What is left of one reply's bounds: its time and its lines; and which size
 * bound the reply passed, if it did. */
struct ReplyBound {
    std::chrono::steady_clock::time_point deadline;
    int lines;
    const char *too_long = nullptr; /* for the note of a failed opening */
};

// reply_bound - the bounds of a reply whose first line is awaited now.
ReplyBound reply_bound()
{
    return ReplyBound{std::chrono::steady_clock::now() + std::chrono::seconds(reply_time_limit()),
                      0};
}

// piece_within - one piece of a line (tcp_gets_within) in what is left of the
// reply's time; 0 or less when the time ran out (a note goes to the session
// log) or the read failed.
int piece_within(TcpSession *session, char *buffer, int size, const ReplyBound *bound)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    bound->deadline - std::chrono::steady_clock::now())
                    .count();
    int result =
        left > 0 ? g_net.tcp_gets_within(session, buffer, size,
                                         static_cast<int32_t>(left > INT32_MAX ? INT32_MAX : left))
                 : 0;
    if (result < 1 && std::chrono::steady_clock::now() >= bound->deadline)
        g_net.tcp_debug_fprintf(session, "!! the reply did not end within TIMEOUT - giving up.");
    return result;
}

// cut_short - whether a piece of count characters read into a buffer of size
// is only the start of its line: it filled the buffer and has no line end.
bool cut_short(const char *piece, int count, int size)
{
    return count >= size - 1 && piece[count - 1] != '\n';
}

// drop_rest_of_line - read and drop what is left of a line longer than the
// caller's buffer, so that the next read starts at the next line (the
// library hands a long line out in pieces). 1, or 0 or less when a read
// failed, the reply's time ran out or the line goes on beyond
// kOverlongLineMax characters (a note goes to the session log).
int drop_rest_of_line(TcpSession *session, int kept, ReplyBound *bound)
{
    char scratch[kScratchLine];
    long dropped = kept;
    for (;;) {
        int result = piece_within(session, scratch, sizeof scratch, bound);
        if (result < 1)
            return result;
        dropped += result;
        if (!cut_short(scratch, result, sizeof scratch))
            return 1;
        if (dropped > kOverlongLineMax) {
            g_net.tcp_debug_fprintf(session,
                                    "!! a reply line goes on beyond 65536 characters - giving up.");
            bound->too_long = "Reply too long: a line of the server's reply went on beyond "
                              "65536 characters.";
            return -1;
        }
    }
}

// bounded_line - the next line of a reply within its bounds: the library's
// count for what the buffer keeps of it (a longer line's first size-1
// characters; the rest is read and dropped), or 0 or less when the reply ran
// out of time or lines (a note goes to the session log) or a read failed.
int bounded_line(TcpSession *session, char *buffer, int size, ReplyBound *bound)
{
    if (++bound->lines > kReplyLinesMax) {
        g_net.tcp_debug_fprintf(session, "!! the reply goes on beyond 500 lines - giving up.");
        bound->too_long = "Reply too long: the server's reply went on beyond 500 lines.";
        return -1;
    }
    int result = piece_within(session, buffer, size, bound);
    if (result < 1 || !cut_short(buffer, result, size))
        return result;
    int rest = drop_rest_of_line(session, result, bound);
    return rest < 1 ? rest : result;
}

/* EHLO keywords, compared as prefixes without regard to case, and their bits. */
const char *const kEhloKeywords[] = {"SIZE", "8BITMIME", "ETRN", "STARTTLS"};
const uint32_t kEhloBits[] = {CAP_SIZE, CAP_8BITMIME, CAP_ETRN, CAP_STARTTLS};
constexpr int kEhloKeywordCount = sizeof kEhloKeywords / sizeof kEhloKeywords[0];

// continues - whether a reply line announces more lines: it begins with a digit
// and its fourth character is "-".
bool continues(const char *line)
{
    if (!isdigit(static_cast<unsigned char>(line[0])))
        return false;
    if (line[1] == '\0' || line[2] == '\0')
        return false;
    return line[3] == '-';
}

// ehlo_line_continues - whether an EHLO reply line announces more lines: its
// fourth character is "-", whatever the first three are.
bool ehlo_line_continues(const char *line)
{
    return line[0] != '\0' && line[1] != '\0' && line[2] != '\0' && line[3] == '-';
}

// ehlo_keyword_bits - the capability bits an EHLO reply line announces: the text
// behind its first four characters, white space skipped, matched as a prefix.
uint32_t ehlo_keyword_bits(const char *line)
{
    if (std::strlen(line) < 4)
        return 0;
    const char *word = skipws(line + 4);
    uint32_t bits = 0;
    for (int i = 0; i < kEhloKeywordCount; i++)
        if (strncasecmp(word, kEhloKeywords[i], std::strlen(kEhloKeywords[i])) == 0)
            bits |= kEhloBits[i];
    if (g_settings.pipelining.load() != 0 && strncasecmp(word, "PIPELINING", 10) == 0)
        bits |= CAP_PIPELINING;
    return bits;
}

// ehlo_size_limit - the number a SIZE line announces (RFC 1870), 0 for none
// or for another line; beyond 32 bits it saturates.
uint32_t ehlo_size_limit(const char *line)
{
    if (std::strlen(line) < 4)
        return 0;
    const char *word = skipws(line + 4);
    if (strncasecmp(word, "SIZE", 4) != 0)
        return 0;
    const char *digits = skipws(word + 4);
    uint64_t n = 0;
    for (; isdigit(static_cast<unsigned char>(*digits)) && n <= UINT32_MAX; digits++)
        n = n * 10 + static_cast<uint64_t>(*digits - '0');
    return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}

// read_ehlo_lines - read the lines that follow an accepted EHLO's first line
// (in buffer) within the reply's bounds and add the bits each announces, and
// the SIZE limit; 1, or -1 when a read fails or the bounds are exceeded.
int read_ehlo_lines(TcpSession *session, char *buffer, int size, uint32_t *mask,
                    SessionNotes *notes, ReplyBound *bound)
{
    while (ehlo_line_continues(buffer)) {
        if (bounded_line(session, buffer, size, bound) < 1)
            return -1;
        *mask |= ehlo_keyword_bits(buffer);
        if (notes && ehlo_keyword_bits(buffer) & CAP_SIZE)
            notes->size_limit = ehlo_size_limit(buffer);
        if (notes)
            notes->auth |= auth_mechanisms_of(buffer);
    }
    return 1;
}

// note_refusal - a reply of the 4 or 5 class becomes the opening's refusal.
void note_refusal(SessionNotes *notes, const char *reply)
{
    if (!notes || (reply[0] != '4' && reply[0] != '5'))
        return;
    bounded_copy(notes->refusal, sizeof notes->refusal, reply, -1);
    trim_newline(notes->refusal);
}

// handshake_failed - the console line naming the server, then close: -1. A
// reply past its size bound is the opening's note, so that the failure is not
// taken for a network error.
int handshake_failed(TcpSession *session, const char *server, SessionNotes *notes = nullptr,
                     const ReplyBound *bound = nullptr)
{
    if (notes && bound && bound->too_long)
        bounded_copy(notes->refusal, sizeof notes->refusal, bound->too_long, -1);
    char text[256];
    bounded_format(text, sizeof text, nullptr, "Connection error during handshake with %.200s.\n",
                   server ? server : "");
    progress_printf(nullptr, "%s", text);
    g_net.tcp_close_connection(session);
    return -1;
}

} // namespace

// client_name - the name the module gives after EHLO and HELO.
const char *client_name(char *out, int size)
{
    if (!out || size < 1)
        return "";
    const char *name = setting_is_set_nonempty(g_settings.helo) ? setting_text(g_settings.helo)
                                                                : setting_text(g_settings.myname);
    bounded_copy(out, size, name ? name : "", -1);
    return out;
}

namespace {

// read_bounded_reply - one server reply within bound; the first line stays in
// buffer.
int read_bounded_reply(TcpSession *session, char *buffer, int size, ReplyBound *bound)
{
    int result = bounded_line(session, buffer, size, bound);
    if (result < 1)
        return -1;
    char scratch[kScratchLine];
    const char *line = buffer;
    while (continues(line)) {
        if (bounded_line(session, scratch, kScratchRead, bound) < 1)
            return -1;
        line = scratch;
    }
    return result;
}

} // namespace

// read_reply - one server reply within its bounds; the first line stays in
// buffer.
int read_reply(TcpSession *session, char *buffer, int size)
{
    ReplyBound bound = reply_bound();
    return read_bounded_reply(session, buffer, size, &bound);
}

// reply_time_limit - TIMEOUT while it is 1 or more, else the library's own.
int32_t reply_time_limit()
{
    int32_t seconds = g_settings.timeout.load();
    return seconds < 1 ? kLibraryTimeout : seconds;
}

// open_session - connect, read the greeting and introduce the module.
int open_session(TcpSession *session, const char *server, int port, int use_ehlo, uint32_t *mask,
                 SessionNotes *notes, const RelayOpening *relay)
{
    if (notes) {
        notes->size_limit = 0;
        notes->refusal[0] = '\0';
        notes->auth = 0;
        notes->tls_failed = 0;
    }
    if (g_net.tcp_open_connection(server, port, session) < 1)
        return -1;
    if (relay && relay->tls_on_connect) {
        char why[SESSION_REFUSAL_SIZE];
        int tls = g_net.tcp_tls_named(session, relay->name, relay->ca_file, relay->verify, why,
                                      sizeof why);
        if (tls != 1) {
            if (notes) {
                notes->tls_failed = tls == -2 ? -2 : -1;
                bounded_copy(notes->refusal, sizeof notes->refusal, why, -1);
            }
            return handshake_failed(session, server);
        }
    }

    char buffer[kSessionLine];
    ReplyBound greeting = reply_bound();
    if (read_bounded_reply(session, buffer, sizeof buffer, &greeting) < 1)
        return handshake_failed(session, server, notes, &greeting);
    /* The greeting's code is not looked at: even a 554 greeting is answered.
     * Should the handshake fail, it is what the server said. */
    note_refusal(notes, buffer);

    *mask = 0;
    char name[kClientName];
    client_name(name, sizeof name);

    if (use_ehlo) {
        if (g_net.tcp_bprintf(0, session, "EHLO %s\r\n", name) < 1)
            return handshake_failed(session, server);
        ReplyBound bound = reply_bound();
        if (bounded_line(session, buffer, sizeof buffer, &bound) < 1)
            return handshake_failed(session, server, notes, &bound);
        if (buffer[0] == '2') {
            *mask |= CAP_EHLO;
            if (read_ehlo_lines(session, buffer, sizeof buffer, mask, notes, &bound) < 1)
                return handshake_failed(session, server, notes, &bound);
            return 1;
        }
        note_refusal(notes, buffer);
        if (buffer[0] == '4')
            return handshake_failed(session, server);
        /* A server that does not know EHLO: fall back to HELO; the rest of its
         * reply stays unread. */
    }

    if (g_net.tcp_bprintf(0, session, "HELO %s\r\n", name) < 1)
        return handshake_failed(session, server);
    ReplyBound helo = reply_bound();
    if (read_bounded_reply(session, buffer, sizeof buffer, &helo) < 1)
        return handshake_failed(session, server, notes, &helo);
    if (buffer[0] != '2') {
        note_refusal(notes, buffer);
        return handshake_failed(session, server);
    }
    return 1;
}

// repeat_ehlo - the second EHLO after STARTTLS; the mask is renewed.
int repeat_ehlo(TcpSession *session, uint32_t *mask, SessionNotes *notes)
{
    char name[kClientName];
    client_name(name, sizeof name);
    if (g_net.tcp_bprintf(0, session, "EHLO %s\r\n", name) < 1)
        return -1;
    char buffer[kSecureLine];
    ReplyBound bound = reply_bound();
    if (bounded_line(session, buffer, sizeof buffer, &bound) < 1)
        return -1;
    if (buffer[0] == '2') {
        /* The plain session's extensions no longer count. */
        *mask = CAP_EHLO;
        if (notes) {
            notes->size_limit = 0;
            notes->auth = 0;
        }
        return read_ehlo_lines(session, buffer, sizeof buffer, mask, notes, &bound);
    }
    if (buffer[0] == '4')
        return -1;
    return 1; /* not understood: the plain session's mask stands, no HELO */
}

// close_session - QUIT (its reply read, not judged) and close the connection.
int close_session(TcpSession *session)
{
    if (g_net.tcp_bputs(0, session, "QUIT\r\n") > 0) {
        char buffer[kSessionLine];
        read_reply(session, buffer, sizeof buffer);
    }
    g_net.tcp_close_connection(session);
    return 1;
}
