/*
 * transaction.cpp - one mail transaction over an open, introduced session:
 * MAIL FROM (the sender completed with MYNAME when it has no domain, SIZE when
 * the server offers it), one RCPT TO for every pending recipient of the job
 * that lists the group's server, DATA, and the message: a Received header in
 * front, the corrected From and Reply-To headers in place of the originals and
 * their folds, the X-TRANSCRIPT-TO header left out, a Comment and a Date header
 * inserted when the message has no Date, dot-stuffing, every line cut to 2048
 * characters, and the end marker.
 *
 * Serves the delivery job, once per connection, with the message data rewound.
 * Each step sends, reads and branches on the reply's class here; what a reply
 * or a failure does to the recipients (their statuses, the statistics, the
 * notes) is smtp/recipient_outcome's. The delivery job retries the group when
 * this gives 0.
 *
 * With the PIPELINING setting on and a server that offers it (RFC 2920), MAIL,
 * the RCPTs and DATA go out in one write (in windows of kPipelineWindow
 * RCPTs, DATA with the last), and the replies are read in order afterwards:
 * each is judged exactly as the step-by-step dialogue judges it, with the
 * recipient it answers in hand again. Where that dialogue would have stopped
 * (MAIL refused, a 42x to RCPT, nobody accepted), the replies still due are
 * read and passed over; a DATA that the server answered 354 all the same is
 * abandoned by closing the connection, so that no message goes out.
 *
 * Texts handed to the server are single lines: a sender or recipient text is
 * taken only up to its first CR or LF. When the host hands out clearly less
 * message data than the size announces, the end marker is not sent and the
 * connection is closed, so that the server drops the incomplete message.
 *
 * Return contract: 1 the server accepted the message (or no recipient was
 * accepted at RCPT, and no DATA was sent); 0 failed for now (network failure,
 * 42x to RCPT, a MAIL reply of the 4 or no known class, a DATA reply outside
 * the 2, 3 and 5 classes, a 4 reply after the data, incomplete message data);
 * -1 refused for good (a 5 reply to MAIL, to DATA or after the data). The
 * caller's accepted count grows only on acceptance after the data.
 * Talks to the host (g_host: the job record, recipients, message lines,
 * dates), the network library (g_net), smtp/smtp_session (read_reply,
 * client_name), smtp/header_correction, smtp/recipient_outcome,
 * smtp/failure_report (recipient_lists_server), the job buffers (progress and
 * transcript lines), diag/general_log, core/statistics and config/settings
 * (MYNAME, HELO, LOGFILE, LOG_VERBOSE).
 */
#include "smtp/transaction.h"

#include <strings.h>

#include <cstring>

#include "config/settings.h"
#include "core/host_interface.h"
#include "core/network_library.h"
#include "core/statistics.h"
#include "core/version.h"
#include "delivery/job_slot.h"
#include "diag/general_log.h"
#include "smtp/failure_report.h"
#include "smtp/header_correction.h"
#include "smtp/recipient_outcome.h"
#include "smtp/smtp_session.h"

