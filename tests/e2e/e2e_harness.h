/*
 * e2e_harness.h - what the end-to-end tests share: running the built `tolvane`
 * as real processes on a fresh base directory, the third-party servers of
 * tests/peers/e2e (started on loopback, stopped by their PIDs), what those
 * servers received, and the bytes the system must have sent for a message.
 *
 * Every wait is bounded. Every process the harness starts is ended by its PID,
 * and the output of every `tolvane` process is searched for sanitizer reports.
 * Failure texts name the server and the scenario.
 */
#ifndef TV_TESTS_E2E_HARNESS_H
#define TV_TESTS_E2E_HARNESS_H

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace e2e {

/* ---- processes ---- */

struct RunResult {
    int status = -1; /* exit status, or 128 + signal, or -1 when it did not end in time */
    std::string out, err;
};

/* run_program - argv to its end (at most timeout_s seconds), input on stdin;
 * threads may run programs at once. */
RunResult run_program(const std::vector<std::string> &argv, const std::string &input = "",
                      int timeout_s = 120);

/* sanitizer_report - the first sanitizer report in text, or "". */
std::string sanitizer_report(const std::string &text);

/* read_text - a whole file ("" when it cannot be read). */
std::string read_text(const std::string &path);

/* write_text - a whole file, replaced atomically. */
bool write_text(const std::string &path, const std::string &content);

/* wait_until - true once done() holds, checked every 100 ms for at most seconds. */
bool wait_until(const std::function<bool()> &done, double seconds);

/* slow_factor - how much longer waits may take (sanitizer builds run slower). */
double slow_factor();

/* ---- the servers ---- */

enum class Kind { postfix, aiosmtpd, node };

/* One third-party server as the tests see it: the instance with STARTTLS and the
 * one without, with the domains whose only exchanger each of them is. */
struct Server {
    Kind kind;
    const char *name;       /* "postfix", "aiosmtpd", "smtp-server" */
    const char *tag;        /* pf, py, js: the domain stem and the peer's folder */
    const char *tls_peer;   /* peer folder of the STARTTLS instance */
    const char *plain_peer; /* peer folder of the instance without STARTTLS */
    const char *tls_addr;
    const char *plain_addr;
    std::string domain() const { return std::string(tag) + ".test"; }
    std::string plain_domain() const { return std::string(tag) + "plain.test"; }
};

/* The three servers, in the order pf, py, js. */
const std::vector<Server> &servers();
const Server &server(Kind kind);

/* Address of the server that breaks every STARTTLS handshake, and of the
 * addresses where nothing listens (see tests/peers/e2e/dnsmasq.conf.in). */
extern const char *const BROKEN_ADDR;
extern const char *const DOWN1_ADDR;
extern const char *const DOWN2_ADDR;

/* A message as a server received it. data holds the bytes the client sent
 * after DATA, dots removed; for Postfix, which stores lines ended by LF and
 * puts its own Received header in front, that header is removed and every LF
 * is given its CR back. */
struct Arrival {
    std::string peer; /* the peer folder that captured it */
    std::string mail_from;
    bool options_recorded = false;         /* the peer records the parameters of MAIL */
    std::vector<std::string> mail_options; /* "SIZE=...", "BODY=8BITMIME" */
    std::vector<std::string> rcpts;
    bool tls = false;
    std::string helo;
    std::string auth; /* the user the client logged in as (aiosmtpd with --auth); "" none */
    std::string data;
};

/* The peers of one test binary: every server on its own addresses, all on one
 * SMTP port, and dnsmasq with the test zone on 127.0.0.1:dns_port. */
class Peers {
public:
    Peers(std::string label, int smtp_port, int dns_port);
    /* start - the work folder, the certificate, DNS and every server; "" or why not. */
    std::string start(bool with_broken_tls);
    void stop();
    const std::string &dir() const { return dir_; }
    int smtp_port() const { return smtp_port_; }
    int dns_port() const { return dns_port_; }

    /* arrivals - what the peer folder captured, in order. */
    std::vector<Arrival> arrivals(const std::string &peer) const;
    /* arrivals_for - what the peer captured for messages to any of rcpts. */
    std::vector<Arrival> arrivals_for(const std::string &peer,
                                      const std::vector<std::string> &rcpts) const;
    /* connections - connections the peer accepted so far. */
    int connections(const std::string &peer) const;
    /* start_server - one more server of the test's own (peers.sh start KIND DIR
     * NAME ...: args after DIR), stopped with the others; "" or why not. */
    std::string start_server(const std::string &kind, const std::vector<std::string> &args);
    /* set_rules - the peer's scripted replies (see aiosmtpd_peer.py); true when taken. */
    bool set_rules(const std::string &peer, const nlohmann::json &rules);

private:
    std::string label_, dir_;
    int smtp_port_, dns_port_;
    int lock_fd_ = -1;
    std::vector<std::string> started_;
    std::string script(const std::vector<std::string> &args, bool *ok) const;
};

/* The peers of the running test binary, started once before its first test
 * and stopped after its last by the environment that use_peers registers. */
Peers &peers();
void use_peers(const char *label, int smtp_port, int dns_port, bool with_broken_tls);
/* peers_problem - why the peers could not be started, or "". */
const std::string &peers_problem();

/* ---- the system ---- */

/* One installation of the system: a fresh base directory with TOLVANE.INI set
 * for the test peers, and `tolvane run` in the background. */
class Tolvane {
public:
    explicit Tolvane(const std::string &scenario);
    ~Tolvane();
    Tolvane(const Tolvane &) = delete;
    Tolvane &operator=(const Tolvane &) = delete;

    /* set - KEY: VALUE in [section] of TOLVANE.INI (before start). */
    void set(const std::string &section, const std::string &key, const std::string &value);
    /* set_acl - the access list TOLVANEE.ACL, one "pattern,flags" per entry,
     * then the entry that names the loopback peers (every installation has it). */
    void set_acl(const std::vector<std::string> &entries);

    /* start - `tolvane run` (with extra arguments, such as --console ADDR:PORT);
     * "" once its control socket answers, else why not. */
    std::string start(const std::vector<std::string> &extra = {});
    /* stop - SIGTERM to the run, a bounded wait; "" when it ended cleanly. */
    std::string stop();
    bool running() const { return pid_ > 0; }
    /* ended_by_itself - the run's exit status once it ends without being
     * asked within seconds (a start the host refuses after its control socket
     * appeared), else -1 with the run going on. */
    int ended_by_itself(double seconds);

    /* submit - a message into the queue; "" or the failure. */
    std::string submit(const std::string &sender, const std::vector<std::string> &rcpts,
                       const std::string &message);
    RunResult command(const std::vector<std::string> &args, const std::string &input = "");
    nlohmann::json queue();
    std::map<int, long long> stats();
    bool poll();
    /* queue_empty - every job has left the queue. */
    bool queue_empty();
    /* recipient - the queue's record of one recipient ({} when gone). */
    nlohmann::json recipient(const std::string &address);

    const std::string &base() const { return base_; }
    const std::string &scenario() const { return scenario_; }
    std::string general_log() const;
    std::string host_log() const;
    std::string run_output() const;
    /* run_tail - the last lines of the run's output, for failure messages. */
    std::string run_tail(size_t bytes = 3000) const;
    /* session_logs - the text of every session log, oldest first. */
    std::vector<std::string> session_logs() const;
    /* problems - sanitizer reports or failed commands seen so far. */
    const std::vector<std::string> &problems() const { return problems_; }

private:
    std::string scenario_, base_;
    pid_t pid_ = -1;
    std::vector<std::string> problems_;
    void note_problem(const std::string &what, const RunResult &r);
};

/* ---- the bytes on the wire ---- */

/* The name the system introduces itself with in the tests (MYNAME). */
extern const char *const CLIENT_NAME;

/* check_transfer - "" when data is what the system must send for the
 * submitted message (LF or CRLF lines): its own Received header first, the
 * X-Transcript-To header left out, a Comment and Date header when the message
 * has no Date, every line whole; otherwise where and how they differ. */
std::string check_transfer(const std::string &submitted, const std::string &data);

/* first_difference - where two byte strings part, with a little of each. */
std::string first_difference(const std::string &expected, const std::string &actual);

/* sorted - a copy in order. */
std::vector<std::string> sorted(std::vector<std::string> v);

/* message - a small message with the given subject, headers and body lines. */
std::string message(const std::string &from, const std::string &to, const std::string &subject,
                    const std::string &body, bool with_date = true);

} // namespace e2e

/* Every test begins with this: the peers must be up. */
#define E2E_REQUIRE_PEERS()                                                                        \
    ASSERT_EQ(e2e::peers_problem(), "") << "the third-party servers could not be started"

/* Every test that ran an installation ends with this. */
#define E2E_FINISH(tv) EXPECT_EQ((tv).stop(), "") << "scenario " << (tv).scenario()

#endif
