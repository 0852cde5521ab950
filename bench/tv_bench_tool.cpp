/*
 * tv_bench_tool.cpp - small helpers of the benchmark harness (bench/bench.py):
 *
 *   load    --base DIR --message FILE --count N [--rcpts R] [--domain D]
 *           [--sender S] [--threads T] [--first K]
 *       queue N copies of the message, each for R recipients uK@D ... (K
 *       counts on across jobs), through the host's own queueing code
 *       (queue_message: the data file written and fsynced, then the envelope
 *       committed), with T loader threads.
 *   scan    --base DIR
 *       one scheduler walk of the queue as the module's poller makes it (the
 *       never-tried pass, then the retry-due pass, with the flags of every job)
 *       through the host's job entries; nothing is opened. Timed twice: the
 *       first walk of a process also sweeps the queue (once a minute), the
 *       second is a poll as most are.
 *   defer   --base DIR --keep N [--note TEXT]
 *       every job but the first N as if tried once and due again in an hour,
 *       through the queue store (a queue of which only N jobs are due), each
 *       recipient with the diagnostic note TEXT when given.
 *   page    --base DIR [--domain D] [--search S] [--count N]
 *       the web console's first queue page of N jobs (default 50) as the queue
 *       store selects it, counted: every job, the jobs for domain D, the jobs
 *       whose sender or a recipient contains S, and every job sorted by each
 *       column of the queue table, both ways; the seconds of each, and of the
 *       whole page as the console makes it (selection and HTML, the counts
 *       kept); then the counts beside it made once (the store's tally and the
 *       shape by age), as a page finds them every few seconds.
 *   rawcopy --message FILE --servers A:P[,A:P...] --count N [--conc C]
 *       the practical limit of the sinks: N plain SMTP transactions of the
 *       same bytes (CRLF lines, dot-stuffed once in advance), C at a time,
 *       spread over the servers in turn, with nothing else in the way.
 *   sink    --servers A:P[,A:P...] [--delay-ms D] [--pipelining 0|1]
 *       an SMTP server on each address that accepts everything and answers
 *       every step (the greeting, each batch of commands, the data's end)
 *       after D ms: a wide-area round trip per step, or a slow server; with
 *       PIPELINING offered unless 0. Prints its counters as smtp-sink -c does
 *       ("sess=N quit=N mesg=N") as they change, until SIGTERM.
 *
 * Every subcommand but sink prints one line of JSON on standard output and exits 0, or
 * one line on standard error and exits 1 (a failure) or 2 (bad usage).
 * Talks to system/host (queue store and job entries) and to the sinks on
 * loopback; used only by the benchmarks.
 */
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "system/host/console/http.h"
#include "system/host/console/pages.h"
#include "system/host/console/queue_summary.h"
#include "system/host/jobs/job_search.h"
#include "system/host/queue/queue_message.h"
#include "system/host/queue/queue_shape.h"
#include "system/host/services/address.h"
#include "system/host/settings/host_settings.h"
#include "system/host/store/queue_store.h"
#include "system/host/util/clock.h"
#include "system/host/util/files.h"

using namespace tolvane::host;

