/*
 * scripted_session.cpp - the scripted network library of the module's unit
 * tests: sessions that talk to in-memory SMTP servers instead of sockets. See
 * scripted_session.h.
 */
#include "tests/support/scripted_session.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/network_library.h"

namespace {

// One client connection, handed to callers as an opaque TcpSession pointer: sn_new allocates it,
// the other entries cast it back, sn_dispose deletes it. It holds only what belongs to one
// connection. Scripted replies and recorded traffic live in the ScriptedServer, looked up again by
// address on each call.
struct ScriptedConnection {
    std::string server; /* address the connection is open to; "" when closed */
    bool connected = false;
    bool raw_mode = false;
    bool in_data = false;
    bool secure = false;
    bool dead = false;               /* every read and write fails */
    std::deque<std::string> pending; /* lines the server has said and the client not read */
    std::string partial;             /* data line being assembled */
    std::string message;             /* message data since DATA */
    std::string batch;               /* commands written and not flushed yet */
    // Writes let through since the connection was opened; write_allowed compares it with the
    // server's fail_write_after.
    int writes = 0;
    int accepted = 0;   /* recipients accepted since MAIL */
    int login_step = 0; /* AUTH LOGIN: the challenges answered so far */
};

// Owned here and replaced by scripted_net_install. The table's entries use it without a null
// check, so scripted_net() or scripted_net_install() must have run before any of them. The mutex
// has to be recursive: sn_tls_named calls sn_starttls, and scripted_session_open calls sn_new and
// sn_open_connection, with the lock already held.
ScriptedNet *g_scripted_net = nullptr;
using Lock = std::lock_guard<std::recursive_mutex>;

std::string lower(std::string text)
{
    for (char &c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

/* say - queue a reply of one or more CRLF lines. */
void say(ScriptedConnection *c, const std::string &reply)
{
    // "250-a\r\n250 b\r\n" becomes two entries in pending, so each sn_gets gives one line as a
    // socket read would. An empty reply queues nothing, and the client's next read then fails as a
    // timeout.
    size_t start = 0;
    while (start < reply.size()) {
        size_t lf = reply.find('\n', start);
        size_t end = lf == std::string::npos ? reply.size() : lf + 1;
        c->pending.push_back(reply.substr(start, end - start));
        start = end;
    }
}

ScriptedServer *server_of(ScriptedConnection *c)
{
    auto it = g_scripted_net->servers.find(c->server);
    return it == g_scripted_net->servers.end() ? nullptr : &it->second;
}

/* write_allowed - count the write and say whether it may succeed. */
bool write_allowed(ScriptedConnection *c, ScriptedServer *s)
{
    if (!c->connected || c->dead || !s)
        return false;
    // The DATA command itself still passes, because in_data is set only when it is answered. The
    // first write after that kills the connection for good.
    if (s->close_in_data && c->in_data) {
        c->dead = true;
        return false;
    }
    // With fail_write_after 2, two writes pass and the third fails; a negative value sets no
    // limit. A refused write is not counted, so later ones fail too, but dead stays false and
    // replies already queued can still be read.
    if (s->fail_write_after >= 0 && c->writes >= s->fail_write_after)
        return false;
    c->writes++;
    return true;
}

/* answer - the server's reply to one command line. */
void answer(ScriptedConnection *c, ScriptedServer *s, const std::string &line)
{
    std::string upper;
    for (char ch : line)
        upper += static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    // In raw mode sn_gets reads from the server's raw lines, so a reply queued here would never be
    // seen.
    if (c->raw_mode)
        return;
    // Tested before the verbs, since the client's next two lines are credentials and could begin
    // like a command. Step 1 takes the user and asks for the password; step 2 takes the password,
    // returns to 0 and gives auth_reply.
    if (c->login_step > 0) { /* the user, then the password of AUTH LOGIN */
        c->login_step = c->login_step == 1 ? 2 : 0;
        say(c, c->login_step == 2 ? "334 UGFzc3dvcmQ6\r\n" : s->auth_reply);
        return;
    }
    // Must come before the plain AUTH test, whose prefix would match this line as well.
    if (upper.rfind("AUTH LOGIN", 0) == 0) {
        c->login_step = 1;
        say(c, "334 VXNlcm5hbWU6\r\n");
    } else if (upper.rfind("AUTH", 0) == 0) {
        say(c, s->auth_reply);
    } else if (upper.rfind("EHLO", 0) == 0) {
        // Once TLS is up the server may announce other extensions; without a second_ehlo_reply it
        // repeats the first one.
        say(c, c->secure && !s->second_ehlo_reply.empty() ? s->second_ehlo_reply : s->ehlo_reply);
    } else if (upper.rfind("HELO", 0) == 0) {
        say(c, s->helo_reply);
    } else if (upper.rfind("MAIL", 0) == 0) {
        c->accepted = 0;
        say(c, s->mail_reply);
    } else if (upper.rfind("RCPT", 0) == 0) {
        size_t open = line.find('<');
        size_t close = line.find('>', open == std::string::npos ? 0 : open);
        std::string address =
            open == std::string::npos ? "" : line.substr(open + 1, close - open - 1);
        // The default holds unless an entry of rcpt_replies matches the address, letter case
        // ignored. The recipient limit below overrides both.
        std::string reply = s->rcpt_default;
        for (auto &[key, value] : s->rcpt_replies)
            if (lower(key) == lower(address))
                reply = value;
        // With max_recipients 2, the third RCPT after two accepted ones gets 452 whatever its
        // scripted reply. Refused recipients do not use up the limit, and MAIL starts the count
        // again.
        if (s->max_recipients > 0 && c->accepted >= s->max_recipients)
            reply = "452 4.5.3 Too many recipients\r\n";
        if (reply[0] == '2')
            c->accepted++;
        say(c, reply);
    } else if (upper.rfind("DATA", 0) == 0) {
        say(c, s->data_reply);
        // Only a 3xx reply opens the data phase. After a refused DATA the connection stays in
        // command mode, and what the client sends next is answered as commands.
        if (!s->data_reply.empty() && s->data_reply[0] == '3') {
            c->in_data = true;
            c->message.clear();
            c->partial.clear();
        }
    } else if (upper.rfind("STARTTLS", 0) == 0) {
        say(c, s->starttls_reply);
    } else if (upper.rfind("QUIT", 0) == 0) {
        say(c, s->quit_reply);
    } else if (upper.rfind("RSET", 0) == 0) {
        say(c, "250 reset\r\n");
    } else {
        say(c, "500 command not recognised\r\n");
    }
}

/* data_write - message data reaching the server; the end marker ends it. */
void data_write(ScriptedConnection *c, ScriptedServer *s, const std::string &text)
{
    // Recorded exactly as written, before the in_data test, so the server's data also shows text
    // sent outside a DATA phase.
    s->data += text;
    if (!c->in_data)
        return;
    // Writes need not end at line ends: ".\r" followed by "\n" in the next write still forms the
    // end marker. An unfinished line waits in partial.
    c->partial += text;
    size_t lf;
    while ((lf = c->partial.find('\n')) != std::string::npos) {
        std::string line = c->partial.substr(0, lf + 1);
        c->partial.erase(0, lf + 1);
        if (line == ".\r\n") {
            // The stored message leaves out the end marker; its other lines are kept as sent,
            // doubled leading dots included.
            s->messages.push_back(c->message);
            c->message.clear();
            c->in_data = false;
            // With no reply queued, the client's wait for the answer to its message ends as a
            // timeout.
            if (!s->silent_after_data)
                say(c, s->end_reply);
        } else {
            c->message += line;
        }
    }
}

std::string vformat(const char *format, va_list args)
{
    // The first vsnprintf only measures and uses up its argument list, so it gets a copy and args
    // stays usable for the second. The extra byte takes the terminator and is dropped by the last
    // resize.
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0)
        return "";
    std::string out(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(n));
    return out;
}

int command_write(TcpSession *session, const std::string &text)
{
    Lock lock(g_scripted_net->mutex);
    auto *c = reinterpret_cast<ScriptedConnection *>(session);
    ScriptedServer *s = c ? server_of(c) : nullptr;
    if (!c || !write_allowed(c, s))
        return -1;
    // Recorded with its line end, while answer gets the line without it. Text written this way
    // during DATA, such as the end marker, is listed here too and then handled as message data.
    s->commands.push_back(text);
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (c->in_data)
        data_write(c, s, text);
    else
        answer(c, s, line);
    return static_cast<int>(text.size());
}

int data_write_call(TcpSession *session, const std::string &text)
{
    Lock lock(g_scripted_net->mutex);
    auto *c = reinterpret_cast<ScriptedConnection *>(session);
    ScriptedServer *s = c ? server_of(c) : nullptr;
    if (!c || !write_allowed(c, s))
        return -1;
    // A batching server holds commands until sn_flush. Message data goes straight through, unless
    // something is still held: then it joins the batch, so that the order of the writes is kept.
    if (s->batches_commands && (!c->in_data || !c->batch.empty())) {
        c->batch += text;
        return text.empty() ? 1 : static_cast<int>(text.size());
    }
    data_write(c, s, text);
    // Empty text reports 1, so that a successful write is always positive.
    return text.empty() ? 1 : static_cast<int>(text.size());
}

/* ---- the table's entries ---------------------------------------------------- */

TcpInstance TV_CDECL sn_startup_ex(int32_t, int32_t, const char *)
{
    Lock lock(g_scripted_net->mutex);
    return g_scripted_net->startup_result;
}
int TV_CDECL sn_is_available()
{
    return g_scripted_net->available;
}
int TV_CDECL sn_count_instances()
{
    return g_scripted_net->instances;
}
int TV_CDECL sn_shutdown(TcpInstance)
{
    return 1;
}
int TV_CDECL sn_set_global(TcpInstance, int32_t option, int32_t value)
{
    Lock lock(g_scripted_net->mutex);
    // Other options are accepted and dropped.
    if (option == TCP_OPT_TIMEOUT)
        g_scripted_net->global_timeout = value;
    return 1;
}
int TV_CDECL sn_set_global_logging(TcpInstance, const char *path, const char *, int32_t mode)
{
    Lock lock(g_scripted_net->mutex);
    // A null path or a mode of -1 leaves that setting as it was, so either can be changed alone.
    if (path)
        g_scripted_net->log_path = path;
    if (mode != -1)
        g_scripted_net->log_mode = mode;
    return 1;
}
int TV_CDECL sn_get_global_logging(TcpInstance, char *path)
{
    Lock lock(g_scripted_net->mutex);
    // The caller's buffer must hold TV_PATH_MAX bytes.
    snprintf(path, TV_PATH_MAX, "%s", g_scripted_net->log_path.c_str());
    return g_scripted_net->log_mode;
}
int TV_CDECL sn_before()
{
    Lock lock(g_scripted_net->mutex);
    g_scripted_net->befores++;
    return g_scripted_net->before_result;
}
int TV_CDECL sn_after(int32_t at_shutdown)
{
    Lock lock(g_scripted_net->mutex);
    g_scripted_net->afters++;
    g_scripted_net->after_arguments.push_back(at_shutdown);
    return 1;
}
TcpSession *TV_CDECL sn_new(TcpInstance, int32_t, int32_t, int32_t)
{
    Lock lock(g_scripted_net->mutex);
    // Counted before the scripted failure, so news includes the attempts that returned null.
    g_scripted_net->news++;
    if (g_scripted_net->new_fails)
        return nullptr;
    return reinterpret_cast<TcpSession *>(new ScriptedConnection());
}
int TV_CDECL sn_dispose(TcpSession *session)
{
    Lock lock(g_scripted_net->mutex);
    g_scripted_net->disposes++;
    delete reinterpret_cast<ScriptedConnection *>(session);
    return 1;
}
int TV_CDECL sn_open_connection(const char *host, int32_t, TcpSession *session)
{
    Lock lock(g_scripted_net->mutex);
    auto *c = reinterpret_cast<ScriptedConnection *>(session);
    // Only addresses already in servers can be reached; an unknown one fails just like
    // refuse_connect.
    auto it = g_scripted_net->servers.find(host ? host : "");
    if (!c || it == g_scripted_net->servers.end() || it->second.refuse_connect)
        return -1;
    // The connection is replaced by a fresh one, which clears dead, the write count and leftover
    // replies, so a session can be opened again. A refused open returns earlier and leaves the old
    // state alone.
    ScriptedServer &s = it->second;
    *c = ScriptedConnection();
    c->server = it->first;
    c->connected = true;
    s.connections++;
    // Fixed at open time: the connection stays raw even after its last raw line is read. No
    // greeting is queued, because the raw lines stand for everything the server says.
    c->raw_mode = !s.raw.empty();
    if (!c->raw_mode)
        say(c, s.greeting);
    return 1;
}
int TV_CDECL sn_close_connection(TcpSession *session)
{
    Lock lock(g_scripted_net->mutex);
    auto *c = reinterpret_cast<ScriptedConnection *>(session);
    if (!c)
        return 0;
    // Only a connection still open counts, so closing twice adds one to closes.
    if (c->connected)
        if (ScriptedServer *s = server_of(c))
            s->closes++;
    c->connected = false;
    c->pending.clear();
    c->in_data = false;
    c->secure = false;
    return 1;
}
int TV_CDECL sn_gets(TcpSession *session, char *buffer, int32_t size)
{
    Lock lock(g_scripted_net->mutex);
    auto *c = reinterpret_cast<ScriptedConnection *>(session);
    if (size < 1)
        return -1;
    buffer[0] = '\0';
    ScriptedServer *s = c ? server_of(c) : nullptr;
    if (!c || !c->connected || c->dead || !s)
        return -1;
    if (s->close_in_data && c->in_data) {
        c->dead = true;
        return -1;
    }
    // Raw lines belong to the server and are used up by whichever connection reads them; pending
    // belongs to this connection alone.
    std::deque<std::string> &source = c->raw_mode ? s->raw : c->pending;
    if (source.empty())
        return -1; /* nothing to say: the read times out */
    std::string &line = source.front();
    // One byte is kept for the terminator. With size 6, "250 ok\r\n" comes as "250 o" and then
    // "k\r\n"; the unread rest stays at the front of the queue.
    size_t n =
        line.size() < static_cast<size_t>(size - 1) ? line.size() : static_cast<size_t>(size - 1);
    memcpy(buffer, line.data(), n);
    buffer[n] = '\0';
    if (n == line.size())
        source.pop_front();
    else
        line.erase(0, n);
    return n == 0 ? -1 : static_cast<int>(n);
}
/* sn_gets_within - scripted replies come at once: the wait does not matter. */
int TV_CDECL sn_gets_within(TcpSession *session, char *buffer, int32_t size, int32_t)
{
    return sn_gets(session, buffer, size);
}
int TV_CDECL sn_set_deadline(TcpSession *session, int32_t seconds)
{
    Lock lock(g_scripted_net->mutex);
    auto *c = reinterpret_cast<ScriptedConnection *>(session);
    ScriptedServer *s = c && c->connected ? server_of(c) : nullptr;
    if (!s)
        return 0;
    // Only recorded for the test to check; no read here waits, so no deadline can run out.
    s->deadlines.push_back(seconds);
    return 1;
}
int TV_CDECL sn_bputs(int32_t, TcpSession *session, const char *text)
{
    return command_write(session, text ? text : "");
}
int TV_CDECL sn_bprintf(int32_t, TcpSession *session, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    return command_write(session, text);
}
int TV_CDECL sn_puts(TcpSession *session, const char *text)
{
    return data_write_call(session, text ? text : "");
}
int TV_CDECL sn_printf(TcpSession *session, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    return data_write_call(session, text);
}
/* flush_batch - the commands of a pipelining client, answered in order; what
 * follows a DATA the server took is message data. */
void flush_batch(ScriptedConnection *c, ScriptedServer *s)
{
    std::string batch;
    // Emptied before anything is answered, so each flush handles its text once. The whole batch is
    // also kept in batches, which shows a test what was pipelined together.
    batch.swap(c->batch);
    s->batches.push_back(batch);
    size_t start = 0;
    while (start < batch.size()) {
        size_t lf = batch.find('\n', start);
        size_t end = lf == std::string::npos ? batch.size() : lf + 1;
        std::string text = batch.substr(start, end - start);
        start = end;
        // Tested anew for each line, since answering DATA can turn in_data on and the end marker
        // turns it off, both within one batch.
        if (c->in_data) {
            data_write(c, s, text);
            continue;
        }
        // Entered in the same list command_write fills, so commands reads alike for batched and
        // unbatched clients.
        s->commands.push_back(text);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        answer(c, s, text);
    }
}

int TV_CDECL sn_flush(TcpSession *session)
{
    Lock lock(g_scripted_net->mutex);
    auto *c = reinterpret_cast<ScriptedConnection *>(session);
    if (!c || !c->connected || c->dead)
        return 0;
    ScriptedServer *s = server_of(c);
    // A flush with nothing held succeeds without adding an empty entry to batches.
    if (s && !c->batch.empty())
        flush_batch(c, s);
    return 1;
}
int TV_CDECL sn_starttls(TcpSession *session, int32_t, int32_t, int32_t)
{
    Lock lock(g_scripted_net->mutex);
    auto *c = reinterpret_cast<ScriptedConnection *>(session);
    ScriptedServer *s = c ? server_of(c) : nullptr;
    if (!c || !c->connected || !s)
        return 0;
    // Success makes the next EHLO use second_ehlo_reply. Any other result leaves the connection
    // dead, so every later read and write on it fails until it is opened again. The server's own
    // secure flag outlasts the connection.
    if (s->starttls_result == 1) {
        c->secure = true;
        s->secure = true;
    } else {
        c->dead = true;
    }
    return s->starttls_result;
}
int TV_CDECL sn_tls_named(TcpSession *session, const char *name, const char *ca_file,
                          int32_t verify, char *why, int32_t why_size)
{
    Lock lock(g_scripted_net->mutex);
    auto *c = reinterpret_cast<ScriptedConnection *>(session);
    ScriptedServer *s = c ? server_of(c) : nullptr;
    if (!c || !c->connected || !s)
        return -1;
    // The name and verify arguments are recorded for the test; ca_file is not used. The outcome
    // comes from starttls_result alone, and why is filled in even when that is success.
    s->tls_name = name ? name : "";
    s->tls_verify = verify;
    if (why && why_size > 0)
        snprintf(why, static_cast<size_t>(why_size), "%s",
                 s->starttls_result == -2 ? "the certificate was not accepted" : "handshake");
    return sn_starttls(session, 0, 0, 0);
}
int TV_CDECL sn_bputs_hidden(int32_t, TcpSession *session, const char *text, const char *shown)
{
    {
        // The inner block frees this lock before command_write takes its own. The shown text is
        // recorded even if the write then fails.
        Lock lock(g_scripted_net->mutex);
        auto *c = reinterpret_cast<ScriptedConnection *>(session);
        if (ScriptedServer *s = c && c->connected ? server_of(c) : nullptr)
            s->hidden.emplace_back(shown ? shown : "");
    }
    return command_write(session, text ? text : "");
}
int TV_CDECL sn_is_secure(TcpSession *session)
{
    Lock lock(g_scripted_net->mutex);
    auto *c = reinterpret_cast<ScriptedConnection *>(session);
    return c && c->connected && c->secure;
}
int TV_CDECL sn_getpeername(TcpSession *session, char *buffer, int32_t size, int32_t)
{
    Lock lock(g_scripted_net->mutex);
    auto *c = reinterpret_cast<ScriptedConnection *>(session);
    if (!c || !c->connected || size < 1)
        return 0;
    snprintf(buffer, static_cast<size_t>(size), "%s", c->server.c_str());
    return 1;
}
int TV_CDECL sn_debug_fprintf(TcpSession *session, const char *text)
{
    Lock lock(g_scripted_net->mutex);
    auto *c = reinterpret_cast<ScriptedConnection *>(session);
    if (ScriptedServer *s = c ? server_of(c) : nullptr)
        s->debug_lines.emplace_back(text ? text : "");
    return 1;
}
uint32_t TV_CDECL sn_string_to_ipv4(const char *dotted, uint32_t *out)
{
    in_addr address{};
    uint32_t value = 0;
    if (dotted && inet_pton(AF_INET, dotted, &address) == 1)
        value = address.s_addr;
    if (out)
        *out = value;
    return value;
}

// Filled by position, so the order must follow the fields of NetworkLibrary. Entries with equal
// signatures, such as sn_is_available and sn_count_instances, could be swapped without a compile
// error.
const NetworkLibrary kScriptedTable = {
    sn_startup_ex,
    sn_is_available,
    sn_count_instances,
    sn_shutdown,
    sn_set_global,
    sn_set_global_logging,
    sn_get_global_logging,
    sn_before,
    sn_after,
    sn_new,
    sn_dispose,
    sn_open_connection,
    sn_close_connection,
    sn_gets,
    sn_gets_within,
    sn_set_deadline,
    sn_bputs,
    sn_bprintf,
    sn_puts,
    sn_printf,
    sn_flush,
    sn_starttls,
    sn_is_secure,
    sn_getpeername,
    sn_debug_fprintf,
    sn_string_to_ipv4,
    sn_tls_named,
    sn_bputs_hidden,
};

} // namespace

ScriptedNet &scripted_net()
{
    if (!g_scripted_net)
        g_scripted_net = new ScriptedNet();
    return *g_scripted_net;
}

void scripted_net_install()
{
    // References obtained earlier from scripted_net() or scripted_server() dangle after this, so
    // servers must be set up after the install. Sessions are separate allocations and are not
    // freed here.
    delete g_scripted_net;
    g_scripted_net = new ScriptedNet();
    g_net = kScriptedTable;
}

void scripted_net_restore()
{
    // The ScriptedNet itself is kept, so what it recorded can still be read afterwards.
    bind_network_library();
}

ScriptedServer &scripted_server(const std::string &address)
{
    ScriptedNet &net = scripted_net();
    Lock lock(net.mutex);
    // Creates a default server when the address is new, which also makes it known to
    // sn_open_connection.
    return net.servers[address];
}

TcpSession *scripted_session_open(const std::string &address)
{
    ScriptedNet &net = scripted_net();
    Lock lock(net.mutex);
    TcpSession *session = sn_new(0, 2, 0, 0);
    // Makes sure the address is known, as an unknown one would be refused. When the open still
    // fails, through refuse_connect or new_fails, the caller gets an unconnected session or null.
    net.servers[address];
    if (sn_open_connection(address.c_str(), 25, session) != 1)
        return session;
    // Drops the greeting, so the first read gives the reply to the caller's first command.
    reinterpret_cast<ScriptedConnection *>(session)->pending.clear();
    return session;
}
