/*
 * mail_log_test.cpp - the mail log as its readers meet it: a real run
 * (Postfix and aiosmtpd on loopback, a domain whose exchangers are all down)
 * delivers, defers and bounces, and the lines of the host's log and of the
 * syslog socket the test listens on are read with a reader made from the
 * manual page's description alone (tolvane(1), THE MAIL LOG), not with the
 * host's own code.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <set>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "tests/e2e/e2e_harness.h"

using namespace e2e;

namespace {

const bool g_registered = (use_peers("maillog", 29825, 29853, false), true);

/* One line as the manual page describes it: the queue id, a colon and a
 * space, then "name=value" fields separated by ", "; a status field's value is
 * a word followed by the text in parentheses that runs to the end. */
struct Entry {
    std::string id;
    std::map<std::string, std::string> f;
    std::string text; /* the status's parenthesised text */
};

bool read_entry(const std::string &line, Entry *e)
{
    static const std::regex head(R"((?:^|[ \]:] ?)([0-9A-F]{8,}): (.*)$)");
    std::smatch m;
    if (!std::regex_search(line, m, head))
        return false;
    e->id = m[1];
    std::string rest = m[2];
    e->f.clear();
    if (rest == "removed") {
        e->f["removed"] = "yes";
        return true;
    }
    static const std::regex status(R"(, status=([a-z]+) \((.*)\)$)");
    std::smatch s;
    if (std::regex_search(rest, s, status)) {
        e->f["status"] = s[1];
        e->text = s[2];
        rest = rest.substr(0, (size_t)s.position(0));
    }
    static const std::regex field(R"(([a-z_-]+)=(<[^>]*>|[^,]*)(, |$))");
    for (std::sregex_iterator it(rest.begin(), rest.end(), field), end; it != end; ++it)
        e->f[(*it)[1]] = (*it)[2];
    return !e->f.empty();
}

std::vector<Entry> entries(const std::string &text)
{
    std::vector<Entry> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? nl : nl - start);
        Entry e;
        if (read_entry(line, &e))
            out.push_back(e);
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
    return out;
}

/* A syslog socket of the test's own, read as a syslog daemon reads it (all
 * the time, by a thread): the datagrams as they came. */