namespace {

/* base_settings - the settings of base's TOLVANE.INI (so that a queue in
 * PostgreSQL is found), or the defaults without one. */
void base_settings(const std::string &base)
{
    std::string error;
    if (!host_read_settings(base, &g_host_settings, &error))
        host_settings_defaults(&g_host_settings, base);
}

/* Options - the parsed command line. */
struct Options {
    std::string base, message, domain = "bench.test", sender = "sender@client.test", servers;
    std::string search = "u1", note;
    long count = 0, rcpts = 1, threads = 4, first = 1, conc = 1, delay_ms = 0, pipelining = 1;
};

/* now - seconds on the monotonic clock. */
double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/* usage - the usage line, status 2. */
int usage(const char *why)
{
    fprintf(
        stderr,
        "tv_bench_tool: %s\n"
        "usage: tv_bench_tool load|scan|defer|page|rawcopy|sink [options] (see the file header)\n",
        why);
    return 2;
}

/* parse_options - name/value pairs into o; 0 on a bad option. */
int parse_options(int argc, char **argv, Options *o)
{
    for (int i = 0; i < argc; i++) {
        std::string k = argv[i];
        if (i + 1 >= argc)
            return 0;
        const char *v = argv[++i];
        char *end = nullptr;
        long n = strtol(v, &end, 10);
        bool number = end && *end == 0 && n >= 0;
        if (k == "--base")
            o->base = v;
        else if (k == "--message")
            o->message = v;
        else if (k == "--domain")
            o->domain = v;
        else if (k == "--sender")
            o->sender = v;
        else if (k == "--servers")
            o->servers = v;
        else if (k == "--search")
            o->search = v;
        else if (k == "--note")
            o->note = v;
        else if ((k == "--count" || k == "--keep") && number)
            o->count = n;
        else if (k == "--rcpts" && number && n > 0)
            o->rcpts = n;
        else if (k == "--threads" && number && n > 0)
            o->threads = n;
        else if (k == "--first" && number)
            o->first = n;
        else if (k == "--conc" && number && n > 0)
            o->conc = n;
        else if (k == "--delay-ms" && number)
            o->delay_ms = n;
        else if (k == "--pipelining" && number && n <= 1)
            o->pipelining = n;
        else
            return 0;
    }
    return 1;
}

/* cmd_load - queue o.count copies of the message. */
int cmd_load(const Options &o)
{
    if (o.base.empty() || o.message.empty() || o.count <= 0)
        return usage("load needs --base, --message and --count");
    std::string data, error;
    if (!read_file(o.message, &data)) {
        fprintf(stderr, "tv_bench_tool: cannot read %s\n", o.message.c_str());
        return 1;
    }
    std::string why;
    if (!valid_mailbox(o.sender, &why)) {
        fprintf(stderr, "tv_bench_tool: sender %s: %s\n", o.sender.c_str(), why.c_str());
        return 2;
    }
    base_settings(o.base);
    if (!open_queue_store(o.base, &error)) {
        fprintf(stderr, "tv_bench_tool: %s\n", error.c_str());
        return 1;
    }
    std::atomic<long> next{0}, failed{0};
    std::string first_error;
    double t0 = now();
    auto worker = [&]() {
        for (;;) {
            long job = next.fetch_add(1);
            if (job >= o.count)
                return;
            std::vector<std::string> rcpts;
            for (long r = 0; r < o.rcpts; r++) {
                /* piece by piece: "u" + a temporary string gives GCC 12 a false -Wrestrict */
                std::string rcpt = "u";
                rcpt += std::to_string(o.first + job * o.rcpts + r);
                rcpt += "@" + o.domain;
                rcpts.push_back(rcpt);
            }
            std::string e;
            if (!queue_message(o.sender, rcpts, data, JOB_KIND_MESSAGE, &e)) {
                if (failed.fetch_add(1) == 0)
                    first_error = e;
            }
        }
    };
    std::vector<std::thread> pool;
    for (long t = 0; t < o.threads && t < o.count; t++)
        pool.emplace_back(worker);
    for (auto &t : pool)
        t.join();
    double t1 = now();
    close_queue_store();
    if (failed.load()) {
        fprintf(stderr, "tv_bench_tool: %ld messages not queued: %s\n", failed.load(),
                first_error.c_str());
        return 1;
    }
    printf("{\"queued\": %ld, \"recipients\": %ld, \"bytes\": %zu, \"seconds\": %.4f}\n", o.count,
           o.count * o.rcpts, data.size(), t1 - t0);
    return 0;
}

/* walk - one pass of the given kind; the number of jobs seen and skipped. */
void walk(int kind, long *seen, long *skipped)
{
    JobSearch search;
    memset(&search, 0, sizeof search);
    for (JobHandle job = host_job_find_first(1, kind, &search); job;
         job = host_job_find_next(&search)) {
        (*seen)++;
        int32_t flags = host_job_get_flags(job, 0, 0);
        if (flags == -1 || (flags & (JOB_FLAG_HELD | JOB_FLAG_TAKEN_ELSEWHERE)))
            (*skipped)++;
    }
    host_job_find_end(&search);
}

/* cmd_scan - time one scheduler walk. */
int cmd_scan(const Options &o)
{
    if (o.base.empty())
        return usage("scan needs --base");
    std::string error;
    base_settings(o.base);
    if (!open_queue_store(o.base, &error)) {
        fprintf(stderr, "tv_bench_tool: %s\n", error.c_str());
        return 1;
    }
    long never = 0, due = 0, skipped = 0;
    double seconds[2];
    for (double &t : seconds) {
        never = due = skipped = 0;
        double t0 = now();
        host_queue_scan_begin(1);
        walk(JOB_FIND_NEVER_TRIED, &never, &skipped);
        walk(JOB_FIND_RETRY_DUE, &due, &skipped);
        host_queue_scan_end(1);
        t = now() - t0;
    }
    close_queue_store();
    printf("{\"never_tried\": %ld, \"retry_due\": %ld, \"skipped\": %ld, \"seconds\": %.6f, "
           "\"again_seconds\": %.6f}\n",
           never, due, skipped, seconds[0], seconds[1]);
    return 0;
}

/* cmd_defer - all jobs but the first o.count never-tried ones tried once. */
int cmd_defer(const Options &o)
{
    if (o.base.empty())
        return usage("defer needs --base and --keep");
    std::string error;
    host_settings_defaults(&g_host_settings, o.base);
    if (!open_queue_store(o.base, &error)) {
        fprintf(stderr, "tv_bench_tool: %s\n", error.c_str());
        return 1;
    }
    QueueStore &store = queue_store();
    std::vector<int64_t> ids;
    store.find_jobs(JOB_FIND_NEVER_TRIED, unix_time_now(), &ids);
    int64_t later = unix_time_now() + 3600;
    long deferred = 0;
    double t0 = now();
    for (size_t i = (size_t)o.count; i < ids.size(); i++) {
        StoreJob job;
        if (!store.load_job(ids[i], &job, false))
            continue;
        RunRecord run;
        for (const StoreRecipient &r : job.recipients) {
            RecipientUpdate u;
            u.recipient_id = r.id;
            u.state_set = true;
            u.state = RCPT_PENDING;
            u.attempts = 1;
            u.next_try = later;
            u.last_try = unix_time_now();
            run.recipients.push_back(u);
            if (!o.note.empty())
                run.notes.push_back({r.id, NOTE_RECIPIENT, unix_time_now(), o.note});
        }
        int removed = 0;
        if (!store.apply_run(ids[i], run, &removed)) {
            fprintf(stderr, "tv_bench_tool: cannot defer job %lld\n", (long long)ids[i]);
            close_queue_store();
            return 1;
        }
        deferred++;
    }
    double t1 = now();
    close_queue_store();
    printf("{\"deferred\": %ld, \"due\": %zu, \"seconds\": %.4f}\n", deferred,
           ids.size() - (size_t)deferred, t1 - t0);
    return 0;
}

/* timed_page - one selection; its seconds, the count and the jobs on the page. */
double timed_page(const JobQuery &query, int64_t *total, size_t *shown)
{
    JobPage page;
    double t0 = now();
    if (!queue_store().select_jobs(query, &page))
        return -1;
    double t1 = now();
    *total = page.total;
    *shown = page.jobs.size();
    return t1 - t0;
}

/* timed_whole_page - the console's queue page of view as it answers it; its seconds. */
double timed_whole_page(const QueueView &view, size_t *bytes)
{
    double t0 = now();
    *bytes = console_queue_page(view).size();
    return now() - t0;
}

/* PageRun - one page the benchmark times: its name, selection and view. */
struct PageRun {
    std::string name;
    JobQuery query;
    QueueView view;
};

/* page_runs - every job, by domain, by search, then each sort both ways. */
std::vector<PageRun> page_runs(const Options &o)
{
    size_t per_page = o.count > 0 ? (size_t)o.count : 50;
    std::vector<PageRun> runs(3);
    runs[0].name = "all";
    runs[1].name = "domain";
    runs[1].query.recipient_domain = runs[1].view.domain = o.domain;
    runs[2].name = "search";
    runs[2].query.search = runs[2].view.search = o.search;
    for (const QueueColumn &c : QUEUE_COLUMNS)
        for (bool descending : {false, true}) {
            PageRun r;
            r.name = std::string("sort_") + c.sort + (descending ? "_desc" : "");
            r.query.order = c.order;
            r.query.descending = r.view.descending = descending;
            r.view.sort = c.sort;
            runs.push_back(r);
        }
    for (PageRun &r : runs) {
        r.query.limit = per_page;
        r.query.with_notes = true;
        r.view.per_page = (int64_t)per_page;
    }
    return runs;
}

/* cmd_page - time the console's first page of each run, and the counts. */
int cmd_page(const Options &o)
{
    if (o.base.empty())
        return usage("page needs --base");
    std::string error;
    base_settings(o.base);
    if (!open_queue_store(o.base, &error)) {
        fprintf(stderr, "tv_bench_tool: %s\n", error.c_str());
        return 1;
    }
    double c0 = now();
    QueueTally tally;
    int counted = queue_store().tally_queue(shape_ages(), unix_time_now(), &tally);
    size_t shape_rows = queue_shape(tally).size();
    double counts_seconds = now() - c0;
    if (!counted || !queue_summary()) {
        close_queue_store();
        fprintf(stderr, "tv_bench_tool: the store could not count the queue\n");
        return 1;
    }
    std::string out = "{";
    for (const PageRun &r : page_runs(o)) {
        int64_t total = 0;
        size_t shown = 0;
        double seconds = timed_page(r.query, &total, &shown);
        if (seconds < 0) {
            close_queue_store();
            fprintf(stderr, "tv_bench_tool: the store could not select the %s page\n",
                    r.name.c_str());
            return 1;
        }
        size_t bytes = 0;
        double whole = timed_whole_page(r.view, &bytes);
        char part[256];
        snprintf(part, sizeof part,
                 "%s\"%s\": {\"total\": %lld, \"shown\": %zu, \"seconds\": %.6f, "
                 "\"page_seconds\": %.6f, \"page_bytes\": %zu}",
                 out.size() > 1 ? ", " : "", r.name.c_str(), (long long)total, shown, seconds,
                 whole, bytes);
        out += part;
    }
    close_queue_store();
    char part[192];
    snprintf(part, sizeof part,
             ", \"counts\": {\"jobs\": %lld, \"domains\": %zu, \"shape_rows\": %zu, "
             "\"seconds\": %.6f}}",
             (long long)tally.jobs, tally.domains.size(), shape_rows, counts_seconds);
    printf("%s%s\n", out.c_str(), part);
    return 0;
}

/* Conn - one raw SMTP connection. */
struct Conn {
    int fd = -1;
    char buf[4096];
    size_t have = 0;
    ~Conn()
    {
        if (fd >= 0)
            close(fd);
    }
};

/* reply - read one whole reply (continuation lines included); its code, 0 on
 * a failure or after 30 seconds of silence. */
int reply(Conn *c)
{
    for (;;) {
        /* a complete last line: "NNN " ... LF */
        size_t start = 0;
        for (size_t i = 0; i < c->have; i++) {
            if (c->buf[i] != '\n')
                continue;
            size_t len = i + 1 - start;
            if (len >= 4 && c->buf[start + 3] != '-') {
                int code = atoi(std::string(c->buf + start, 3).c_str());
                memmove(c->buf, c->buf + i + 1, c->have - (i + 1));
                c->have -= i + 1;
                return code;
            }
            start = i + 1;
        }
        if (c->have == sizeof c->buf) {
            memmove(c->buf, c->buf + start, c->have - start);
            c->have -= start;
            if (c->have == sizeof c->buf)
                return 0;
        }
        struct pollfd p = {c->fd, POLLIN, 0};
        if (poll(&p, 1, 30000) != 1)
            return 0;
        ssize_t n = read(c->fd, c->buf + c->have, sizeof c->buf - c->have);
        if (n <= 0)
            return 0;
        c->have += (size_t)n;
    }
}

/* send_all - every byte, 0 on failure. */
int send_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return 0;
        p += w;
        n -= (size_t)w;
    }
    return 1;
}

