/*
 * session.cpp - one SMTP dialogue of the submission listener (RFC 5321 with
 * PIPELINING RFC 2920, SIZE RFC 1870, 8BITMIME RFC 6152, ENHANCEDSTATUSCODES
 * RFC 2034/3463, STARTTLS RFC 3207, AUTH RFC 4954 with PLAIN and LOGIN).
 *
 * The dialogue reads top to bottom: run() greets and reads one command line at
 * a time; dispatch() checks the line and finds the verb in COMMANDS; each verb
 * has one handler that checks the state, answers and says whether the
 * dialogue goes on. Replies collect in a buffer that goes out whenever no
 * pipelined command waits, so a pipelined group gets its answers at once.
 *
 * What a client cannot do: talk before the greeting, or go on behind EHLO,
 * HELO, DATA or STARTTLS without waiting for the answer (554 and the end:
 * RFC 2920's synchronization rule; behind STARTTLS it would put plain text
 * into the secured dialogue); end a line with LF alone or put a CR anywhere but
 * in a line end (refused; only CR LF . CR LF ends a message, and a message that
 * holds a bare LF or CR is refused whole and ends the session, so that nothing
 * hidden in it is ever read as a command: SMTP smuggling); send NUL bytes; pass
 * the limits of Limits (the idle time-out holds for each read, the session time
 * for all of them). A message is handed to the owner only when all of it
 * arrived whole and within every limit; a connection that ends or times out
 * in DATA leaves nothing behind.
 *
 * Serves server.cpp. Talks to connection.cpp, path.cpp, sasl.cpp, users.cpp and
 * the owner's AcceptMessage. The log gets refusals, time-outs, connections
 * lost in DATA, AUTH results (the user name, never a password), TLS, and every
 * accepted message with the client's address.
 */
#include "system/host/listener/session.h"

#include <algorithm>
#include <cctype>
#include <strings.h>
#include <unordered_set>

#include "system/host/listener/path.h"
#include "system/host/listener/sasl.h"
#include "system/host/util/caught.h"

namespace tolvane::host::listener {

namespace {

enum class Next { go_on, close };

/* Replies waiting for a flush never grow beyond this: a client that pipelines
 * without reading has to take its answers (or time out). */
const std::size_t REPLY_BUFFER_MAX = 16 * 1024;

/* The message in the making. */
struct Transaction {
    bool open = false;
    std::string sender;
    std::vector<std::string> recipients;
    std::unordered_set<std::string> seen; /* recipients in lower case */
};

/* What was wrong with the data of a message, if anything. */
struct DataFaults {
    bool too_big = false;
    bool too_long = false;
    bool bare_lf = false;
    bool bare_cr = false;
    bool nul = false;
    bool no_room = false; /* the memory budget of all sessions was spent */
};

/* The budget a message in the making holds, taken in steps, given back at the
 * end of the message whatever became of it. */
class Reservation {
public:
    explicit Reservation(MemoryBudget &budget) : budget_(budget) {}
    ~Reservation() { budget_.give(held_); }
    Reservation(const Reservation &) = delete;
    Reservation &operator=(const Reservation &) = delete;
    /* cover - hold at least size bytes; false when the budget has no room. */
    bool cover(std::size_t size)
    {
        while (held_ < size) {
            if (!budget_.take(STEP))
                return false;
            held_ += STEP;
        }
        return true;
    }

private:
    static const std::size_t STEP = 1024 * 1024;
    MemoryBudget &budget_;
    std::size_t held_ = 0;
};

std::string lower(std::string text)
{
    for (char &c : text)
        c = (char)tolower((unsigned char)c);
    return text;
}

class Session {
public:
    Session(Connection &connection, const IpAddress &client, const SessionContext &context,
            const std::string &id)
        : conn_(connection), client_(client), ctx_(context), limits_(context.config.limits),
          id_(id), host_(context.config.hostname.empty() ? "localhost" : context.config.hostname),
          session_end_(Clock::now() + limits_.max_session_time)
    {
    }
    void run();

private:
    using Handler = Next (Session::*)(const std::string &args);
    struct Command {
        const char *verb;
        Handler handler;
        bool counts_before_mail; /* limited by max_commands_before_mail */
    };
    static const Command COMMANDS[];