namespace {

constexpr int kCommandBuffer = 8192; /* MAIL and RCPT commands */
constexpr int kReplyBuffer = 8192;   /* the server's replies */
constexpr int kTextBuffer = 256;     /* a failure text for the notes */
constexpr int kReceivedBuffer = 8192;
constexpr int kCorrectedBuffer = 1024;
constexpr int kCorrectedSize = 1023;
constexpr int kLineBuffer = 8192; /* byte 0 kept for the stuffing dot */
constexpr int kLineRead = 8188;
constexpr int kLineChars = 8187;
constexpr int kSenderChars = 255;
constexpr int kBareSender = 511;
constexpr int kRecipientChars = 8000;
constexpr int kClientName = 256;
constexpr int kDateLines = 512;       /* the Comment line with the client name, and the Date line */
constexpr size_t kWireLineMax = 2048; /* the longest line sent, a stuffing dot included */
constexpr int kPipelineWindow = 100;  /* RCPTs sent before their replies are read */

const char kSendingHost[] = "Spooler";
const char kSoftware[] = MODULE_PRODUCT " v" MODULE_VERSION;

/* How a step of the transaction ended: on to the next step, or the end of the
 * call with one of its results. */
enum class Step { next, done, retry, refused };

/* One transaction's working state. */
struct Transaction {
    TcpSession *session;
    ListNode *node;
    JobSlot *slot;
    JobHandle job;
    uint32_t server;                       /* the group's server */
    char server_text[JOBSLOT_SERVER_SIZE]; /* the slot's server text, for the texts */
    uint32_t mask;
    uint32_t size_limit;   /* the largest message the server takes; 0: no limit */
    int32_t job_flags;     /* job_get_flags, -1 when the host does not know the job */
    int accepted;          /* recipients accepted at RCPT */
    RecipientGroup *group; /* the recipients this transaction carries */
    RecipientGroup own_group;
    OutcomeScope outcome; /* what the outcomes of this transaction concern */
    int lines_read;       /* message lines read so far */
    JobInfo info;
    char job_id[JOBINFO_JOB_ID_SIZE];
    char name[kClientName];
    char command[kCommandBuffer];
    char reply[kReplyBuffer];
    char received[kReceivedBuffer]; /* the Received header this message goes out with */
    char from_fix[kCorrectedBuffer];
    char reply_fix[kCorrectedBuffer];
    char date_lines[kDateLines]; /* the Comment and Date lines put in; "" none */
    char line[kLineBuffer];
};

/* What a line among the message headers is to the data step. */
enum class HeaderLine { end_of_headers, left_out, date, replaced, other };

// starts_with - whether text begins with prefix, case ignored.
bool starts_with(const char *text, const char *prefix)
{
    return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

// single_line - at most max_chars characters of text into out (size bytes),
// ending before the first CR or LF.
void single_line(char *out, int size, const char *text, int max_chars)
{
    bounded_copy(out, size, text ? text : "", max_chars);
    out[std::strcspn(out, "\r\n")] = '\0';
}

// log_verbose - a class T line of the dialogue, only while LOG_VERBOSE is not 0.
void log_verbose(const Transaction &t, const char *text)
{
    if (g_settings.log_verbose.load() != 0)
        log_line(setting_text(g_settings.logfile), static_cast<long>(t.slot->serial), 'T', "%.80s",
                 text);
}

// step_of - the step that ends the call with a transaction result.
Step step_of(int result)
{
    return result == TRANSACTION_REFUSED ? Step::refused : Step::retry;
}

// network_failure - the connection failed where the dialogue stood.
Step network_failure(Transaction &t, NetworkFailure where)
{
    return step_of(outcome_network_failure(t.outcome, where));
}

// data_write_failure - a failure while the message goes out.
Step data_write_failure(Transaction &t)
{
    g_net.tcp_flush(t.session);
    return network_failure(t, NetworkFailure::data_sent);
}

// append - text behind what buffer (size bytes) holds, cut to fit.
void append(char *buffer, size_t size, const char *text)
{
    size_t n = std::strlen(buffer);
    bounded_copy(buffer + n, static_cast<int32_t>(size - n), text, -1);
}

// transmitted_size - the size of the message as it goes out: the host's size
// (CRLF line ends) and the Received header in front (RFC 1870).
int64_t transmitted_size(const Transaction &t)
{
    return static_cast<int64_t>(t.info.size) + static_cast<int64_t>(std::strlen(t.received)) +
           static_cast<int64_t>(std::strlen(t.date_lines));
}

// too_large - a message larger than the server's SIZE limit is not offered:
// the members fail for good with a note that names both sizes, as the
// server's 552 would have failed them.
Step too_large(Transaction &t)
{
    char text[kTextBuffer];
    bounded_format(text, sizeof text, nullptr,
                   "Message of %lld bytes not sent: server %.20s takes at most %lu bytes (SIZE).",
                   static_cast<long long>(transmitted_size(t)), t.server_text,
                   static_cast<unsigned long>(t.size_limit));
    return step_of(outcome_message_failure(t.outcome, MessageFailure::too_large, text));
}

// offers_size - whether MAIL declares the message's size.
bool offers_size(const Transaction &t)
{
    return (t.mask & (CAP_EHLO | CAP_SIZE)) == (CAP_EHLO | CAP_SIZE) && t.info.size > 0;
}

// mail_command - the MAIL FROM command in t.command, its line end included;
// its progress, transcript and verbose log lines written. Step::next, or the
// end when the message is too large for the server.
Step mail_command(Transaction &t)
{
    if (offers_size(t) && t.size_limit > 0 &&
        transmitted_size(t) > static_cast<int64_t>(t.size_limit))
        return too_large(t);
    char sender[kSenderChars + 1];
    single_line(sender, sizeof sender, t.info.sender, kSenderChars);
    if (!std::strchr(sender, '@') && !std::strstr(sender, "<>")) {
        char bare[kBareSender + 1];
        bare[0] = '\0';
        g_host->parse_address(bare, sender, kBareSender);
        bare[kBareSender] = '\0';
        const char *myname = setting_text(g_settings.myname);
        bounded_format(sender, sizeof sender, nullptr, "%.256s@%.200s", bare, myname ? myname : "");
    }
    if (std::strchr(sender, '<') && std::strchr(sender, '>'))
        bounded_format(t.command, sizeof t.command, nullptr, "MAIL FROM:%s", sender);
    else
        bounded_format(t.command, sizeof t.command, nullptr, "MAIL FROM:<%s>", sender);
    progress_line(t.node, t.command);

    if (offers_size(t)) {
        char size_part[32];
        bounded_format(size_part, sizeof size_part, nullptr, " SIZE=%lld",
                       static_cast<long long>(transmitted_size(t)));
        append(t.command, sizeof t.command, size_part);
    }
    if ((t.mask & (CAP_EHLO | CAP_8BITMIME)) == (CAP_EHLO | CAP_8BITMIME) && t.job_flags != -1 &&
        (t.job_flags & JOB_FLAG_8BIT))
        append(t.command, sizeof t.command, " BODY=8BITMIME"); /* RFC 6152 */
    log_verbose(t, t.command);
    transcript_line(t.node, TRANSCRIPT_SENT, t.command);
    append(t.command, sizeof t.command, "\r\n");
    return Step::next;
}

// mail_reply - what the reply to MAIL (in t.reply) does.
Step mail_reply(Transaction &t)
{
    transcript_line(t.node, TRANSCRIPT_RECEIVED, t.reply);
    if (t.reply[0] == '2') {
        log_verbose(t, t.reply);
        return Step::next;
    }
    return step_of(outcome_message_failure(t.outcome, MessageFailure::mail_reply, t.reply));
}

// mail_step - MAIL FROM and its reply.
Step mail_step(Transaction &t)
{
    Step step = mail_command(t);
    if (step != Step::next)
        return step;
    if (g_net.tcp_bputs(0, t.session, t.command) < 1)
        return network_failure(t, NetworkFailure::mail_sent);
    if (read_reply(t.session, t.reply, sizeof t.reply) < 1)
        return network_failure(t, NetworkFailure::mail_reply);
    return mail_reply(t);
}

// too_many_recipients - whether a 4 reply to RCPT puts the recipient off to a
// new transaction: "452" once the server has accepted others in this one
// (RFC 5321 4.5.3.1.10).
bool too_many_recipients(const Transaction &t)
{
    return t.accepted > 0 && std::strncmp(t.reply, "452", 3) == 0;
}

// rcpt_command - RCPT TO for the recipient in the record in t.command, its
// statistic, verbose log, progress and transcript lines written.
void rcpt_command(Transaction &t)
{
    count_statistic(STAT_RCPT_SENT);
    char recipient[kRecipientChars + 1];
    single_line(recipient, sizeof recipient, t.info.recipient, kRecipientChars);
    bounded_format(t.command, sizeof t.command, nullptr, "RCPT TO:<%s>\r\n", recipient);
    log_verbose(t, t.command);
    progress_line(t.node, t.command);
    transcript_line(t.node, TRANSCRIPT_SENT, t.command);
}

// rcpt_reply - what the reply to RCPT (in t.reply) does to the recipient in
// the record, the member.
Step rcpt_reply(Transaction &t, GroupMember *member)
{
    transcript_line(t.node, TRANSCRIPT_RECEIVED, t.reply);
    switch (t.reply[0]) {
    case '2':
        log_verbose(t, t.reply);
        outcome_delivered(t.outcome, member);
        t.accepted++;
        break;
    case '5':
        outcome_recipient_failure(t.outcome, RecipientFailure::refused, t.reply, member);
        break;
    case '4':
        if (t.reply[1] == '2') /* the server is in trouble: the transaction ends */
            return step_of(outcome_server_trouble(t.outcome, t.reply));
        if (too_many_recipients(t)) /* the delivery pass sends it in a new transaction */
            outcome_put_off(t.outcome, member, t.reply);
        else
            outcome_recipient_failure(t.outcome, RecipientFailure::deferred, t.reply, member);
        break;
    default:
        break; /* no known class: the recipient keeps its state */
    }
    return Step::next;
}

// rcpt_one - RCPT TO for the recipient in the record (the member) and its
// outcome.
Step rcpt_one(Transaction &t, GroupMember *member)
{
    rcpt_command(t);
    if (g_net.tcp_bputs(0, t.session, t.command) < 1)
        return network_failure(t, NetworkFailure::rcpt_sent);
    if (read_reply(t.session, t.reply, sizeof t.reply) < 1)
        return network_failure(t, NetworkFailure::rcpt_reply);
    return rcpt_reply(t, member);
}

// rcpt_step - RCPT for the recipient in the record, then for every further
// pending recipient, each only when it lists the group's server and is one of
// the group's members.
Step rcpt_step(Transaction &t)
{
    do {
        if (!recipient_lists_server(&t.info, t.server))
            continue;
        GroupMember *member = group_member(t.group, &t.info);
        if (!member)
            continue;
        Step step = rcpt_one(t, member);
        if (step != Step::next)
            return step;
    } while (g_host->job_next_recipient(t.job, 1, &t.info));
    return Step::next;
}

// data_reply - what the reply to DATA (in t.reply) does.
Step data_reply(Transaction &t)
{
    transcript_line(t.node, TRANSCRIPT_RECEIVED, t.reply);
    if (t.reply[0] == '2' || t.reply[0] == '3')
        return Step::next;
    return step_of(outcome_message_failure(t.outcome, MessageFailure::data_reply, t.reply));
}

// data_command_step - DATA and its reply; done at once when nobody was accepted.
Step data_command_step(Transaction &t)
{
    if (t.accepted == 0)
        return Step::done;
    progress_line(t.node, "DATA");
    transcript_line(t.node, TRANSCRIPT_SENT, "DATA");
    if (g_net.tcp_bputs(0, t.session, "DATA\r\n") < 1 ||
        read_reply(t.session, t.reply, sizeof t.reply) < 1)
        return network_failure(t, NetworkFailure::data_command);
    return data_reply(t);
}

/* The commands of one pipelined window whose replies are still to be read. */
struct PipelineWindow {
    bool mail;                             /* MAIL leads it */
    int rcpts;                             /* RCPTs sent */
    GroupMember *members[kPipelineWindow]; /* whom each RCPT is for */
    intptr_t positions[kPipelineWindow];   /* the recipient cursor at each */
    bool data;                             /* DATA ends it */
};

// pipelined - whether MAIL, the RCPTs and DATA go out together: the setting is
// on and the server offers PIPELINING.
bool pipelined(const Transaction &t)
{
    return g_settings.pipelining.load() != 0 &&
           (t.mask & (CAP_EHLO | CAP_PIPELINING)) == (CAP_EHLO | CAP_PIPELINING);
}

// pass_over_replies - where the step-by-step dialogue would have stopped: the
// replies still due are read (the transcript gets them) and passed over; a
// DATA the server answered 354 is abandoned by closing the connection.
void pass_over_replies(Transaction &t, int rcpts, bool data)
{
    for (int i = 0; i < rcpts + (data ? 1 : 0); i++) {
        if (read_reply(t.session, t.reply, sizeof t.reply) < 1)
            return;
        transcript_line(t.node, TRANSCRIPT_RECEIVED, t.reply);
    }
    if (data && t.reply[0] == '3')
        g_net.tcp_close_connection(t.session);
}

// send_window - MAIL (when first), RCPTs for the next members of the group
// from the recipient in the record on, and DATA when no recipient is left, in
// one write; *more says whether recipients are left for another window.
Step send_window(Transaction &t, PipelineWindow &w, bool first, bool *more)
{
    w.mail = first;
    w.rcpts = 0;
    if (first && g_net.tcp_puts(t.session, t.command) < 1)
        return network_failure(t, NetworkFailure::mail_sent);
    while (*more && w.rcpts < kPipelineWindow) {
        GroupMember *member =
            recipient_lists_server(&t.info, t.server) ? group_member(t.group, &t.info) : nullptr;
        if (member) {
            w.members[w.rcpts] = member;
            w.positions[w.rcpts] = g_host->job_save_recipient_position(t.job, 1);
            w.rcpts++;
            rcpt_command(t);
            if (g_net.tcp_puts(t.session, t.command) < 1)
                return network_failure(t, NetworkFailure::rcpt_sent);
        }
        *more = g_host->job_next_recipient(t.job, 1, &t.info) != 0;
    }
    w.data = !*more;
    if (w.data) {
        progress_line(t.node, "DATA");
        transcript_line(t.node, TRANSCRIPT_SENT, "DATA");
        if (g_net.tcp_puts(t.session, "DATA\r\n") < 1)
            return network_failure(t, NetworkFailure::data_command);
    }
    if (g_net.tcp_flush(t.session) < 1)
        return network_failure(t,
                               w.rcpts > 0 ? NetworkFailure::rcpt_sent : NetworkFailure::mail_sent);
    return Step::next;
}

// read_window - the replies to a window in order, each judged as the
// step-by-step dialogue judges it, with its recipient in hand again.
Step read_window(Transaction &t, PipelineWindow &w)
{
    if (w.mail) {
        if (read_reply(t.session, t.reply, sizeof t.reply) < 1)
            return network_failure(t, NetworkFailure::mail_reply);
        Step step = mail_reply(t);
        if (step != Step::next) {
            pass_over_replies(t, w.rcpts, w.data);
            return step;
        }
    }
    for (int i = 0; i < w.rcpts; i++) {
        if (read_reply(t.session, t.reply, sizeof t.reply) < 1)
            return network_failure(t, NetworkFailure::rcpt_reply);
        g_host->job_restore_recipient_position(t.job, w.positions[i], 1);
        Step step = rcpt_reply(t, w.members[i]);
        if (step != Step::next) {
            pass_over_replies(t, w.rcpts - i - 1, w.data);
            return step;
        }
    }
    if (!w.data)
        return Step::next;
    if (t.accepted == 0) { /* the dialogue would not have sent DATA */
        pass_over_replies(t, 0, true);
        return Step::done;
    }
    if (read_reply(t.session, t.reply, sizeof t.reply) < 1)
        return network_failure(t, NetworkFailure::data_command);
    return data_reply(t);
}

// pipelined_steps - MAIL, the RCPTs and DATA in windows, each sent in one
// write and then its replies read; Step::next when the message data may go.
Step pipelined_steps(Transaction &t)
{
    Step step = mail_command(t);
    if (step != Step::next)
        return step;
    PipelineWindow w;
    bool more = true, first = true;
    for (;;) {
        step = send_window(t, w, first, &more);
        if (step != Step::next)
            return step;
        /* the walk goes on from here once the replies put recipients in hand */
        intptr_t walk = more ? g_host->job_save_recipient_position(t.job, 1) : 0;
        JobInfo next = t.info;
        step = read_window(t, w);
        if (step != Step::next || w.data)
            return step;
        g_host->job_restore_recipient_position(t.job, walk, 1);
        t.info = next;
        first = false;
    }
}

// read_data_line - the next message line behind the reserved byte, cut to 8187
// characters and without its line end; 0 at the end of the data.
int read_data_line(Transaction &t)
{
    char *text = t.line + 1;
    if (g_host->job_read_line(t.job, text, kLineRead) < 1)
        return 0;
    t.lines_read++;
    text[kLineChars] = '\0';
    trim_newline(text);
    return 1;
}

// drop_folds - read past the folded lines of a header that is not sent; 1 with
// the first other line in hand, 0 at the end of the data.
int drop_folds(Transaction &t)
{
    for (;;) {
        if (!read_data_line(t))
            return 0;
        char first = t.line[1];
        if (first != ' ' && first != '\t')
            return 1;
    }
}

/* The outcomes of sending one message line. */
enum class LineSent { sent, too_long, failed };

// send_line - one message line, dot-stuffed; a line that would be longer than
// 2048 characters on the wire is not sent.
LineSent send_line(Transaction &t)
{
    const char *text = t.line + 1;
    if (text[0] == '.') {
        t.line[0] = '.';
        text = t.line;
    }
    if (std::strlen(text) > kWireLineMax)
        return LineSent::too_long;
    return g_net.tcp_printf(t.session, "%.2048s\r\n", text) < 1 ? LineSent::failed : LineSent::sent;
}

// line_too_long - a message line longer than a line may be: the message is
// given up before its end marker (closing the connection makes the server drop
// what it got) and the members fail for good, with a note that says why.
Step line_too_long(Transaction &t)
{
    g_net.tcp_close_connection(t.session);
    char text[kTextBuffer];
    bounded_format(text, sizeof text, nullptr,
                   "Message not sent: its line %d is longer than the %d characters a line may "
                   "have here.",
                   t.lines_read, static_cast<int>(kWireLineMax));
    return step_of(outcome_message_failure(t.outcome, MessageFailure::line_too_long, text));
}

// header_line - what a line among the headers is (the comparisons ignore case
// and look at the start of the line); *fix gets the corrected text of a header
// that is replaced.
HeaderLine header_line(const Transaction &t, const char *text, const char **fix)
{
    if (text[0] == '\0')
        return HeaderLine::end_of_headers;
    if (starts_with(text, "X-TRANSCRIPT-TO"))
        return HeaderLine::left_out;
    if (starts_with(text, "DATE:"))
        return HeaderLine::date;
    if (starts_with(text, "FROM:") && t.from_fix[0]) {
        *fix = t.from_fix;
        return HeaderLine::replaced;
    }
    if (starts_with(text, "REPLY-TO:") && t.reply_fix[0]) {
        *fix = t.reply_fix;
        return HeaderLine::replaced;
    }
    return HeaderLine::other;
}

// make_date_lines - the Comment and Date lines for a message without a Date,
// made before MAIL so that the size declared counts them.
void make_date_lines(Transaction &t)
{
    char now[HOST_DATE_TEXT_SIZE];
    now[0] = '\0';
    g_host->format_date(0, now, nullptr);
    now[sizeof now - 1] = '\0';
    bounded_format(t.date_lines, sizeof t.date_lines, nullptr,
                   "Comment: Missing date header inserted by host %s.\r\nDate: %s\r\n", t.name,
                   now);
}

// insert_date_header - the empty line that ends the headers becomes the Comment
// and Date lines (the line end that sending adds makes the empty line).
void insert_date_header(Transaction &t)
{
    if (!t.date_lines[0])
        make_date_lines(t);
    bounded_copy(t.line + 1, kLineRead, t.date_lines, -1);
}

// send_message - every line of the message data: the headers with the
// transcript request left out, the corrected headers in place of the originals
// and their folds, a Date header where none was seen; then the body. Step::next
// at the end of the data.
Step send_message(Transaction &t)
{
    bool in_headers = true;
    bool date_seen = false;
    int have_line = read_data_line(t);
    while (have_line) {
        if (in_headers) {
            const char *fix = nullptr;
            switch (header_line(t, t.line + 1, &fix)) {
            case HeaderLine::end_of_headers:
                in_headers = false;
                if (!date_seen)
                    insert_date_header(t);
                break;
            case HeaderLine::left_out:
                have_line = drop_folds(t); /* left out together with its folded lines */
                continue;
            case HeaderLine::replaced:
                /* the corrected text replaces the header and its folds */
                if (g_net.tcp_printf(t.session, "%.2048s\r\n", fix) < 1)
                    return data_write_failure(t);
                have_line = drop_folds(t);
                continue;
            case HeaderLine::date:
                date_seen = true;
                break;
            case HeaderLine::other:
                break;
            }
        }
        switch (send_line(t)) {
        case LineSent::too_long:
            return line_too_long(t);
        case LineSent::failed:
            return data_write_failure(t);
        case LineSent::sent:
            break;
        }
        have_line = read_data_line(t);
    }
    return Step::next;
}

// short_of_data - whether the host handed out clearly less data than the size.
bool short_of_data(const JobInfo &info)
{
    return info.bytes_read < info.size && info.size - info.bytes_read > info.size / 10;
}

// make_received - the Received header the message goes out with.
void make_received(Transaction &t)
{
    char date[HOST_DATE_TEXT_SIZE];
    date[0] = '\0';
    g_host->current_date_text(date);
    date[HOST_DATE_TEXT_SIZE - 1] = '\0';
    bounded_format(t.received, sizeof t.received, nullptr,
                   "Received: from %s by %s (%s) ID %s;\r\n    %s\r\n", kSendingHost, t.name,
                   kSoftware, t.job_id, date);
}

// data_step - the Received header, the message, the end marker and the reply.
Step data_step(Transaction &t)
{
    if (g_net.tcp_puts(t.session, t.received) < 1)
        return data_write_failure(t);

    g_host->job_rewind(t.job, JOB_REWIND_DATA);
    Step step = send_message(t);
    if (step != Step::next)
        return step;

    g_host->job_get_info(t.job, &t.info);
    if (short_of_data(t.info)) {
        /* No end marker: closing without it makes the server drop what it got. */
        g_net.tcp_close_connection(t.session);
        return step_of(outcome_message_failure(t.outcome, MessageFailure::short_of_data, nullptr));
    }
    if (g_net.tcp_puts(t.session, ".\r\n") < 1)
        return data_write_failure(t);
    g_net.tcp_flush(t.session);
    transcript_printf(t.node, TRANSCRIPT_SENT, "[Sent %d bytes of message data]",
                      static_cast<int>(t.info.size));

    if (read_reply(t.session, t.reply, sizeof t.reply) < 1)
        return network_failure(t, NetworkFailure::final_reply); /* it may have arrived */
    transcript_line(t.node, TRANSCRIPT_RECEIVED, t.reply);
    if (t.reply[0] == '4' || t.reply[0] == '5')
        return step_of(outcome_message_failure(t.outcome, MessageFailure::final_reply, t.reply));
    return Step::done;
}

// collect_own_group - without a group from the caller: the recipient in the
// record and every further pending recipient that lists the server; the
// recipient cursor is kept.
void collect_own_group(Transaction &t)
{
    if (recipient_lists_server(&t.info, t.server))
        group_add(&t.own_group, &t.info);
    intptr_t position = g_host->job_save_recipient_position(t.job, 1);
    JobInfo record;
    while (g_host->job_next_recipient(t.job, 1, &record))
        if (recipient_lists_server(&record, t.server))
            group_add(&t.own_group, &record);
    g_host->job_restore_recipient_position(t.job, position, 1);
}

// result_of - the call's result for the step that ended it.
int result_of(Step step)
{
    switch (step) {
    case Step::done:
        return TRANSACTION_DONE;
    case Step::refused:
        return TRANSACTION_REFUSED;
    default:
        return TRANSACTION_RETRY;
    }
}

} // namespace

// run_transaction - one message over the session for the group's recipients.
int run_transaction(TcpSession *session, ListNode *node, const char *server, uint32_t mask,
                    int *accepted, RecipientGroup *group, uint32_t size_limit)
{
    JobSlot *slot = job_slot_of(node);
    if (!slot)
        return TRANSACTION_RETRY;
    Transaction t;
    t.session = session;
    t.node = node;
    t.slot = slot;
    t.job = slot->job;
    t.server = g_net.tcp_string_to_ipv4(server, nullptr);
    bounded_copy(t.server_text, sizeof t.server_text, slot->server, JOBSLOT_SERVER_SIZE - 1);
    t.mask = mask;
    t.size_limit = size_limit;
    t.job_flags = g_host->job_get_flags ? g_host->job_get_flags(t.job, 0, 0) : -1;
    t.accepted = 0;
    t.lines_read = 0;
    std::memset(&t.info, 0, sizeof t.info);
    g_host->job_get_info(t.job, &t.info);
    t.group = group ? group : &t.own_group;
    if (!group)
        collect_own_group(t);
    t.outcome = OutcomeScope{node, t.server, t.server_text, t.group};
    bounded_copy(t.job_id, sizeof t.job_id, t.info.job_id, JOBINFO_JOB_ID_SIZE - 1);
    client_name(t.name, sizeof t.name);
    make_received(t);
    t.from_fix[0] = '\0';
    t.reply_fix[0] = '\0';
    t.date_lines[0] = '\0';
    t.line[0] = '\0';
    /* the header corrections and a missing Date are known before MAIL, so that
     * its SIZE counts the Comment and Date lines put in */
    g_host->job_rewind(t.job, JOB_REWIND_DATA);
    bool lacks_date = false;
    scan_sender_headers(t.job, t.from_fix, t.reply_fix, kCorrectedSize, &lacks_date);
    g_host->job_rewind(t.job, JOB_REWIND_DATA);
    if (lacks_date)
        make_date_lines(t);

    /* The session is fresh from its opening: the transaction begins with MAIL.
     * A DATA step that is done without sending (nobody was accepted) ends the
     * call; the data step is done when the server took the message. */
    Step step;
    if (pipelined(t)) {
        step = pipelined_steps(t);
    } else {
        step = mail_step(t);
        if (step == Step::next)
            step = rcpt_step(t);
        if (step == Step::next)
            step = data_command_step(t);
    }
    if (step != Step::next)
        return result_of(step);
    step = data_step(t);
    if (step == Step::done)
        outcome_message_delivered(t.outcome, t.info.size, t.accepted, accepted);
    return result_of(step);
}