/* command - one line out, its reply's code. */
int command(Conn *c, const std::string &line)
{
    if (!send_all(c->fd, line.data(), line.size()))
        return 0;
    return reply(c);
}

/* transfer - one whole transaction of wire (already CRLF and dot-stuffed) to
 * addr:port; 1 done. */
int transfer(const sockaddr_in &addr, const std::string &wire, const Options &o)
{
    Conn c;
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c.fd < 0 || connect(c.fd, (const sockaddr *)&addr, sizeof addr) != 0)
        return 0;
    if (reply(&c) != 220 || command(&c, "EHLO client.test\r\n") != 250 ||
        command(&c, "MAIL FROM:<" + o.sender + ">\r\n") != 250 ||
        command(&c, "RCPT TO:<u1@" + o.domain + ">\r\n") != 250 || command(&c, "DATA\r\n") != 354)
        return 0;
    if (!send_all(c.fd, wire.data(), wire.size()) || command(&c, ".\r\n") != 250)
        return 0;
    command(&c, "QUIT\r\n");
    return 1;
}

/* parse_servers - "A:P[,A:P...]" into addresses; 0 when an item is not that. */
int parse_servers(const std::string &text, std::vector<sockaddr_in> *servers)
{
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        std::string item =
            text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        size_t colon = item.rfind(':');
        sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        if (colon == std::string::npos ||
            inet_pton(AF_INET, item.substr(0, colon).c_str(), &a.sin_addr) != 1)
            return 0;
        a.sin_port = htons((uint16_t)atoi(item.c_str() + colon + 1));
        servers->push_back(a);
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return 1;
}