    Next dispatch(const Line &line);
    Next ehlo(const std::string &args);
    Next helo(const std::string &args);
    Next mail(const std::string &args);
    Next rcpt(const std::string &args);
    Next data(const std::string &args);
    Next rset(const std::string &args);
    Next noop(const std::string &args);
    Next quit(const std::string &args);
    Next help(const std::string &args);
    Next vrfy(const std::string &args);
    Next expn(const std::string &args);
    Next starttls(const std::string &args);
    Next auth(const std::string &args);

    /* read_message - the data after 354 up to the final dot; false when the
     * connection ended or timed out first (then answered and to be closed). */
    bool read_message(std::string *message, Reservation *reservation, DataFaults *faults);
    /* sasl_step - send a 334 challenge and read the client's answer; false
     * (with *next) when the exchange ends here. */
    bool sasl_step(const std::string &challenge, std::string *answer, Next *next);
    Next finish_auth(const Credentials &credentials);

    void reply(const std::string &line);
    bool flush();
    /* refuse - an answer that counts as an error; too many end the dialogue. */
    Next refuse(const std::string &line);
    Next close_with(const std::string &line);
    Next sync_error(const char *after);
    void reset_transaction() { tx_ = Transaction(); }
    void reset_all();
    /* deadline - for a write: the idle time-out from now */
    Clock::time_point deadline() const { return Clock::now() + limits_.idle_timeout; }
    /* read_deadline - for a read: the idle time-out, never beyond the session's end */
    Clock::time_point read_deadline() const { return std::min(deadline(), session_end_); }
    /* read - the next line within read_deadline(); a time-out at the session's
     * end is noted for timed_out */
    ReadStatus read(std::size_t limit, Line *line);
    /* timed_out - answer the read that timed out (where: "", " in DATA" ...) */
    Next timed_out(const char *where, const char *kept);
    void log(const std::string &text) const;
    bool trusted() const;
    /* to_postmaster - postmaster, bare or at a local domain: taken from anyone */
    bool to_postmaster(const std::string &mailbox) const;
    bool auth_offered() const;
    std::string protocol() const;

