/*
 * host_harness.cpp - see host_harness.h.
 */
#include "host_harness.h"
#include "tests/support/process_helpers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// Runs programs as child processes and turns what they leave in files into results a test can
// check. One-shot commands go through run_command, which starts the child, waits with stop and
// reads its output files back; long-lived ones go through spawn and are ended later with stop.
// MailPeers builds on both: start must come first, because it records the work folder, port and
// domains that its other methods use to find each peer's files. start_delivery_base joins the two
// halves, starting the peers and then pointing a new base directory at them.
extern char **environ;

/* The build's own directories serve when the test runs outside ctest. */
std::string tolvane_path()
{
    return tvtest::bin_dir(TV_BUILT_BIN_DIR) + "/tolvane";
}

std::string source_dir()
{
    return tvtest::source_dir(TV_BUILT_SOURCE_DIR);
}

std::string read_text(const std::string &path)
{
    return tvtest::read_file(path);
}

void write_text(const std::string &path, const std::string &text)
{
    tvtest::write_file(path, text);
}

std::string make_work_dir(const char *tag)
{
    return tvtest::make_temp_dir(std::string("/tmp/tv-") + tag + "-");
}

void remove_tree(const std::string &path)
{
    // Only paths with the prefix make_work_dir uses reach rm -rf, so an empty or mistaken path
    // deletes nothing.
    if (path.rfind("/tmp/tv-", 0) != 0)
        return;
    std::string cmd = "rm -rf '" + path + "'";
    (void)system(cmd.c_str());
}

/* child_env - the environment with the changes. */
static std::vector<std::string> child_env(const std::map<std::string, std::string> &env)
{
    std::vector<std::string> out;
    for (char **e = environ; *e; e++) {
        std::string entry = *e;
        std::string key = entry.substr(0, entry.find('='));
        // An inherited variable named in env is dropped here even if its new value is empty; the
        // second loop adds back only non-empty values, which is how "" removes a variable.
        if (!env.count(key))
            out.push_back(entry);
    }
    for (auto &kv : env)
        if (!kv.second.empty())
            out.push_back(kv.first + "=" + kv.second);
    return out;
}

CommandResult run_command(const std::vector<std::string> &argv, const std::string &input,
                          const std::map<std::string, std::string> &env, int timeout_ms)
{
    CommandResult r;
    std::string dir = make_work_dir("cmd");
    write_text(dir + "/in", input);
    std::vector<std::string> e = child_env(env);
    // Input and both outputs are files rather than pipes, so a child that prints a lot cannot
    // block on a full pipe while the parent is waiting for it.
    tvtest::StartOptions o;
    o.input = dir + "/in";
    o.log = dir + "/out";
    o.error_log = dir + "/err";
    o.env = &e;
    pid_t pid = tvtest::start_process(argv, o);
    // Signal 0 delivers nothing, so this waits for the child to finish by itself, up to
    // timeout_ms. The outputs are read only after that, when they are complete.
    r.status = stop(pid, 0, timeout_ms);
    r.out = read_text(dir + "/out");
    r.err = read_text(dir + "/err");
    remove_tree(dir);
    return r;
}

CommandResult tolvane(const std::vector<std::string> &args, const std::string &input)
{
    std::vector<std::string> argv = {tolvane_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    // TOLVANE_BASE is removed so that a value set in the caller's shell cannot reach the program;
    // the base comes from the arguments.
    return run_command(argv, input, {{"TOLVANE_BASE", ""}});
}

pid_t spawn(const std::vector<std::string> &argv, const std::string &log)
{
    std::vector<std::string> e = child_env({{"TOLVANE_BASE", ""}});
    tvtest::StartOptions o;
    o.input_null = true;
    o.log = log;
    o.append_log = true;
    o.env = &e;
    return tvtest::start_process(argv, o);
}

int stop(pid_t pid, int sig, int timeout_ms)
{
    int status = 0;
    // -1 means the process could not be stopped or waited for, which keeps it apart from any real
    // exit status.
    if (tvtest::stop_process(pid, sig, timeout_ms, &status) < 0)
        return -1;
    return tvtest::exit_code(status);
}

bool wait_until(const std::function<bool()> &condition, int timeout_ms)
{
    return tvtest::wait_until(condition, timeout_ms, 100);
}

void set_ini_value(const std::string &ini, const std::string &section, const std::string &key,
                   const std::string &value)
{
    // Rebuilds the file line by line. Setting MAXTHREADS to 10 turns "MAXTHREADS: 5" in the named
    // section into "MAXTHREADS: 10", and drops later duplicates there. A section that does not
    // occur is not created, and the same key in other sections is left as it is.
    std::string text = read_text(ini), out, line, current;
    std::istringstream in(text);
    bool done = false;
    // Adds the key at the end of the named section if no line in it matched; done keeps it from
    // being written twice.
    auto flush_missing = [&](const std::string &leaving) {
        if (!done && leaving == section) {
            out += key + ": " + value + "\n";
            done = true;
        }
    };
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '[') {
            flush_missing(current);
            // For "[Host]" the bracket is at index 5, so four characters from index 1 give "Host".
            current = line.substr(1, line.find(']') - 1);
        } else if (current == section && line.rfind(key + ":", 0) == 0) {
            if (!done)
                out += key + ": " + value + "\n";
            done = true;
            continue;
        }
        out += line + "\n";
    }
    // The last section has no following header to trigger the insertion, so it is handled after
    // the loop.
    flush_missing(current);
    write_text(ini, out);
}