/* cmd_rawcopy - the sinks' practical limit for these bytes. */
int cmd_rawcopy(const Options &o)
{
    if (o.message.empty() || o.servers.empty() || o.count <= 0)
        return usage("rawcopy needs --message, --servers and --count");
    std::string data;
    if (!read_file(o.message, &data)) {
        fprintf(stderr, "tv_bench_tool: cannot read %s\n", o.message.c_str());
        return 1;
    }
    std::string wire;
    wire.reserve(data.size() + data.size() / 32 + 4);
    bool line_start = true;
    for (char ch : data) {
        if (line_start && ch == '.')
            wire += '.';
        if (ch == '\n' && (wire.empty() || wire.back() != '\r'))
            wire += '\r';
        wire += ch;
        line_start = ch == '\n';
    }
    if (!line_start)
        wire += "\r\n";
    std::vector<sockaddr_in> servers;
    if (!parse_servers(o.servers, &servers))
        return usage("--servers takes ADDRESS:PORT items separated by commas");
    std::atomic<long> next{0}, done{0};
    double t0 = now();
    auto worker = [&]() {
        for (;;) {
            long i = next.fetch_add(1);
            if (i >= o.count)
                return;
            if (transfer(servers[(size_t)i % servers.size()], wire, o))
                done.fetch_add(1);
        }
    };
    std::vector<std::thread> pool;
    for (long t = 0; t < o.conc && t < o.count; t++)
        pool.emplace_back(worker);
    for (auto &t : pool)
        t.join();
    double t1 = now();
    if (done.load() != o.count) {
        fprintf(stderr, "tv_bench_tool: %ld of %ld transfers failed\n", o.count - done.load(),
                o.count);
        return 1;
    }
    printf("{\"transfers\": %ld, \"message_bytes\": %zu, \"wire_bytes\": %zu, "
           "\"seconds\": %.4f, \"mb_per_s\": %.2f}\n",
           o.count, data.size(), wire.size(), t1 - t0,
           (double)data.size() * (double)o.count / 1e6 / (t1 - t0));
    return 0;
}