    Connection &conn_;
    IpAddress client_;
    const SessionContext &ctx_;
    const Limits &limits_;
    std::string id_;
    std::string host_;
    Clock::time_point session_end_;
    bool session_over_ = false; /* the last read ran into session_end_ */
    std::string helo_;
    bool esmtp_ = false;
    std::string user_;
    Transaction tx_;
    int errors_ = 0;
    int commands_since_mail_ = 0;
    int auth_failures_ = 0;
    std::string out_;
    bool gone_ = false; /* a write failed: the client does not take its answers */
};

const Session::Command Session::COMMANDS[] = {
    {"EHLO", &Session::ehlo, true},  {"HELO", &Session::helo, true},
    {"MAIL", &Session::mail, false}, {"RCPT", &Session::rcpt, false},
    {"DATA", &Session::data, false}, {"RSET", &Session::rset, true},
    {"NOOP", &Session::noop, true},  {"QUIT", &Session::quit, false},
    {"HELP", &Session::help, true},  {"VRFY", &Session::vrfy, true},
    {"EXPN", &Session::expn, true},  {"STARTTLS", &Session::starttls, true},
    {"AUTH", &Session::auth, true},
};

void Session::log(const std::string &text) const
{
    if (ctx_.config.log)
        ctx_.config.log("smtp " + id_ + " " + client_.text() + ": " + text);
}

void Session::reply(const std::string &line)
{
    out_ += line;
    out_ += "\r\n";
    if (out_.size() >= REPLY_BUFFER_MAX)
        flush();
}

bool Session::flush()
{
    if (gone_)
        return false;
    if (out_.empty())
        return true;
    gone_ = !conn_.write_all(out_, deadline());
    out_.clear();
    return !gone_;
}

Next Session::refuse(const std::string &line)
{
    reply(line);
    if (++errors_ >= limits_.max_errors) {
        log("too many errors; closing");
        return close_with("421 4.7.0 " + host_ + " Error: too many errors");
    }
    return Next::go_on;
}

Next Session::close_with(const std::string &line)
{
    reply(line);
    flush();
    return Next::close;
}

ReadStatus Session::read(std::size_t limit, Line *line)
{
    Clock::time_point until = read_deadline();
    ReadStatus status = conn_.read_line(limit, until, line);
    session_over_ = status == ReadStatus::timed_out && until == session_end_;
    return status;
}

Next Session::timed_out(const char *where, const char *kept)
{
    if (session_over_) {
        log(std::string("session time limit exceeded") + where + "; " + kept);
        return close_with("421 4.4.2 " + host_ + " Error: session time limit exceeded");
    }
    log(std::string("timeout") + where + "; " + kept);
    return close_with("421 4.4.2 " + host_ + " Error: timeout exceeded");
}

Next Session::sync_error(const char *after)
{
    log(std::string("improper pipelining after ") + after + "; closing");
    return close_with("554 5.5.0 Error: SMTP protocol synchronization");
}

void Session::reset_all()
{
    reset_transaction();
    helo_.clear();
    esmtp_ = false;
    user_.clear();
}

bool Session::trusted() const
{
    if (!user_.empty() || client_.loopback())
        return true;
    for (const Network &n : ctx_.config.trusted_networks)
        if (n.contains(client_))
            return true;
    return false;
}

bool Session::to_postmaster(const std::string &mailbox) const
{
    if (is_bare_postmaster(mailbox))
        return true;
    std::size_t at = mailbox.rfind('@');
    if (at == std::string::npos || !is_bare_postmaster(mailbox.substr(0, at)))
        return false;
    for (const std::string &d : ctx_.config.local_domains)
        if (strcasecmp(d.c_str(), mailbox.c_str() + at + 1) == 0)
            return true;
    return false;
}

bool Session::auth_offered() const
{
    return ctx_.users && (conn_.secure() || client_.loopback());
}

std::string Session::protocol() const
{
    std::string p = esmtp_ ? "ESMTP" : "SMTP";
    if (conn_.secure())
        p += "S";
    if (!user_.empty())
        p += "A";
    return p;
}

void Session::run()
{
    if (conn_.input_pending()) {
        sync_error("CONNECT");
        return;
    }
    reply("220 " + host_ + " ESMTP ready");
    for (;;) {
        if (!conn_.buffered() && !flush()) {
            log("lost connection while answering");
            return;
        }
        Line line;
        ReadStatus status = read(limits_.max_command_line, &line);
        if (status == ReadStatus::timed_out) {
            timed_out("", "closing");
            return;
        }
        if (status == ReadStatus::closed) {
            log("disconnect");
            return;
        }
        if (dispatch(line) == Next::close || gone_)
            return;
    }
}

Next Session::dispatch(const Line &line)
{
    if (line.too_long)
        return refuse("500 5.5.2 Error: line too long");
    if (line.has_nul)
        return refuse("500 5.5.2 Error: NUL character in command");
    if (line.bare_lf)
        return refuse("500 5.5.2 Error: bare <LF> received; commands end with <CR><LF>");
    if (line.bare_cr)
        return refuse("500 5.5.2 Error: bare <CR> received; commands end with <CR><LF>");
    if (!esmtp_ && conn_.buffered())
        return sync_error("a command without PIPELINING");
    std::size_t space = line.text.find(' ');
    std::string verb = line.text.substr(0, space);
    std::string args = space == std::string::npos ? "" : line.text.substr(space + 1);
    const Command *command = nullptr;
    for (const Command &c : COMMANDS)
        if (strcasecmp(verb.c_str(), c.verb) == 0)
            command = &c;
    if (!command || command->counts_before_mail) {
        if (++commands_since_mail_ > limits_.max_commands_before_mail) {
            log("too many commands without a message; closing");
            return close_with("421 4.7.0 " + host_ + " Error: too many commands");
        }
    }
    if (!command)
        return refuse("500 5.5.2 Error: command not recognized");
    return (this->*(command->handler))(args);
}

Next Session::ehlo(const std::string &args)
{
    if (args.empty())
        return refuse("501 5.5.4 Syntax: EHLO hostname");
    if (conn_.input_pending())
        return sync_error("EHLO");
    reset_transaction();
    helo_ = args;
    esmtp_ = true;
    std::vector<std::string> lines = {host_, "PIPELINING",
                                      "SIZE " + std::to_string(limits_.max_message_size),
                                      "8BITMIME", "ENHANCEDSTATUSCODES"};
    if (ctx_.tls && !conn_.secure())
        lines.emplace_back("STARTTLS");
    if (auth_offered() && user_.empty())
        lines.emplace_back("AUTH PLAIN LOGIN");
    for (std::size_t i = 0; i < lines.size(); i++)
        reply(std::string(i + 1 < lines.size() ? "250-" : "250 ") + lines[i]);
    return Next::go_on;
}

Next Session::helo(const std::string &args)
{
    if (args.empty())
        return refuse("501 5.5.4 Syntax: HELO hostname");
    if (conn_.input_pending())
        return sync_error("HELO");
    reset_transaction();
    helo_ = args;
    esmtp_ = false;
    reply("250 " + host_);
    return Next::go_on;
}

Next Session::mail(const std::string &args)
{
    if (helo_.empty())
        return refuse("503 5.5.1 Error: send HELO/EHLO first");
    if (tx_.open)
        return refuse("503 5.5.1 Error: nested MAIL command");
    PathArgument a;
    std::string why;
    if (!parse_path_argument(args, "FROM:", true, &a, &why))
        return refuse(why);
    for (const auto &[key, value] : a.parameters) {
        if (!esmtp_)
            return refuse("555 5.5.4 Error: parameters need EHLO");
        if (key == "SIZE") {
            bool digits = !value.empty() && value.size() <= 20;
            for (char c : value)
                digits = digits && isdigit((unsigned char)c);
            if (!digits)
                return refuse("501 5.5.4 Bad SIZE parameter");
            if (value.size() > 19 || std::stoull(value) > limits_.max_message_size)
                return refuse("552 5.3.4 Message size exceeds fixed limit");
        } else if (key == "BODY") {
            if (strcasecmp(value.c_str(), "7BIT") != 0 &&
                strcasecmp(value.c_str(), "8BITMIME") != 0)
                return refuse("501 5.5.4 Unsupported BODY type");
        } else if (key == "AUTH") {
            /* RFC 4954 section 5: accepted; the authenticated user is what counts */
        } else {
            return refuse("555 5.5.4 Unsupported option: " + key.substr(0, 40));
        }
    }
    tx_.open = true;
    tx_.sender = a.mailbox;
    commands_since_mail_ = 0;
    reply("250 2.1.0 Ok");
    return Next::go_on;
}

Next Session::rcpt(const std::string &args)
{
    if (!tx_.open)
        return refuse("503 5.5.1 Error: need MAIL command");
    PathArgument a;
    std::string why;
    if (!parse_path_argument(args, "TO:", false, &a, &why))
        return refuse(why);
    if (!a.parameters.empty())
        return refuse("555 5.5.4 Unsupported option: " + a.parameters[0].first.substr(0, 40));
    if (!trusted() && !to_postmaster(a.mailbox)) {
        log("relaying denied to <" + a.mailbox + ">");
        return refuse("550 5.7.1 relaying denied");
    }
    if (tx_.recipients.size() >= limits_.max_recipients) {
        reply("452 4.5.3 Error: too many recipients");
        return Next::go_on;
    }
    if (tx_.seen.insert(lower(a.mailbox)).second)
        tx_.recipients.push_back(a.mailbox);
    reply("250 2.1.5 Ok");
    return Next::go_on;
}

bool Session::read_message(std::string *message, Reservation *reservation, DataFaults *faults)
{
    std::size_t octets = 0;
    bool line_start = true; /* the line before ended with CR LF (or there was none) */
    for (;;) {
        Line line;
        ReadStatus status = read(limits_.max_data_line, &line);
        if (status == ReadStatus::timed_out) {
            timed_out(" in DATA", "nothing kept");
            return false;
        }
        if (status == ReadStatus::closed) {
            log("disconnect in DATA; nothing kept");
            return false;
        }
        /* only CR LF . CR LF ends the data: a dot after a bare LF, or with a
         * bare CR or LF after it, is data (and the message is refused for it) */
        if (line_start && !line.bare_lf && line.text == ".")
            return true;
        line_start = !line.bare_lf;
        octets += line.wire_size;
        faults->too_long = faults->too_long || line.too_long;
        faults->bare_lf = faults->bare_lf || line.bare_lf;
        faults->bare_cr = faults->bare_cr || line.bare_cr;
        faults->nul = faults->nul || line.has_nul;
        if (octets > limits_.max_message_size)
            faults->too_big = true;
        if (!faults->no_room && !reservation->cover(message->size() + line.text.size() + 1))
            faults->no_room = true;
        if (faults->too_big || faults->too_long || faults->bare_lf || faults->bare_cr ||
            faults->nul || faults->no_room)
            continue; /* read to the end, keep nothing */
        std::size_t skip = !line.text.empty() && line.text[0] == '.' ? 1 : 0;
        message->append(line.text, skip, std::string::npos);
        *message += '\n';
    }
}

Next Session::data(const std::string &args)
{
    if (!tx_.open)
        return refuse("503 5.5.1 Error: need MAIL command");
    if (tx_.recipients.empty())
        return refuse("554 5.5.1 Error: no valid recipients");
    if (!args.empty())
        return refuse("501 5.5.4 Syntax: DATA");
    if (conn_.input_pending())
        return sync_error("DATA");
    reply("354 End data with <CR><LF>.<CR><LF>");
    if (!flush())
        return Next::close;
    std::string message;
    Reservation reservation(ctx_.budget);
    DataFaults faults;
    if (!read_message(&message, &reservation, &faults))
        return Next::close;
    Envelope envelope;
    envelope.sender = tx_.sender;
    envelope.recipients = tx_.recipients;
    reset_transaction();
    /* what the client meant by its bare line ends cannot be known: the
     * dialogue ends with the refusal, nothing after it is a command */
    if (faults.bare_lf || faults.bare_cr) {
        const char *what = faults.bare_lf ? "LF" : "CR";
        log(std::string("message refused: bare ") + what + " in the data; closing");
        return close_with(std::string("550 5.6.0 Error: bare <") + what +
                          "> received; lines end with <CR><LF>");
    }
    if (faults.too_big) {
        log("message refused: larger than " + std::to_string(limits_.max_message_size));
        return refuse("552 5.3.4 Error: message too big");
    }
    if (faults.nul) {
        log("message refused: NUL in the data");
        return refuse("550 5.6.0 Error: NUL character in the message");
    }
    if (faults.no_room) {
        log("message refused: no memory left for messages in the making");
        reply("452 4.3.1 Error: insufficient system storage; try again later");
        return Next::go_on;
    }
    if (faults.too_long) {
        log("message refused: a line longer than " + std::to_string(limits_.max_data_line));
        return refuse("550 5.6.0 Error: line longer than " + std::to_string(limits_.max_data_line) +
                      " octets");
    }
    envelope.origin.helo = helo_;
    envelope.origin.client_address = client_.text();
    envelope.origin.protocol = protocol();
    envelope.origin.tls = conn_.tls_description();
    envelope.origin.user = user_;
    envelope.origin.id = id_;
    Accepted verdict;
    std::size_t size = message.size();
    try {
        verdict = ctx_.accept(envelope, std::move(message));
    } catch (...) {
        verdict = Accepted();
        verdict.error = std::string("the owner's accept function failed: ") + caught_text();
    }
    if (!verdict.ok) {
        log("message not queued: " + verdict.error);
        if (verdict.temporary)
            reply("451 4.3.0 Error: the message could not be queued; try again later");
        else
            reply("554 5.6.0 Error: the message cannot be sent: " + verdict.error);
        return Next::go_on;
    }
    /* the client hears first; the log line costs it nothing */
    reply("250 2.0.0 Ok: queued as " + verdict.job_id);
    if (!conn_.buffered())
        flush();
    log("queued as " + verdict.job_id + " from <" + envelope.sender + "> to " +
        std::to_string(envelope.recipients.size()) + " recipient(s), " + std::to_string(size) +
        " bytes");
    return Next::go_on;
}

Next Session::rset(const std::string &args)
{
    reset_transaction();
    reply("250 2.0.0 Ok");
    return Next::go_on;
}

Next Session::noop(const std::string &args)
{
    reply("250 2.0.0 Ok");
    return Next::go_on;
}

Next Session::quit(const std::string &args)
{
    return close_with("221 2.0.0 Bye");
}

Next Session::help(const std::string &args)
{
    reply("214 2.0.0 Commands: EHLO HELO MAIL RCPT DATA RSET NOOP QUIT HELP VRFY STARTTLS AUTH");
    return Next::go_on;
}

Next Session::vrfy(const std::string &args)
{
    if (args.empty())
        return refuse("501 5.5.4 Syntax: VRFY address");
    reply("252 2.0.0 Cannot VRFY user, but will accept message and attempt delivery");
    return Next::go_on;
}

Next Session::expn(const std::string &args)
{
    return refuse("502 5.5.1 Error: command not implemented");
}

Next Session::starttls(const std::string &args)
{
    if (!ctx_.tls)
        return refuse("502 5.5.1 Error: command not implemented");
    if (conn_.secure())
        return refuse("503 5.5.1 Error: TLS already active");
    if (!args.empty())
        return refuse("501 5.5.4 Syntax: STARTTLS");
    if (conn_.input_pending())
        return sync_error("STARTTLS");
    reply("220 2.0.0 Ready to start TLS");
    if (!flush())
        return Next::close;
    if (!conn_.start_tls(ctx_.tls, read_deadline())) {
        log("TLS handshake failed");
        return Next::close;
    }
    /* RFC 3207 section 4.2: forget everything learnt before TLS */
    reset_all();
    log("TLS: " + conn_.tls_description());
    return Next::go_on;
}

bool Session::sasl_step(const std::string &challenge, std::string *answer, Next *next)
{
    reply("334 " + challenge);
    if (!flush()) {
        *next = Next::close;
        return false;
    }
    Line line;
    ReadStatus status = read(limits_.max_command_line, &line);
    if (status == ReadStatus::timed_out) {
        *next = timed_out(" in AUTH", "closing");
        return false;
    }
    if (status == ReadStatus::closed) {
        *next = Next::close;
        return false;
    }
    if (line.too_long || line.has_nul || line.bare_lf) {
        *next = refuse("500 5.5.2 Error: malformed authentication response");
        return false;
    }
    if (line.text == "*") {
        *next = refuse("501 5.7.0 Authentication aborted");
        return false;
    }
    *answer = line.text;
    return true;
}

Next Session::auth(const std::string &args)
{
    if (!ctx_.users)
        return refuse("502 5.5.1 Error: authentication not enabled");
    if (!esmtp_)
        return refuse("503 5.5.1 Error: send EHLO first");
    if (!auth_offered())
        return refuse("538 5.7.11 Encryption required for requested authentication mechanism");
    if (!user_.empty())
        return refuse("503 5.5.1 Error: already authenticated");
    if (tx_.open)
        return refuse("503 5.5.1 Error: MAIL transaction in progress");
    std::size_t space = args.find(' ');
    std::string mechanism = args.substr(0, space);
    bool initial = space != std::string::npos;
    std::string response = initial ? args.substr(space + 1) : "";
    if (response == "=")
        response.clear(); /* RFC 4954: an empty initial response */
    Credentials credentials;
    Next next = Next::go_on;
    const char *const malformed = "501 5.5.2 Cannot Base64-decode client response";
    if (strcasecmp(mechanism.c_str(), "PLAIN") == 0) {
        if (!initial && !sasl_step("", &response, &next))
            return next;
        switch (decode_plain(response, &credentials)) {
        case PlainResult::ok:
            break;
        case PlainResult::not_base64:
            return refuse(malformed);
        case PlainResult::malformed:
            return refuse("501 5.5.2 Error: a PLAIN response is an authorization identity, a "
                          "user name and a password, separated by NUL");
        case PlainResult::other_identity:
            return refuse("501 5.7.0 Error: an authorization identity other than the user name "
                          "is not supported");
        }
    } else if (strcasecmp(mechanism.c_str(), "LOGIN") == 0) {
        std::string user64 = response, password64;
        if (!initial && !sasl_step(base64_encode("Username:"), &user64, &next))
            return next;
        if (!base64_decode(user64, &credentials.user) || credentials.user.empty())
            return refuse(malformed);
        if (!sasl_step(base64_encode("Password:"), &password64, &next))
            return next;
        if (!base64_decode(password64, &credentials.password))
            return refuse(malformed);
    } else {
        return refuse("504 5.5.4 Unrecognized authentication type");
    }
    return finish_auth(credentials);
}

Next Session::finish_auth(const Credentials &credentials)
{
    std::string name = credentials.user.substr(0, 64);
    for (char &c : name)
        if ((unsigned char)c < 33 || (unsigned char)c > 126)
            c = '?';
    /* recent failures from this address or for this user: wait before judging,
     * right password or not, so that guessing gets no faster over many
     * connections */
    if (ctx_.throttle) {
        std::chrono::milliseconds wait = ctx_.throttle->delay(client_.text(), credentials.user);
        if (wait.count() > 0 && !conn_.pause(std::min(Clock::now() + wait, session_end_)))
            return Next::close;
    }
    switch (ctx_.users->verify(credentials.user, credentials.password)) {
    case Verdict::accepted:
        user_ = credentials.user;
        if (ctx_.throttle)
            ctx_.throttle->succeeded(client_.text(), credentials.user);
        log("authenticated as " + name);
        reply("235 2.7.0 Authentication successful");
        return Next::go_on;
    case Verdict::unavailable:
        log("the users file cannot be read");
        reply("454 4.7.0 Temporary authentication failure");
        return Next::go_on;
    case Verdict::refused:
        break;
    }
    if (ctx_.throttle)
        ctx_.throttle->failed(client_.text(), credentials.user);
    /* one line a log watcher (fail2ban) can match: "smtp ID ADDRESS: authentication failed" */
    log("authentication failed for user " + name);
    if (++auth_failures_ >= limits_.max_auth_failures) {
        log("too many authentication failures; closing");
        return close_with("421 4.7.0 " + host_ + " Error: too many authentication failures");
    }
    return refuse("535 5.7.8 Error: authentication failed");
}

} // namespace

bool MemoryBudget::take(std::size_t n)
{
    std::size_t used = used_.load();
    do {
        if (used + n > limit_)
            return false;
    } while (!used_.compare_exchange_weak(used, used + n));
    return true;
}

void run_session(Connection &connection, const IpAddress &client, const SessionContext &context,
                 const std::string &id)
{
    try {
        Session session(connection, client, context, id);
        session.run();
    } catch (...) {
        /* the connection ends and nothing of it is kept; the log says why */
        const char *what = caught_text();
        if (context.config.log) {
            try {
                context.config.log("smtp session " + id + " ended: " + what);
            } catch (const std::exception &) {
                /* not even the line fits in memory: the session still ends cleanly */
            }
        }
    }
}

} // namespace tolvane::host::listener