bool port_free(const char *addr, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, addr, &a.sin_addr);
    // Probes by connecting, not binding: only an accepted TCP connection counts as in use, and the
    // listener sees a connection that closes at once.
    bool in_use = connect(fd, (struct sockaddr *)&a, sizeof a) == 0;
    close(fd);
    return !in_use;
}

DkimKey dkim_keygen(const std::string &base, const std::string &domain, const std::string &selector,
                    const std::string &type)
{
    CommandResult r = tolvane({"dkim", "--base", base, "keygen", domain, selector, "--type", type});
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value. After a failure the key may come back with empty fields.
    EXPECT_EQ(r.status, 0) << r.err;
    DkimKey k;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(domain + ": ", 0) == 0)
            k.ini_line = line;
        // For "key: /k/rsa1 (mode" the marker is at index 12, so 12 - 5 = 7 characters give
        // "/k/rsa1".
        if (line.rfind("key: ", 0) == 0)
            k.file = line.substr(5, line.find(" (mode") - 5);
        size_t txt = line.find(" IN TXT ");
        if (txt == std::string::npos)
            continue;
        k.dns_name = line.substr(0, txt);
        // Takes the text between each pair of quotes and joins it without a separator, as TXT
        // strings are read: "abc" "def" becomes abcdef.
        for (size_t q = line.find('"', txt); q != std::string::npos;) {
            size_t close = line.find('"', q + 1);
            k.record += line.substr(q + 1, close - q - 1);
            q = line.find('"', close + 1);
        }
    }
    return k;
}

std::string peer_programs_missing()
{
    if (access("/usr/sbin/dnsmasq", X_OK) != 0 || access("/usr/bin/python3", X_OK) != 0 ||
        run_command({"/usr/bin/python3", "-c", "import aiosmtpd"}).status != 0)
        return "dnsmasq or python3-aiosmtpd is not installed";
    return "";
}

std::string MailPeers::dir(const std::string &address) const
{
    return work + "/peer-" + address;
}

pid_t MailPeers::peer_pid(const std::string &address) const
{
    std::string t = read_text(dir(address) + "/peer.pid");
    // 0 stands for no PID yet. Callers must test for it, because kill with PID 0 would signal the
    // test's own process group.
    return t.empty() ? 0 : (pid_t)atoi(t.c_str());
}

std::string MailPeers::start(const std::string &work_dir, int dns_port, int smtp,
                             std::vector<Domain> d)
{
    // Stored before any early return, so stop_all can clean up after a failed start.
    work = work_dir;
    smtp_port = smtp;
    domains = std::move(d);
    std::string missing = peer_programs_missing();
    if (!missing.empty())
        return missing;
    // Checked before anything is started; a foreign listener would otherwise satisfy the readiness
    // probe below.
    for (const Domain &m : domains)
        if (!port_free(m.address.c_str(), smtp_port))
            return "something listens on " + m.address + ":" + std::to_string(smtp_port);
    std::string conf = work + "/dnsmasq.conf";
    std::string text = "port=" + std::to_string(dns_port) +
                       "\nlisten-address=127.0.0.1\nbind-interfaces\nno-resolv\nno-hosts\n"
                       "no-poll\nno-negcache\ncache-size=0\nlocal=/test/\n";
    for (const Domain &m : domains)
        text += "mx-host=" + m.domain + ",mx." + m.domain + ",10\nhost-record=mx." + m.domain +
                "," + m.address + "\n";
    write_text(conf, text);
    // -k keeps dnsmasq in the foreground, so the PID returned is the server's own and stop can
    // wait for it.
    dns = spawn({"/usr/sbin/dnsmasq", "-k", "-C", conf}, work + "/dnsmasq.log");
    std::string peer = source_dir() + "/tests/integration/host/host_peer.py";
    for (const Domain &m : domains) {
        const std::string &a = m.address;
        spawn({"/usr/bin/python3", peer, "--host", a, "--port", std::to_string(smtp_port), "--dir",
               dir(a)},
              work + "/peer-" + a + ".log");
        // Waits for the PID file as well as the port, since stop_all finds the peer through that
        // file.
        if (!wait_until([&] { return !port_free(a.c_str(), smtp_port) && peer_pid(a) > 0; }, 15000))
            return "the SMTP peer did not start on " + a;
    }
    return "";
}