/* The counters of the sink, printed as smtp-sink -c prints its own. */
std::atomic<long> g_sessions{0}, g_quits{0}, g_messages{0};

/* sink_replies - the replies to the complete lines of buf (consumed), in
 * order; *in_data and *quit follow the dialogue. */
std::string sink_replies(std::string *buf, bool *in_data, bool *quit, bool pipelining)
{
    std::string out;
    size_t start = 0;
    for (size_t nl = buf->find('\n'); nl != std::string::npos; nl = buf->find('\n', start)) {
        std::string line = buf->substr(start, nl - start);
        start = nl + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (*in_data) {
            if (line == ".") {
                *in_data = false;
                g_messages.fetch_add(1);
                out += "250 2.0.0 Ok: queued\r\n";
            }
            continue;
        }
        std::string verb = line.substr(0, 4);
        for (char &c : verb)
            c = (char)toupper((unsigned char)c);
        if (verb == "EHLO")
            out += std::string("250-delay.sink\r\n") + (pipelining ? "250-PIPELINING\r\n" : "") +
                   "250-8BITMIME\r\n250 SIZE 104857600\r\n";
        else if (verb == "HELO" || verb == "RSET" || verb == "NOOP")
            out += "250 2.0.0 Ok\r\n";
        else if (verb == "MAIL")
            out += "250 2.1.0 Ok\r\n";
        else if (verb == "RCPT")
            out += "250 2.1.5 Ok\r\n";
        else if (verb == "DATA") {
            out += "354 End data with <CR><LF>.<CR><LF>\r\n";
            *in_data = true;
        } else if (verb == "QUIT") {
            out += "221 2.0.0 Bye\r\n";
            g_quits.fetch_add(1);
            *quit = true;
            break;
        } else
            out += "502 5.5.2 Not here\r\n";
    }
    buf->erase(0, start);
    return out;
}