class SyslogSink {
public:
    explicit SyslogSink(const std::string &path) : path_(path)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        path.copy(a.sun_path, sizeof a.sun_path - 1);
        unlink(path.c_str());
        if (bind(fd_, (struct sockaddr *)&a, sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        struct timeval tick = {0, 100 * 1000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
        reader_ = std::thread([this] {
            char buffer[4096];
            while (!stop_.load()) {
                ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
                if (n > 0) {
                    std::lock_guard<std::mutex> hold(m_);
                    got_.emplace_back(buffer, (size_t)n);
                }
            }
        });
    }
    ~SyslogSink()
    {
        stop_ = true;
        if (reader_.joinable())
            reader_.join();
        if (fd_ >= 0)
            close(fd_);
        unlink(path_.c_str());
    }
    bool ok() const { return fd_ >= 0; }
    /* taken - every datagram so far. */
    std::vector<std::string> taken()
    {
        std::lock_guard<std::mutex> hold(m_);
        return got_;
    }

private:
    std::string path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::vector<std::string> got_;
    std::thread reader_;
};

const Entry *outcome_for(const std::vector<Entry> &all, const std::string &to)
{
    const Entry *last = nullptr;
    for (const Entry &e : all)
        if (e.f.count("to") && e.f.at("to") == "<" + to + ">")
            last = &e;
    return last;
}

/* Delivered (Postfix, aiosmtpd), deferred (a 450, every exchanger down),
 * bounced (a 550): one line each with its relay, delay, dsn and the server's
 * words; a line per message queued and one when it leaves; the same lines as
 * syslog datagrams of facility mail. */
TEST(MailLog, ARealRunReadFromTheManualPage)
{
    E2E_REQUIRE_PEERS();
    const Server &py = server(Kind::aiosmtpd);
    const Server &pf = server(Kind::postfix);
    const std::string d = "@" + py.domain();
    ASSERT_TRUE(
        peers().set_rules(py.tls_peer, {{"rcpt",
                                         {{"busy" + d, "450 4.2.0 Mailbox busy (scripted)"},
                                          {"nouser" + d, "550 5.1.1 No such user (scripted)"}}}}));
    SyslogSink sink(peers().dir() + "/syslog.sock");
    ASSERT_TRUE(sink.ok());
    setenv("TOLVANE_SYSLOG_SOCKET", (peers().dir() + "/syslog.sock").c_str(), 1);
    Tolvane tv("maillog");
    tv.set("Host", "RETRY_SCHEDULE", "1h");
    ASSERT_EQ(tv.start(), "");
    const std::string from = "sender" + d;
    const std::vector<std::string> rcpts = {"ok" + d, "busy" + d, "nouser" + d};
    ASSERT_EQ(tv.submit(from, rcpts, message(from, rcpts[0], "log one", "One.\n")), "");
    const std::string to_pf = "ok@" + pf.domain(), to_down = "nobody@alldown.test";
    ASSERT_EQ(tv.submit(from, {to_pf}, message(from, to_pf, "log two", "Two.\n")), "");
    ASSERT_EQ(tv.submit(from, {to_down}, message(from, to_down, "log three", "Three.\n")), "");

    auto all_decided = [&] {
        std::vector<Entry> all = entries(tv.host_log());
        for (const std::string &r : {rcpts[0], rcpts[1], rcpts[2], to_pf, to_down})
            if (!outcome_for(all, r))
                return false;
        return true;
    };
    ASSERT_TRUE(wait_until(all_decided, 40 * slow_factor())) << tv.host_log() << tv.run_tail();
    unsetenv("TOLVANE_SYSLOG_SOCKET");
    std::vector<Entry> all = entries(tv.host_log());

    struct Want {
        std::string to, status, dsn_class, relay_re, text_re;
    };
    const std::string py_relay = R"(mx\.py\.test\[)" + std::string(py.tls_addr) + R"(\]:29825)";
    const std::vector<Want> wants = {
        {rcpts[0], "sent", "2", py_relay, "^250"},
        {to_pf, "sent", "2", R"([^\[]+\[)" + std::string(pf.tls_addr) + R"(\]:29825)",
         "^250 2\\.0\\.0 .*queued as [0-9A-Za-z]+"},
        {rcpts[1], "deferred", "4", py_relay, "450 4\\.2\\.0 Mailbox busy"},
        {rcpts[2], "bounced", "5", py_relay, "550 5\\.1\\.1 No such user"},
        {to_down, "deferred", "4", "^none$", "."},
    };
    std::set<std::string> ids;
    for (const Want &w : wants) {
        const Entry *found = outcome_for(all, w.to);
        ASSERT_NE(found, nullptr) << w.to;
        Entry line = *found, *e = &line;
        ids.insert(e->id);
        EXPECT_EQ(e->f.at("status"), w.status) << w.to;
        EXPECT_TRUE(std::regex_search(e->f["relay"], std::regex(w.relay_re)))
            << w.to << ": relay=" << e->f["relay"];
        EXPECT_TRUE(std::regex_search(e->text, std::regex(w.text_re))) << w.to << ": " << e->text;
        EXPECT_TRUE(
            std::regex_match(e->f["dsn"], std::regex(w.dsn_class + R"(\.\d{1,3}\.\d{1,3})")))
            << w.to << ": dsn=" << e->f["dsn"];
        std::smatch parts;
        std::string delays = e->f["delays"];
        ASSERT_TRUE(
            std::regex_match(delays, parts, std::regex(R"((\d+\.\d\d)/(\d+\.\d\d)/(\d+\.\d\d))")))
            << w.to << ": delays=" << delays;
        double sum = std::stod(parts[1]) + std::stod(parts[2]) + std::stod(parts[3]);
        EXPECT_NEAR(sum, std::stod(e->f["delay"]), 0.1) << w.to;
    }
    EXPECT_EQ(ids.size(), 3u) << "three messages";
    /* the queued lines, and the removal of the message that is all final */
    for (const std::string &id : ids) {
        bool queued = false;
        for (const Entry &e : all)
            if (e.id == id && e.f.count("from")) {
                queued = true;
                EXPECT_EQ(e.f.at("from"), "<" + from + ">");
                EXPECT_TRUE(std::regex_match(e.f.at("size"), std::regex("[1-9][0-9]*")));
                EXPECT_TRUE(std::regex_match(e.f.at("uid"), std::regex("[0-9]+")));
                EXPECT_TRUE(std::regex_match(e.f.at("message-id"), std::regex("<.+@.+>")));
            }
        EXPECT_TRUE(queued) << id;
    }
    const Entry *pf_line = outcome_for(all, to_pf);
    EXPECT_TRUE(wait_until(
        [&] {
            for (const Entry &e : entries(tv.host_log()))
                if (e.id == pf_line->id && e.f.count("removed"))
                    return true;
            return false;
        },
        10 * slow_factor()))
        << "no removal line for " << pf_line->id;
    for (const Entry &e : all) {
        if (e.id == outcome_for(all, rcpts[0])->id && e.f.count("from")) {
            EXPECT_EQ(e.f.at("nrcpt"), "3");
        }
    }

    /* syslog: each outcome line as a datagram, facility mail (2) with the
     * priority of its status, tagged tolvane[pid] */
    std::vector<std::string> grams = sink.taken();
    const std::map<std::string, int> priority = {
        {"sent", 2 * 8 + 6}, {"deferred", 2 * 8 + 4}, {"bounced", 2 * 8 + 3}};
    for (const Want &w : wants) {
        bool seen = false;
        for (const std::string &g : grams) {
            Entry e;
            if (g.find("to=<" + w.to + ">") == std::string::npos || !read_entry(g, &e))
                continue;
            seen = true;
            EXPECT_EQ(g.rfind("<" + std::to_string(priority.at(w.status)) + ">", 0), 0u) << g;
            EXPECT_TRUE(std::regex_search(
                g, std::regex(R"(^<\d+>\w{3} [ \d]\d \d\d:\d\d:\d\d tolvane\[\d+\]: )")))
                << g;
            EXPECT_EQ(e.f["status"], w.status) << g;
        }
        EXPECT_TRUE(seen) << w.to << " not sent to syslog; got " << grams.size() << " datagrams";
    }

    /* the summary reads the lines back: per domain per day (the sender at
     * py.test got the report of the bounce, a second delivery there) */
    RunResult summary = tv.command({"log", "summary"});
    EXPECT_EQ(summary.status, 0) << summary.err;
    EXPECT_TRUE(std::regex_search(summary.out,
                                  std::regex("\\d{4}-\\d\\d-\\d\\d +" + py.domain() + " +2 +1 +1")))
        << summary.out;
    EXPECT_TRUE(
        std::regex_search(summary.out, std::regex("\\d{4}-\\d\\d-\\d\\d +alldown\\.test +0 +1 +0")))
        << summary.out;
    E2E_FINISH(tv);
}

} // namespace
