/*
 * host_harness.h - runs the real `tolvane` program for the host's integration
 * tests: one command with its input and outputs, a `run` in the background
 * stopped by its PID, third-party peers (dnsmasq, the aiosmtpd peer) on
 * loopback, started and read by MailPeers, and bounded waits.
 */
#ifndef TV_TESTS_INTEGRATION_HOST_HARNESS_H
#define TV_TESTS_INTEGRATION_HOST_HARNESS_H

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/types.h>
#include <vector>

struct CommandResult {
    int status = -1; /* exit status, or 128 + signal */
    std::string out, err;
};

/* tolvane_path / source_dir - from TV_BIN_DIR and TV_SOURCE_DIR. */
std::string tolvane_path();
std::string source_dir();
/* run_command - argv[0] is the program; input on standard input; env entries
 * added (a value of "" removes the variable). Bounded to timeout_ms. */
CommandResult run_command(const std::vector<std::string> &argv, const std::string &input = "",
                          const std::map<std::string, std::string> &env = {},
                          int timeout_ms = 60000);
CommandResult tolvane(const std::vector<std::string> &args, const std::string &input = "");
/* spawn - start argv in the background with both outputs into log; its PID. */
pid_t spawn(const std::vector<std::string> &argv, const std::string &log);
/* stop - send sig, wait at most timeout_ms (then SIGKILL); the exit status
 * (128 + signal when it was killed). */
int stop(pid_t pid, int sig, int timeout_ms = 20000);
/* wait_until - poll the condition every 100 ms for at most timeout_ms. */
bool wait_until(const std::function<bool()> &condition, int timeout_ms);
std::string read_text(const std::string &path);
void write_text(const std::string &path, const std::string &text);
/* make_work_dir - a new directory under /tmp. */
std::string make_work_dir(const char *tag);
void remove_tree(const std::string &path);
/* set_ini_value - KEY: value in the named section of an INI file (added when absent). */
void set_ini_value(const std::string &ini, const std::string &section, const std::string &key,
                   const std::string &value);
/* free_port - 1 when nothing listens on addr:port. */
bool port_free(const char *addr, int port);

/* DkimKey - what `tolvane dkim keygen` printed: the [DKIM] line, the name of
 * the DNS record and its text (its strings joined), the key file. */
struct DkimKey {
    std::string ini_line, dns_name, record, file;
};
/* dkim_keygen - `tolvane dkim keygen DOMAIN SELECTOR --type TYPE` in base, read back. */
DkimKey dkim_keygen(const std::string &base, const std::string &domain, const std::string &selector,
                    const std::string &type);

/* MailPeers - the third-party peers of a delivery test: dnsmasq on
 * 127.0.0.1:DNS_PORT with an MX host per domain, and one host_peer.py
 * (aiosmtpd) per MX address on one SMTP port, each capturing into a folder of
 * its own under the work folder. */
struct MailPeers {
    struct Domain {
        std::string domain, address; /* the domain's MX host mx.DOMAIN is at address */
    };
    std::string work;
    int smtp_port = 0;
    std::vector<Domain> domains;
    pid_t dns = 0;

    /* start - every peer, "" when they serve, else why not. */
    std::string start(const std::string &work_dir, int dns_port, int smtp, std::vector<Domain> d);
    /* stop - every peer, by its PID. */
    void stop_all();
    std::string dir(const std::string &address) const;
    pid_t peer_pid(const std::string &address) const;
    /* messages - the captured messages of a peer, one JSON object each. */
    std::vector<nlohmann::json> messages(const std::string &address) const;
    /* delivered_to - captured messages with that recipient. */
    std::vector<nlohmann::json> delivered_to(const std::string &address,
                                             const std::string &rcpt) const;
    /* text_of - a captured message's data. */
    std::string text_of(const std::string &address, const nlohmann::json &message) const;
    /* set_rules - the peer's scripted replies (rules.json, see host_peer.py). */
    void set_rules(const std::string &address, const std::string &json) const;
};
/* peer_programs_missing - "" when dnsmasq and python3-aiosmtpd are installed. */
std::string peer_programs_missing();
/* start_delivery_base - a work folder (make_work_dir(tag)) with the peers of
 * domains started in it, and its base directory (`init`, MYNAME
 * mail.tolvane.test) with the module's settings for them: SERVER_PORT,
 * NAMESERVERS and short time-outs, and the access-list entry that names the
 * loopback peers. "" when both are ready, else why not. */
std::string start_delivery_base(const char *tag, int dns_port, int smtp_port,
                                std::vector<MailPeers::Domain> domains, MailPeers *peers,
                                std::string *work, std::string *base);

#endif