/* sink_session - one connection: every answer (the greeting too) after the delay. */
void sink_session(int fd, long delay_ms, bool pipelining)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto wait = [delay_ms] { std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms)); };
    wait();
    const char greeting[] = "220 delay.sink ESMTP\r\n";
    bool open = send_all(fd, greeting, sizeof greeting - 1) != 0;
    std::string buf;
    bool in_data = false, quit = false;
    char chunk[65536];
    while (open && !quit) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 300000) != 1)
            break;
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0)
            break;
        buf.append(chunk, (size_t)n);
        std::string out = sink_replies(&buf, &in_data, &quit, pipelining);
        if (out.empty())
            continue;
        wait();
        open = send_all(fd, out.data(), out.size()) != 0;
    }
    close(fd);
    g_sessions.fetch_add(1);
}

/* cmd_sink - an SMTP sink on each of o.servers that answers every step after
 * o.delay_ms (a wide-area round trip, or a slow server), offering PIPELINING
 * unless --pipelining 0; a thread per connection. Prints "sess=N quit=N
 * mesg=N" whenever the counts changed (at most every 20 ms) until SIGTERM. */
int cmd_sink(const Options &o)
{
    std::vector<sockaddr_in> servers;
    if (o.servers.empty() || !parse_servers(o.servers, &servers))
        return usage("sink needs --servers ADDRESS:PORT[,ADDRESS:PORT...]");
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr); /* every thread; main waits for them */
    for (const sockaddr_in &a : servers) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (fd < 0 || bind(fd, (const sockaddr *)&a, sizeof a) != 0 || listen(fd, 4096) != 0) {
            fprintf(stderr, "tv_bench_tool: cannot listen: %s\n", strerror(errno));
            return 1;
        }
        std::thread([fd, &o] {
            for (;;) {
                int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0)
                    std::thread(sink_session, c, o.delay_ms, o.pipelining != 0).detach();
                else if (errno != EINTR && errno != ECONNABORTED)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }).detach();
    }
    std::thread([] {
        long shown[3] = {-1, -1, -1};
        for (;;) {
            long now_seen[3] = {g_sessions.load(), g_quits.load(), g_messages.load()};
            if (memcmp(now_seen, shown, sizeof shown) != 0) {
                printf("sess=%ld quit=%ld mesg=%ld\n", now_seen[0], now_seen[1], now_seen[2]);
                fflush(stdout);
                memcpy(shown, now_seen, sizeof shown);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }).detach();
    int signo = 0;
    sigwait(&stop, &signo);
    printf("sess=%ld quit=%ld mesg=%ld\n", g_sessions.load(), g_quits.load(), g_messages.load());
    fflush(stdout);
    _exit(0);
}

} // namespace

/* main - the subcommand of argv[1]. */
int main(int argc, char **argv)
{
    if (argc < 2)
        return usage("no subcommand");
    Options o;
    if (!parse_options(argc - 2, argv + 2, &o))
        return usage("bad option");
    std::string cmd = argv[1];
    try {
        if (cmd == "load")
            return cmd_load(o);
        if (cmd == "scan")
            return cmd_scan(o);
        if (cmd == "defer")
            return cmd_defer(o);
        if (cmd == "page")
            return cmd_page(o);
        if (cmd == "rawcopy")
            return cmd_rawcopy(o);
        if (cmd == "sink")
            return cmd_sink(o);
    } catch (const std::exception &e) {
        fprintf(stderr, "tv_bench_tool: %s\n", e.what());
        return 1;
    }
    return usage("unknown subcommand");
}
