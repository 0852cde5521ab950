/*
 * delivery_job.cpp - the body of one delivery thread: one queue job from the
 * poller's start of the thread to the job's end.
 *
 * The thread reads the job, looks for a transcript request, checks and
 * resolves the domain of every pending recipient (the resolution pass), then
 * takes the first pending recipient again and again (the delivery pass): it
 * chooses the group's server from the recipient's four server fields by its
 * attempts count, falls over to the other fields in their cycle, negotiates
 * STARTTLS as SSLMODE and the access list say, and runs one mail transaction
 * for every pending recipient that lists the group's server. At the end it
 * queues the transcript, closes the job, moves its progress lines into the
 * console history and leaves the active-jobs list.
 *
 * Each group of the delivery pass is settled before the next one starts:
 *  - the STARTTLS decision and the secure requirement use the access-list
 *    flags of the domains of the group's own recipients (combined), not those
 *    of whichever domain the resolution pass looked up last;
 *  - a connection whose STARTTLS exchange failed is closed before the next
 *    group opens its own (with QUIT while the server still speaks plain SMTP);
 *  - a failed transaction sends back for a later attempt exactly the
 *    recipients of this group, also those the server had accepted at RCPT, and
 *    never a recipient that an earlier group delivered;
 *  - a group leader that a turn leaves without a status gets "retry later",
 *    so no turn repeats for ever.
 * A job whose network cannot be started or whose session cannot be made is
 * handed back to the host (job_defer) untouched.
 *
 * A recipient domain that a relay route of [Routes] matches is not resolved:
 * its route's relays become its server fields (delivery/relay_routes.cpp) and
 * each field keeps its ROUTE line, which gives the port, the TLS (STARTTLS
 * required, TLS from the first byte, or the policy above), the certificate
 * check against the relay's name and the login (AUTH after the last EHLO,
 * only over TLS). Whatever keeps a relay from taking the mail as configured
 * (no STARTTLS, a certificate not accepted, a login refused or impossible, a
 * relay that does not resolve) is logged as a relay problem and the group is
 * retried, never failed.
 *
 * Every way out lowers the count of running delivery threads exactly once
 * (ThreadCount: at the way out, with its lock site, or as the thread ends).
 * Return contract: delivery_thread returns nothing and ends its thread by
 * returning. Talks to the host (g_host), g_net, the access list, the failed-
 * server memory, the DNS adapter, the job buffers, transcripts, the SMTP
 * client (session opening, transaction, failure notes), the general log, the
 * statistics and the settings.
 */
#include "delivery/delivery_job.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "config/settings.h"
#include "core/host_interface.h"
#include "core/module_state.h"
#include "core/network_library.h"
#include "core/poller.h"
#include "core/statistics.h"
#include "core/text_util.h"
#include "delivery/access_list.h"
#include "delivery/dns_adapter.h"
#include "delivery/failed_servers.h"
#include "delivery/job_slot.h"
#include "delivery/relay_routes.h"
#include "delivery/transcript.h"
#include "diag/general_log.h"
#include "smtp/client_auth.h"
#include "smtp/failure_report.h"
#include "smtp/recipient_outcome.h"
#include "smtp/smtp_session.h"
#include "smtp/transaction.h"