void MailPeers::stop_all()
{
    for (const Domain &m : domains)
        if (pid_t p = peer_pid(m.address))
            kill(p, SIGTERM);
    if (dns)
        stop(dns, SIGTERM);
    dns = 0;
    // The peers were only signalled, so their ports are watched until they close, letting a later
    // test use the same addresses. The wait ends after 10 s either way.
    wait_until(
        [&] {
            for (const Domain &m : domains)
                if (!port_free(m.address.c_str(), smtp_port))
                    return false;
            return true;
        },
        10000);
}

std::vector<nlohmann::json> MailPeers::messages(const std::string &address) const
{
    std::vector<nlohmann::json> out;
    std::string text = read_text(dir(address) + "/messages.jsonl");
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // Parsing without exceptions lets a line the peer is still writing be skipped instead of
        // failing the test; a later poll picks it up.
        nlohmann::json j = nlohmann::json::parse(text.substr(pos, end - pos), nullptr, false);
        if (j.is_object())
            out.push_back(j);
        if (end == std::string::npos)
            break;
        pos = end + 1;
    }
    return out;
}

std::vector<nlohmann::json> MailPeers::delivered_to(const std::string &address,
                                                    const std::string &rcpt) const
{
    std::vector<nlohmann::json> out;
    for (auto &m : messages(address))
        for (auto &r : m["rcpt_tos"])
            if (r == rcpt)
                out.push_back(m);
    return out;
}

std::string MailPeers::text_of(const std::string &address, const nlohmann::json &message) const
{
    // The message must come from messages() for the same address, as its file name is relative to
    // that peer's folder.
    return read_text(dir(address) + "/" + message["file"].get<std::string>());
}

void MailPeers::set_rules(const std::string &address, const std::string &json) const
{
    std::string path = dir(address) + "/rules.json";
    // Written beside the target and then renamed, so a peer reading rules.json sees either the old
    // rules or the new ones, never half a file.
    write_text(path + ".new", json);
    rename((path + ".new").c_str(), path.c_str());
}

std::string start_delivery_base(const char *tag, int dns_port, int smtp_port,
                                std::vector<MailPeers::Domain> domains, MailPeers *peers,
                                std::string *work, std::string *base)
{
    *work = make_work_dir(tag);
    *base = *work + "/base";
    // On any failure from here on, peers may already be running; the caller must call stop_all
    // even when it gets a reason back.
    std::string why = peers->start(*work, dns_port, smtp_port, std::move(domains));
    if (!why.empty())
        return why;
    CommandResult init = tolvane({"init", "--base", *base, "--myname", "mail.tolvane.test"});
    if (init.status != 0)
        return "tolvane init failed: " + init.err;
    std::string ini = *base + "/TOLVANE.INI";
    set_ini_value(ini, "TolvaneE", "SERVER_PORT", std::to_string(smtp_port));
    set_ini_value(ini, "TolvaneE", "NAMESERVERS", "127.0.0.1:" + std::to_string(dns_port));
    set_ini_value(ini, "TolvaneE", "DNS_TIMEOUT", "3");
    set_ini_value(ini, "TolvaneE", "DNS_RETRIES", "2");
    set_ini_value(ini, "TolvaneE", "TIMEOUT", "20");
    /* mail for this machine stays in the test's own folders */
    mkdir((*base + "/mail").c_str(), 0700);
    set_ini_value(ini, "Host", "MAIL_SPOOL", *base + "/mail");
    set_ini_value(ini, "Host", "ALIAS_FILE", *base + "/aliases");
    if (!tvtest::name_loopback_exchangers(*base + "/TOLVANEE.ACL"))
        return "the access list could not be written";
    return "";
}