namespace {

constexpr int MESSAGE_BUFFER = 256;     /* one text for several destinations */
constexpr int32_t ADDRESS_LIMIT = 8191; /* parse_address limit; buffers hold one more */
constexpr int REPLY_BUFFER = 8192;
constexpr int PEER_BUFFER = 8192;
constexpr int SERVER_TEXT_MAX = 15;
constexpr int NOTE_ATTEMPTS_BELOW = 2;   /* connection notes only for the first attempts */
constexpr int64_t DIALOGUE_REPLIES = 10; /* replies of a connection besides one per RCPT */
/* the slowest data rate a connection is given time for */
constexpr int64_t DATA_BYTES_A_SECOND = 4096;
constexpr int32_t RELAY_PROBLEM_CODE = 22701; /* the host-log code of a relay's problem */
constexpr int RELAY_REPLY_SIZE = 256;

DeliveryClock g_clock = nullptr;

/* The recipient that leads a group, as it stood when the turn began; its
 * server fields without those refused as local addresses. A routed leader's
 * fields are its route's relays (never refused as local: the administrator
 * named them), each with the ROUTE line it came from. */
struct Leader {
    std::string recipient;
    char server[4][JOBINFO_SERVER_SIZE];
    int32_t attempts;
    char refused[JOBINFO_SERVER_SIZE]; /* the last field refused as local, or "" */
    int route;                         /* the deciding ROUTE line, -1 for the exchangers */
    int line[4];                       /* the ROUTE line of each field, -1 none */
};

/* The recipients of one turn: the pending recipients that list the group's
 * server and whose domains have the leader's TLS policy, and the access-list
 * flags of their domains, combined. */
struct Group {
    RecipientGroup recipients;
    uint32_t domain_flags;
};

/* The results of one attempt to reach a server of the group. */
enum ConnectionResult {
    CONNECTION_NOT_TRIED =
        -2,                 /* policy, a mark in the failed-server memory, or no secure channel */
    CONNECTION_FAILED = -1, /* the connection or the TLS negotiation failed */
    CONNECTION_OPEN = 1     /* connected and introduced */
};

/* What the attempts to reach the group's servers found. */
struct Connection {
    ConnectionResult result;
    int field;             /* the server field in hand */
    uint32_t server_flags; /* access-list flags of the last server looked up */
    uint32_t mask;         /* the session's capability mask */
    SessionNotes notes;    /* the server's SIZE limit; its refusal when opening failed */
    bool marked;           /* passed over for a mark in the failed-server memory */
};

/* Whether an attempt honours a mark in the failed-server memory, or is the
 * last resort that reaches a marked server anyway (without STARTTLS). */
enum class Marks { honour, pass_by };

/* The two passes of the job, each of which may make the session. */
enum class Pass { resolution, delivery };

/* ThreadCount - this thread's place in the count of running delivery
 * threads, given up exactly once: by the first way out that lowers it (with
 * that way's lock site), else when the thread ends. */
class ThreadCount {
public:
    ThreadCount() = default;
    ~ThreadCount() { lower(SITE_EXIT_NORMAL); }
    ThreadCount(const ThreadCount &) = delete;
    ThreadCount &operator=(const ThreadCount &) = delete;
    void lower(int32_t site)
    {
        if (lowered_)
            return;
        lowered_ = true;
        lower_thread_count(site);
    }

private:
    bool lowered_ = false;
};

struct Delivery {
    ThreadCount *count;
    ListNode *node;
    JobSlot *slot;
    JobHandle job;
    char job_id[JOBINFO_JOB_ID_SIZE];
    JobInfo info; /* the job, then the recipient in hand */
    TcpSession *session;
    bool have_session;
    DateTimeRecord start_record;
    DateTimeRecord last_record; /* refreshed by every elapsed-time line */
    int64_t start_seconds;
    TranscriptRequest request;
    RelayFields relays[ROUTES_MAX]; /* what each route's relays resolved to in this job */
};

// now_seconds - the delivery job's clock.
int64_t now_seconds()
{
    return g_clock ? g_clock() : static_cast<int64_t>(time(nullptr));
}

// job_log - one general-log line of the job, tagged with its serial number.
void job_log(const Delivery *d, char letter, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void job_log(const Delivery *d, char letter, const char *format, ...)
{
    char text[GENERAL_LOG_TEXT];
    va_list args;
    va_start(args, format);
    bounded_vformat(text, sizeof text, nullptr, format, args);
    va_end(args);
    log_line(setting_text(g_settings.logfile), static_cast<long>(d->slot->serial), letter, "%s",
             text);
}

// note - a diagnostic note about the recipient in hand.
void note(const Delivery *d, const char *text)
{
    add_failure_note(0, d->job, text);
}

// job_scope - what an outcome outside a group concerns: the job.
OutcomeScope job_scope(const Delivery *d)
{
    return OutcomeScope{d->node, 0, "", nullptr};
}

// group_scope - what an outcome of the group concerns.
OutcomeScope group_scope(const Delivery *d, uint32_t server, Group &group)
{
    return OutcomeScope{d->node, server, d->slot->server, &group.recipients};
}

// domain_of - the domain of a recipient's bare address into out (ADDRESS_LIMIT
// + 1 bytes); 0 when the address has no at-sign.
const char *domain_of(const char *recipient, char *out)
{
    g_host->parse_address(out, recipient ? recipient : "", ADDRESS_LIMIT);
    const char *at = strchr(out, '@');
    return at ? at + 1 : nullptr;
}

// domain_flags_of - the access-list flags of a recipient's domain (0 for none,
// and for a recipient without a domain).
uint32_t domain_flags_of(const char *recipient)
{
    char address[ADDRESS_LIMIT + 1];
    const char *domain = domain_of(recipient, address);
    uint32_t flags = 0;
    if (domain)
        live_acl_lookup(domain, &flags);
    return flags;
}

// route_of - the ROUTE line that decides for a recipient's domain, -1 none.
int route_of(const char *recipient)
{
    char address[ADDRESS_LIMIT + 1];
    const char *domain = domain_of(recipient, address);
    return domain ? relay_route_for(domain) : -1;
}

// relay_problem - a route's relay cannot be used as configured: the
// operator's problem, never the recipient's. One distinct line in the general
// log and the host's log, a progress line and a note; the group is retried.
void relay_problem(const Delivery *d, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void relay_problem(const Delivery *d, const char *format, ...)
{
    char m[MESSAGE_BUFFER];
    va_list args;
    va_start(args, format);
    bounded_vformat(m, sizeof m, nullptr, format, args);
    va_end(args);
    job_log(d, 'E', "Relay problem (configuration): %s", m);
    char line[MESSAGE_BUFFER + 64];
    bounded_format(line, sizeof line, nullptr, "relay problem, job %s: %s", d->job_id, m);
    if (g_host->host_log)
        g_host->host_log(RELAY_PROBLEM_CODE, 0, line);
    progress_printf(d->node, "[!] %s\n", m);
    note(d, m);
}

// refused_local_server - whether a server field names 0.0.0.0 or an address of
// 127.0.0.0/8 that the access list does not name: a domain whose exchanger it is
// is misconfigured (or points its mail at this host), and nothing is sent there.
bool refused_local_server(const char *field)
{
    uint32_t address = ntohl(g_net.tcp_string_to_ipv4(field, nullptr));
    bool local = address == 0 ? std::strcmp(field, "0.0.0.0") == 0 : (address >> 24) == 127;
    if (!local)
        return false; /* a text that is no address at all is not 0.0.0.0 either */
    uint32_t flags = 0;
    return !live_acl_lookup(field, &flags);
}

// take_leader - the first pending recipient (in hand) as the turn's leader.
// Fields refused as local addresses are left out and the others move up in
// their order, so that the server choice finds the usable ones.
Leader take_leader(const Delivery *d)
{
    Leader leader;
    leader.recipient = recipient_key(&d->info);
    leader.attempts = d->info.attempts;
    leader.refused[0] = '\0';
    leader.route = route_of(d->info.recipient);
    int kept = 0;
    int cursor = 0;
    for (int i = 0; i < 4; i++) {
        const char *field = d->info.server[i];
        char text[JOBINFO_SERVER_SIZE];
        bounded_copy(text, sizeof text, field, SERVER_TEXT_MAX);
        bool empty = server_field_is_empty(text);
        if (!empty && leader.route < 0 && refused_local_server(text)) {
            bounded_copy(leader.refused, JOBINFO_SERVER_SIZE, text, SERVER_TEXT_MAX);
            continue;
        }
        leader.line[kept] = empty || leader.route < 0
                                ? -1
                                : relay_line_of_field(&d->relays[leader.route], text, &cursor);
        if (!empty && leader.route >= 0 && leader.line[kept] < 0)
            continue; /* not one of its route's relays: never sent there as an exchanger */
        bounded_copy(leader.server[kept++], JOBINFO_SERVER_SIZE, text, SERVER_TEXT_MAX);
    }
    while (kept < 4) {
        leader.line[kept] = -1;
        bounded_copy(leader.server[kept++], JOBINFO_SERVER_SIZE, JOBINFO_EMPTY_SERVER "0.0.0",
                     SERVER_TEXT_MAX);
    }
    return leader;
}

// route_line_of - the ROUTE line of a leader's field, or null for an exchanger.
const RouteLine *route_line_of(const Leader &leader, int field)
{
    int line = leader.line[field];
    return line >= 0 && line < g_relay_routes.count ? &g_relay_routes.lines[line] : nullptr;
}

// misconfigured_domain - a leader whose only servers are local addresses fails
// for good, as a permanent resolution error.
void misconfigured_domain(Delivery *d, const Leader &leader)
{
    char address[ADDRESS_LIMIT + 1];
    const char *domain = domain_of(d->info.recipient, address);
    char m[MESSAGE_BUFFER];
    bounded_format(m, sizeof m, nullptr,
                   "Domain '%.60s' is misconfigured: its mail exchanger %.15s is a local "
                   "address (0.0.0.0 or 127.0.0.0/8).",
                   domain ? domain : "", leader.refused);
    outcome_recipient_failure(job_scope(d), RecipientFailure::misconfigured_domain, m);
}

// way_out - leave early: hand the job back, then the steps every early way
// out shares.
void way_out(Delivery *d, int32_t site)
{
    g_host->job_defer(d->job, 0);
    d->count->lower(site);
    transcript_abandon(&d->request, d->node);
    transcript_discard(d->node);
    job_display_end(d->node);
}

// hand_nameservers - the NAMESERVERS setting to the DNS library when it is set,
// also when it is set empty (the system's resolvers).
void hand_nameservers()
{
    if (const char *list = setting_text(g_settings.nameservers))
        dns_set_nameservers(list);
}

// ensure_session - the thread's session, made on first need; 0 when a way out
// was taken (the network refused, or no session could be made). The
// resolution pass hands the name servers over before it makes the session,
// the delivery pass once the session is there.
int ensure_session(Delivery *d, Pass pass)
{
    if (d->have_session)
        return 1;
    bool resolving = pass == Pass::resolution;
    int32_t site = resolving ? SITE_EXIT_RESOLUTION_PASS : SITE_EXIT_DELIVERY_PASS;
    if (!g_net.tcp_before()) {
        way_out(d, site);
        return 0;
    }
    if (resolving)
        hand_nameservers();
    d->session = g_net.tcp_new(g_tcp_instance, 2, 0, 0);
    if (!d->session) {
        g_net.tcp_after(0); /* the use that tcp_before allowed ends here */
        way_out(d, site);
        return 0;
    }
    if (!resolving)
        hand_nameservers();
    d->have_session = true;
    return 1;
}

// elapsed_lines - the elapsed-time line, to the progress and the transcript.
void elapsed_lines(Delivery *d)
{
    g_host->get_timestamp(&d->last_record);
    int e = static_cast<int>(now_seconds() - d->start_seconds);
    const char *plural = e == 1 ? "" : "s";
    const DateTimeRecord &r = d->last_record;
    progress_printf(d->node, "%d:%02d:%02d: %d second%s elapsed, closing connection.\n", r.hour,
                    r.minute, r.second, e, plural);
    transcript_printf(d->node, TRANSCRIPT_NOTE,
                      "%d:%02d:%02d: %d second%s elapsed, closing connection.\n", r.hour, r.minute,
                      r.second, e, plural);
}

// resolution_pass - check and resolve the domain of every pending recipient;
// 0 when a way out was taken.
int resolution_pass(Delivery *d)
{
    char address[ADDRESS_LIMIT + 1];
    char m[MESSAGE_BUFFER];
    while (g_host->job_next_recipient(d->job, 1, &d->info)) {
        if (!ensure_session(d, Pass::resolution))
            return 0;
        g_host->parse_address(address, d->info.recipient ? d->info.recipient : "", ADDRESS_LIMIT);
        const char *at = strchr(address, '@');
        if (!at)
            continue;
        const char *domain = at + 1;
        uint32_t domain_flags = 0;
        live_acl_lookup(domain, &domain_flags);

        if (domain_flags & ACL_FORBID) {
            bounded_format(m, sizeof m, nullptr, "Mail to domain '%s' forbidden by system policy.",
                           domain);
            outcome_recipient_failure(job_scope(d), RecipientFailure::forbidden_domain, m);
            continue;
        }

        int route = relay_route_for(domain);
        if (route >= 0) {
            char why[MESSAGE_BUFFER];
            if (relay_route_store(d->node, d->job, domain, route, &d->relays[route], why,
                                  sizeof why) > 0)
                continue;
            relay_problem(d, "%s", why);
            outcome_retry_recipient(job_scope(d), RetryReason::no_server);
            continue;
        }

        int32_t code = 0;
        int r = dns_resolve(d->node, d->job, domain, &code);
        if (r > 0)
            continue;
        char description[DNS_DESCRIPTION_SIZE];
        const char *text = dns_describe(code, description);
        if (!text)
            text = "";
        if (r == 0) {
            bounded_format(m, sizeof m, nullptr, "Temporary error %d (%.40s) resolving '%.30s'.",
                           code, text, domain);
            outcome_recipient_failure(job_scope(d), RecipientFailure::dns_transient, m);
        } else {
            bounded_format(m, sizeof m, nullptr, "Permanent error %d (%.40s) resolving '%.30s'.",
                           code, text, domain);
            outcome_recipient_failure(job_scope(d), RecipientFailure::dns_permanent, m);
        }
    }
    return 1;
}

// tls_policy - the access-list bits of a domain that decide STARTTLS and the
// secure requirement.
uint32_t tls_policy(uint32_t flags)
{
    return flags & (ACL_SSL_NEVER | ACL_SSL_ALWAYS | ACL_SSL_PERMIT);
}

// collect_group - the pending recipients that list the group's server, whose
// domains have the leader's TLS policy and the leader's route (those of
// another make a group of their own in a later turn), with their domains'
// flags; the leader (in hand on entry) is in hand again afterwards.
Group collect_group(Delivery *d, uint32_t server)
{
    Group group{{}, 0};
    uint32_t policy = tls_policy(domain_flags_of(d->info.recipient));
    int route = route_of(d->info.recipient);
    JobInfo record;
    g_host->job_rewind(d->job, JOB_REWIND_RECIPIENTS);
    while (g_host->job_next_recipient(d->job, 1, &record)) {
        if (!recipient_lists_server(&record, server))
            continue;
        if (route_of(record.recipient) != route)
            continue; /* a relay and an exchanger at one address are two servers */
        uint32_t flags = domain_flags_of(record.recipient);
        if (tls_policy(flags) != policy)
            continue;
        group_add(&group.recipients, &record);
        group.domain_flags |= flags;
    }
    g_host->job_rewind(d->job, JOB_REWIND_RECIPIENTS);
    g_host->job_next_recipient(d->job, 1, &d->info);
    return group;
}

// tls_with_relay - TLS runs with a relay: a relay whose certificate is not
// checked is named in the logs at every session.
void tls_with_relay(const Delivery *d, const RouteLine &relay)
{
    progress_printf(d->node, "[*] TLS with relay %.80s%s.\n", relay.host,
                    relay.verify ? ", certificate verified" : "");
    if (relay.verify)
        return;
    char line[MESSAGE_BUFFER];
    bounded_format(line, sizeof line, nullptr,
                   "Warning: the certificate of relay %.80s is not checked (verify=no in its "
                   "route): anyone on the path can pose as the relay.",
                   relay.host);
    job_log(d, 'W', "%s", line);
    if (g_host->host_log)
        g_host->host_log(RELAY_PROBLEM_CODE, 1, line);
}

// try_server - one server of the group, primary or alternate: the access list,
// the failed-server memory (unless marks are passed by), then the session
// opening.
Connection try_server(Delivery *d, const Leader &leader, int field, bool primary, Marks marks)
{
    const char *server = leader.server[field];
    bool note_it = leader.attempts < NOTE_ATTEMPTS_BELOW;
    Connection c{CONNECTION_NOT_TRIED, field, 0, 0, {0, "", 0, 0}, false};
    char m[MESSAGE_BUFFER];
    live_acl_lookup(server, &c.server_flags);
    if (c.server_flags & ACL_FORBID) {
        bounded_format(m, sizeof m, nullptr, "Mail via server '%s' forbidden by system policy.",
                       server);
        count_statistic(STAT_FORBIDDEN_SITES);
        report_everywhere(d->node, 'E', m);
        return c;
    }
    if (marks == Marks::pass_by) {
        bounded_format(m, sizeof m, nullptr,
                       "STARTTLS failed on server '%.20s' within the last ten minutes; no other "
                       "server took the mail, so it is tried without TLS.",
                       server);
        progress_printf(d->node, "%s\n", m);
        note(d, m);
    } else if (failed_server_check(server, 0)) {
        c.marked = true;
        progress_printf(d->node,
                        primary ? "Auto-failing primary server %s - currently marked as bad.\n"
                                : "Auto-failing alternate server %s - currently marked as bad.\n",
                        server);
        bounded_format(m, sizeof m, nullptr,
                       primary ? "Auto-failing primary server '%.20s' - marked as bad."
                               : "Auto-failing alternate server '%.20s' - marked as bad.",
                       server);
        job_log(d, 'W', "%s", m);
        if (note_it)
            note(d, m);
        return c;
    }
    const RouteLine *relay = route_line_of(leader, field);
    int port = relay ? relay->port : g_settings.server_port.load();
    RelayOpening opening{relay ? relay->host : "", g_relay_routes.ca_file,
                         relay ? relay->verify : 1, relay && relay->tls == ROUTE_TLS_ON_CONNECT};
    if (relay)
        progress_printf(d->node, "%s relay %s (%s:%d)\n",
                        primary ? "Connecting to" : "Attempting connection to alternate,",
                        relay->host, server, port);
    else
        progress_printf(d->node,
                        primary ? "Connecting to %s\n" : "Attempting connection to alternate, %s\n",
                        server);
    if (open_session(d->session, server, port, g_settings.esmtp.load(), &c.mask, &c.notes,
                     relay ? &opening : nullptr) >= 0) {
        c.result = CONNECTION_OPEN;
        if (opening.tls_on_connect)
            tls_with_relay(d, *relay);
        return c;
    }
    if (relay && c.notes.tls_failed == -2)
        relay_problem(d, "TLS with relay %.80s (%.15s:%d): %.150s", relay->host, server, port,
                      c.notes.refusal);
    c.result = CONNECTION_FAILED;
    count_statistic(primary ? STAT_PRIMARY_CONNECT_ERRORS : STAT_SECONDARY_CONNECT_ERRORS);
    progress_line(d->node, primary ? "Connection error.\n" : "Connection error on alternate.\n");
    bounded_format(m, sizeof m, nullptr,
                   primary ? "Error connecting to primary server '%.20s'."
                           : "Error connecting to alternate server '%.20s'.",
                   server);
    job_log(d, 'W', "%s", m);
    if (note_it) {
        note(d, m);
        if (c.notes.refusal[0])
            note(d, c.notes.refusal); /* what the server said, a 421 for instance */
    }
    return c;
}

// starttls_wanted - whether the policy asks for STARTTLS on this connection.
bool starttls_wanted(uint32_t flags, int32_t ssl_mode)
{
    if (flags & ACL_SSL_NEVER)
        return false;
    if (ssl_mode & 1)
        return (flags & (ACL_SSL_ALWAYS | ACL_SSL_PERMIT)) != 0;
    return true;
}

// note_tls_failure - the note that names a STARTTLS failure, so that a report
// that follows says why.
void note_tls_failure(const Delivery *d, const char *server)
{
    char m[MESSAGE_BUFFER];
    bounded_format(m, sizeof m, nullptr,
                   "STARTTLS failed on server '%.20s'; it is passed over for ten minutes.", server);
    note(d, m);
}

// ask_starttls - send STARTTLS and read the reply into reply (REPLY_BUFFER
// bytes): 1 with the reply, 0 when the command could not be sent, -1 when no
// reply came; the connection is closed on both failures.
int ask_starttls(Delivery *d, char *reply)
{
    if (g_net.tcp_bprintf(0, d->session, "STARTTLS\r\n") < 1) {
        g_net.tcp_close_connection(d->session);
        return 0;
    }
    if (read_reply(d->session, reply, REPLY_BUFFER) < 1) {
        g_net.tcp_close_connection(d->session);
        return -1;
    }
    return 1;
}

// relay_starttls - STARTTLS that a relay's route requires: a relay that does
// not offer it, refuses it or shows a certificate that is not accepted is the
// operator's problem; the connection result. Nothing is marked in the
// failed-server memory: the relay is never tried without TLS.
ConnectionResult relay_starttls(Delivery *d, Connection *c, const char *server,
                                const RouteLine &relay)
{
    if (!(c->mask & CAP_STARTTLS)) {
        relay_problem(d, "relay %.80s (%.15s) does not offer STARTTLS, which its route requires",
                      relay.host, server);
        close_session(d->session);
        return CONNECTION_FAILED;
    }
    char reply[REPLY_BUFFER];
    if (ask_starttls(d, reply) < 1)
        return CONNECTION_FAILED;
    if (reply[0] != '2') {
        count_statistic(STAT_SSL_NEGOTIATION_FAILURES);
        trim_newline(reply);
        relay_problem(d, "relay %.80s (%.15s) refused STARTTLS: %.100s", relay.host, server, reply);
        close_session(d->session);
        return CONNECTION_FAILED;
    }
    char why[MESSAGE_BUFFER];
    int tls = g_net.tcp_tls_named(d->session, relay.host, g_relay_routes.ca_file, relay.verify, why,
                                  sizeof why);
    if (tls != 1) {
        count_statistic(STAT_SSL_NEGOTIATION_FAILURES);
        if (tls == -2)
            relay_problem(d, "TLS with relay %.80s (%.15s): %.150s", relay.host, server, why);
        else
            progress_printf(d->node, "[!] STARTTLS negotiation failed on relay %s: %.150s\n",
                            relay.host, why);
        g_net.tcp_close_connection(d->session);
        return CONNECTION_FAILED;
    }
    tls_with_relay(d, relay);
    if (repeat_ehlo(d->session, &c->mask, &c->notes) < 1) {
        g_net.tcp_close_connection(d->session);
        return CONNECTION_FAILED;
    }
    count_statistic(STAT_SSL_SUCCESSFUL);
    return c->result;
}

// start_tls - the TLS handshake after the server's yes to STARTTLS: with a
// relay's name and certificate check, or opportunistic to an exchanger; 1
// when TLS runs.
int start_tls(Delivery *d, const RouteLine *relay)
{
    if (!relay)
        return g_net.tcp_starttls(d->session, 0, 0, 0);
    char why[MESSAGE_BUFFER];
    int tls = g_net.tcp_tls_named(d->session, relay->host, g_relay_routes.ca_file, relay->verify,
                                  why, sizeof why);
    if (tls == -2)
        relay_problem(d, "TLS with relay %.80s: %.150s", relay->host, why);
    if (tls == 1)
        tls_with_relay(d, *relay);
    return tls;
}

// negotiate_tls - STARTTLS when the server offers it and the policy wants it,
// or as a relay's route says; the connection result. A failed exchange leaves
// no connection open.
ConnectionResult negotiate_tls(Delivery *d, Connection *c, const char *server,
                               uint32_t domain_flags, const RouteLine *relay)
{
    if (c->result >= 0 && relay && relay->tls == ROUTE_TLS_ON_CONNECT)
        return c->result; /* TLS runs from the first byte */
    if (c->result >= 0 && relay && relay->tls == ROUTE_TLS_STARTTLS)
        return relay_starttls(d, c, server, *relay);
    int32_t ssl_mode = g_settings.ssl_mode.load();
    if (c->result < 0 || !(c->mask & CAP_STARTTLS) || !(ssl_mode & 3))
        return c->result;
    if (!starttls_wanted(domain_flags | c->server_flags, ssl_mode)) {
        count_statistic(STAT_SSL_SUPPRESSED_BY_ACL);
        return c->result;
    }
    if (failed_server_check(server, 1)) {
        progress_printf(d->node, "Auto-failing STARTTLS on server %s - marked as bad.\n", server);
        transcript_line(d->node, TRANSCRIPT_NOTE,
                        "[Auto-failing STARTTLS on server - marked as bad.]");
        return c->result;
    }
    char reply[REPLY_BUFFER];
    int asked = ask_starttls(d, reply);
    if (asked < 1) {
        if (asked == 0)
            failed_server_mark(server); /* not even the command went out */
        return CONNECTION_FAILED;
    }
    if (reply[0] != '2') {
        count_statistic(STAT_SSL_NEGOTIATION_FAILURES);
        note_tls_failure(d, server);
        failed_server_mark(server);
        close_session(d->session); /* still plain SMTP: say QUIT */
        return CONNECTION_FAILED;
    }
    if (start_tls(d, relay) != 1) {
        progress_printf(d->node, "[!] STARTTLS negotiation failed on server %s.\n", server);
        transcript_line(d->node, TRANSCRIPT_NOTE, "[!] STARTTLS negotiation failed on server]");
        note_tls_failure(d, server);
        failed_server_mark(server);
        count_statistic(STAT_SSL_NEGOTIATION_FAILURES);
        g_net.tcp_close_connection(d->session); /* unusable: nothing more is said */
        return CONNECTION_FAILED;
    }
    progress_line(d->node, "[*] STARTTLS successful.\n");
    if (repeat_ehlo(d->session, &c->mask, &c->notes) < 1) {
        g_net.tcp_close_connection(d->session);
        return CONNECTION_FAILED;
    }
    count_statistic(STAT_SSL_SUCCESSFUL);
    return c->result;
}

// relay_login - AUTH at a relay whose route names a credentials file, only
// ever over TLS; the connection result. A login that cannot be made or is
// refused is the operator's problem, and the connection is given up.
ConnectionResult relay_login(Delivery *d, const Connection &c, const char *server,
                             const RouteLine *relay)
{
    if (c.result < 0 || !relay || !relay->auth_file[0])
        return c.result;
    if (!g_net.tcp_is_secure(d->session)) {
        relay_problem(d,
                      "relay %.80s: the login is never sent in the clear, and the connection is "
                      "not secured (its route needs starttls or tls)",
                      relay->host);
        close_session(d->session);
        return CONNECTION_FAILED;
    }
    char user[ROUTE_USER_MAX + 1];
    char password[ROUTE_PASSWORD_MAX + 1];
    char why[MESSAGE_BUFFER];
    if (!route_credentials_read(relay->auth_file, user, sizeof user, password, sizeof password, why,
                                sizeof why)) {
        relay_problem(d, "relay %.80s: %s", relay->host, why);
        close_session(d->session);
        return CONNECTION_FAILED;
    }
    char reply[RELAY_REPLY_SIZE];
    int r = client_auth(d->session, c.notes.auth, user, password, reply, sizeof reply);
    explicit_bzero(password, sizeof password);
    if (r == 1) {
        progress_printf(d->node, "[*] Logged in at relay %.80s as %.60s.\n", relay->host, user);
        transcript_printf(d->node, TRANSCRIPT_NOTE, "[Logged in at relay as %.60s]", user);
        return c.result;
    }
    if (r == 0) {
        relay_problem(d, "relay %.80s (%.15s) refused the login of %.60s: %.120s", relay->host,
                      server, user, reply);
        close_session(d->session);
    } else {
        progress_printf(d->node, "[!] The connection to relay %s failed during AUTH.\n",
                        relay->host);
        g_net.tcp_close_connection(d->session);
    }
    return CONNECTION_FAILED;
}

// secure_requirement - give up a connection that policy requires to be secure
// and is not; the connection result.
ConnectionResult secure_requirement(Delivery *d, const Connection &c, uint32_t domain_flags)
{
    if (c.result < 0 || !(g_settings.ssl_mode.load() & 3))
        return c.result;
    if (!((domain_flags | c.server_flags) & ACL_SSL_ALWAYS))
        return c.result;
    if (g_net.tcp_is_secure(d->session))
        return c.result;
    progress_line(d->node, "System policy requires a secure connection, but none is available.\n");
    transcript_line(d->node, TRANSCRIPT_NOTE,
                    "[System policy requires a secure connection, but none is available]");
    note(d, "System policy requires a secure connection, but none is available.");
    g_net.tcp_debug_fprintf(
        d->session,
        "!! System policy requires a secure connection, but none is available - aborting.");
    count_statistic(STAT_SSL_REQUIRED_UNAVAILABLE);
    elapsed_lines(d);
    close_session(d->session);
    return CONNECTION_NOT_TRIED;
}

// bound_dialogue - the whole dialogue of the connection in hand gets a
// deadline: the time of every reply it may have (greeting, EHLO, STARTTLS and
// the second EHLO, MAIL, one RCPT per member, DATA, the end of the data, QUIT),
// each within TIMEOUT, and a second for every 4 KiB of the message. A server
// that holds the connection longer fails like one that does not answer.
void bound_dialogue(Delivery *d, const Group &group)
{
    int64_t timeout = reply_time_limit();
    int64_t replies = DIALOGUE_REPLIES + static_cast<int64_t>(group.recipients.members.size());
    int64_t size = d->info.size > 0 ? d->info.size : 0;
    int64_t seconds = timeout * replies + size / DATA_BYTES_A_SECOND;
    g_net.tcp_set_deadline(d->session,
                           seconds > INT32_MAX ? INT32_MAX : static_cast<int32_t>(seconds));
}

// connect_group - the primary, then the other fields in their cycle until one
// connects and, where the policy wants it, takes STARTTLS: a server whose
// STARTTLS fails is marked and the next field is tried in the same attempt
// (it is tried without TLS at a later attempt only, when no other server took
// the mail). When none did and some were passed over only for an earlier
// STARTTLS failure, those are tried again in the same order: negotiate_tls
// then finds the mark and goes on without STARTTLS. Without a connection the
// primary is the server in hand again.
Connection connect_group(Delivery *d, const Leader &leader, int primary, const Group &group)
{
    bool marked[4] = {false, false, false, false};
    Connection c{CONNECTION_NOT_TRIED, primary, 0, 0, {0, "", 0, 0}, false};
    for (int pass = 0; pass < 2; pass++) {
        Marks marks = pass == 0 ? Marks::honour : Marks::pass_by;
        for (int step = 0; step < 4; step++) {
            int field = (primary + step) % 4;
            if (step > 0 && server_field_is_empty(leader.server[field]))
                continue;
            if (marks == Marks::pass_by && !marked[field])
                continue;
            c = try_server(d, leader, field, step == 0, marks);
            if (c.result >= 0) {
                const RouteLine *relay = route_line_of(leader, field);
                bound_dialogue(d, group);
                c.result = negotiate_tls(d, &c, leader.server[field], group.domain_flags, relay);
                c.result = relay_login(d, c, leader.server[field], relay);
                if (c.result >= 0)
                    return c;
            }
            marked[field] = c.marked;
            if (outcome_last_server(leader.server, primary, step))
                break;
        }
    }
    c.field = primary;
    return c;
}

// connected_group - the mail transaction over the connection in hand.
void connected_group(Delivery *d, const char *primary, const Connection &c, Group &group)
{
    uint32_t server = g_net.tcp_string_to_ipv4(primary, nullptr);
    if (c.mask != 0)
        count_statistic(STAT_ESMTP_CONNECTIONS);
    char peer[PEER_BUFFER] = "";
    g_net.tcp_getpeername(d->session, peer, PEER_BUFFER - 1, 0);
    job_log(d, 'T', "Established %sSMTP connection to %s", c.mask != 0 ? "E" : "", peer);
    transcript_printf(d->node, TRANSCRIPT_NOTE, "Established connection to %.40s", peer);

    g_host->job_rewind(d->job, JOB_REWIND_DATA);
    int accepted = 0;
    int r = run_transaction(d->session, d->node, primary, c.mask, &accepted, &group.recipients,
                            c.notes.size_limit);
    if (r != TRANSACTION_RETRY)
        job_log(d, 'T', "Connection closed normally.");
    else
        outcome_retry(group_scope(d, server, group));
    elapsed_lines(d);
    transcript_save_section(&d->request, d->node, accepted);
    close_session(d->session);
}

// settle_leader - a leader that the turn left pending is retried later, so
// that the next turn moves on.
void settle_leader(Delivery *d, const std::string &leader_key)
{
    JobInfo record;
    g_host->job_rewind(d->job, JOB_REWIND_RECIPIENTS);
    if (!g_host->job_next_recipient(d->job, 1, &record))
        return;
    if (recipient_key(&record) != leader_key)
        return;
    outcome_retry_recipient(job_scope(d), RetryReason::no_final_reply, record.recipient);
}

// delivery_pass - one group of recipients at a time until none is pending; 0
// when a way out was taken.
int delivery_pass(Delivery *d)
{
    for (;;) {
        g_host->job_rewind(d->job, JOB_REWIND_RECIPIENTS);
        if (!g_host->job_next_recipient(d->job, 1, &d->info))
            return 1;

        Leader leader = take_leader(d);
        int primary = primary_field_for_attempts(leader.attempts);
        if (primary != 0 && server_field_is_empty(leader.server[primary]))
            primary = 0;
        if (server_field_is_empty(leader.server[primary])) {
            if (leader.refused[0])
                misconfigured_domain(d, leader);
            else
                outcome_retry_recipient(job_scope(d), RetryReason::no_server);
            continue;
        }
        const char *primary_text = leader.server[primary];

        {
            LockScope lock(g_console_lock, SITE_SLOT_SERVER_TEXT);
            bounded_copy(d->slot->server, JOBSLOT_SERVER_SIZE, primary_text, SERVER_TEXT_MAX);
        }

        if (!ensure_session(d, Pass::delivery))
            return 0;

        uint32_t server = g_net.tcp_string_to_ipv4(primary_text, nullptr);
        Group group = collect_group(d, server);
        Connection c = connect_group(d, leader, primary, group);
        c.result = secure_requirement(d, c, group.domain_flags);
        if (c.result < 0)
            outcome_site_failure(group_scope(d, server, group), d->job_id);
        else
            connected_group(d, primary_text, c, group);

        transcript_discard(d->node);
        progress_line(d->node, PROGRESS_SEPARATOR);
        settle_leader(d, leader.recipient);
    }
}

// end_of_job - the normal end: session, transcript, job, display, count.
void end_of_job(Delivery *d)
{
    if (d->have_session) {
        g_net.tcp_dispose(d->session);
        g_net.tcp_after(0);
    }
    transcript_finish(&d->request, d->node, d->job, &d->start_record, &d->last_record);
    transcript_discard(d->node);
    count_statistic(STAT_JOBS_PROCESSED);
    g_host->job_close(d->job);
    g_host->job_unlock(d->job);
    job_log(d, 'T', "Job %s processing complete.", d->job_id);
    job_display_end(d->node);
    d->count->lower(SITE_EXIT_NORMAL);
}

} // namespace

// primary_field_for_attempts - field 0 for attempts 0-2, 1 for 3-5, 2 for 6-8,
// 3 for 9-11, and round again from 12.
int primary_field_for_attempts(int attempts)
{
    if (attempts < 0)
        attempts = 0;
    return (attempts % 12) / 3;
}

// delivery_set_clock - the clock of the elapsed times (0: the real one).
void delivery_set_clock(DeliveryClock clock)
{
    g_clock = clock;
}

// delivery_thread - one queue job, from its JobSlot's node to the job's end.
void TV_CDECL delivery_thread(void *argument)
{
    ThreadCount count;
    ListNode *node = static_cast<ListNode *>(argument);
    clear_runtime_timezone();
    JobSlot *slot = job_slot_of(node);
    if (!slot || slot->job == 0) {
        count.lower(SITE_EXIT_NO_SLOT);
        if (slot)
            job_display_end(node);
        return;
    }

    /* on the heap: the thread's stack is small */
    std::unique_ptr<Delivery> owned(new (std::nothrow) Delivery{});
    if (!owned) {
        g_host->job_defer(slot->job, 0);
        count.lower(SITE_EXIT_NO_SLOT);
        job_display_end(node);
        return;
    }
    Delivery *d = owned.get();
    d->count = &count;
    d->node = node;
    d->slot = slot;
    d->job = slot->job;
    transcript_request_init(&d->request);

    g_host->job_get_info(d->job, &d->info);
    bounded_copy(d->job_id, sizeof d->job_id, d->info.job_id, JOBINFO_JOB_ID_SIZE - 1);
    job_log(d, 'T', "Begin processing job %s from %.60s", d->job_id,
            d->info.sender ? d->info.sender : "");
    g_host->get_timestamp(&d->start_record);
    d->start_seconds = now_seconds();
    d->last_record = d->start_record;
    progress_printf(node, "%d:%02d:%02d: processing job %s", d->start_record.hour,
                    d->start_record.minute, d->start_record.second, d->job_id);

    if (g_settings.transcripts.load() != 0)
        transcript_begin(&d->request, node, d->job);

    if (resolution_pass(d) && delivery_pass(d))
        end_of_job(d);
}
