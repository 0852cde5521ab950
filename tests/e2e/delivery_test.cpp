/*
 * delivery_test.cpp - plain delivery end to end: messages go in through
 * `tolvane submit`, the real host and module carry them to Postfix smtpd,
 * aiosmtpd and npm smtp-server on loopback (found through dnsmasq), and what
 * each server received is compared byte for byte with what the system must
 * send. Also: a 10 MB message, one message to 300 recipients in three domains
 * served by the three servers, the session and general logs, and PIPELINING:
 * to the servers that offer it MAIL, the RCPTs and DATA go out before the first
 * of their replies comes back, and the mail arrives as without it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>

#include "tests/e2e/e2e_harness.h"

using namespace e2e;

namespace {

const bool g_registered = (use_peers("delivery", 29025, 29053, false), true);

std::string line_of(size_t n, char first, char fill)
{
    std::string s(n, fill);
    if (n > 0)
        s[0] = first;
    for (size_t i = 1; i < n; i += 100)
        s[i] = (char)('0' + (i / 100) % 10); /* marks, so that a cut shows where */
    return s;
}

/* One message of the byte-for-byte table. */
struct Case {
    const char *name;
    std::function<std::string(const std::string &from, const std::string &to)> build;
    /* servers it is refused for, and the report's diagnostic code */
    std::set<Kind> refused_by;
    const char *refusal;
    /* its lines were over 998 characters: it arrives re-encoded as
     * quoted-printable and decodes to the bytes submitted */
    bool reencoded = false;
};

/* The fields the host adds to a message without MIME fields whose body it
 * re-encodes. */
const char *const REENCODED_FIELDS = "MIME-Version: 1.0\r\n"
                                     "Content-Type: text/plain; charset=us-ascii\r\n"
                                     "Content-Transfer-Encoding: quoted-printable\r\n";

/* decoded - a message that arrived re-encoded as the bytes it was sent with
 * before: the fields that say so taken away, the body decoded; "" when the
 * fields are not there or a line is longer than quoted-printable has. */
std::string decoded(const std::string &data)
{
    size_t fields = data.find(REENCODED_FIELDS);
    size_t body = data.find("\r\n\r\n");
    if (fields == std::string::npos || body == std::string::npos ||
        fields + strlen(REENCODED_FIELDS) != body + 2)
        return "";
    std::string out = data.substr(0, fields) + "\r\n";
    auto hex = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
    size_t column = 0;
    for (size_t i = body + 4; i < data.size(); i++) {
        column = data[i] == '\n' ? 0 : column + 1;
        if (column > 77)
            return "";
        if (data[i] != '=') {
            out += data[i];
        } else if (data.compare(i + 1, 2, "\r\n") == 0) {
            i += 2;
            column = 0;
        } else if (i + 2 < data.size()) {
            out += (char)(hex(data[i + 1]) * 16 + hex(data[i + 2]));
            i += 2;
            column += 2;
        }
    }
    return out;
}

const std::vector<Case> &cases()
{
    static const std::vector<Case> all = {
        {"small",
         [](const std::string &f, const std::string &t) {
             return message(f, t, "small", "Hello,\nthis is a small message.\n");
         },
         {},
         ""},
        {"no-date",
         [](const std::string &f, const std::string &t) {
             return message(f, t, "no-date", "A message without a Date header.\n", false);
         },
         {},
         ""},
        {"transcript-header-dropped",
         [](const std::string &f, const std::string &t) {
             /* TRANSCRIPTS is 0 here: the header is still never sent */
             return "X-Transcript-To: " + f + "\n" +
                    message(f, t, "xts", "X-Transcript-To: in the body stays\n");
         },
         {},
         ""},
        {"eight-bit",
         [](const std::string &f, const std::string &t) {
             std::string latin;
             for (int c = 0x80; c <= 0xff; c++)
                 latin += (char)c;
             return "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n"
                    "Content-Transfer-Encoding: 8bit\n" +
                    message(f, t, "eight-bit",
                            "Gr\xc3\xbc\xc3\x9f"
                            "e aus K\xc3\xb6ln, na\xc3\xafve caf\xc3\xa9 "
                            "\xe2\x98\x83 \xf0\x9f\x93\xa8\n" +
                                latin + "\ntab\there\n");
         },
         {},
         ""},
        {"dot-lines",
         [](const std::string &f, const std::string &t) {
             return message(f, t, "dots",
                            ".\n..\n...\n.leading dot\n..two dots\n. \nmiddle . dot\n"
                            "\n.\nlast line is a dot:\n.");
         },
         {},
         ""},
        {"lines-998", /* the longest line the standard allows */
         [](const std::string &f, const std::string &t) {
             return message(f, t, "lines-998",
                            line_of(998, 'a', 'x') + "\n" + line_of(998, '.', 'y') + "\nend\n");
         },
         {},
         ""},
        {"lines-1000", /* re-encoded when queued, so that every server takes them */
         [](const std::string &f, const std::string &t) {
             return message(f, t, "lines-1000",
                            line_of(1000, 'a', 'x') + "\n" + line_of(1000, '.', 'y') + "\nend\n");
         },
         {},
         "",
         true},
        {"lines-100000",
         [](const std::string &f, const std::string &t) {
             return message(f, t, "lines-100000",
                            line_of(100000, 'a', 'x') + "\n" + line_of(3000, '=', ' ') +
                                " \t\n.\nend");
         },
         {},
         "",
         true},
        {"header-2048", /* a header line with no white space to fold at is sent as it is */
         [](const std::string &f, const std::string &t) {
             return "X-Long: " + line_of(2040, 'c', 'w') + "\n" +
                    message(f, t, "header-2048", "the longest line the system sends\n");
         },
         {Kind::aiosmtpd},
         "smtp; 500"},
    };
    return all;
}

/* the non-delivery report in arrivals that went to sender, or nullptr */
const Arrival *report_to(const std::vector<Arrival> &arrivals, const std::string &sender)
{
    for (const Arrival &a : arrivals)
        if (a.mail_from.empty() && a.rcpts == std::vector<std::string>{sender})
            return &a;
    return nullptr;
}

class Delivery : public testing::TestWithParam<Kind> {};

std::string server_name(const testing::TestParamInfo<Kind> &info)
{
    std::string n = server(info.param).name;
    std::replace(n.begin(), n.end(), '-', '_');
    return n;
}

/* Each message of the table arrives exactly as the system must send it (or,
 * where the server refuses it, comes back to its sender in one report), and
 * the session logs and the general log show the dialogue and the jobs. */
TEST_P(Delivery, MessagesArriveByteForByte)
{
    E2E_REQUIRE_PEERS();
    const Server &srv = server(GetParam());
    Tolvane tv(std::string("messages-") + srv.tag);
    tv.set("TolvaneE", "TRANSCRIPTS", "0");
    ASSERT_EQ(tv.start(), "");
    std::map<std::string, std::string> submitted;
    for (const Case &c : cases()) {
        std::string from = std::string("s-") + c.name + "@" + srv.domain();
        std::string to = std::string(c.name) + "@" + srv.domain();
        submitted[c.name] = c.build(from, to);
        ASSERT_EQ(tv.submit(from, {to}, submitted[c.name]), "") << c.name;
    }
    /* every message either arrived or came back in a report */
    auto settled = [&] {
        std::vector<Arrival> got = peers().arrivals(srv.tls_peer);
        for (const Case &c : cases()) {
            std::string to = std::string(c.name) + "@" + srv.domain();
            std::string from = std::string("s-") + c.name + "@" + srv.domain();
            bool refused = c.refused_by.count(srv.kind) > 0;
            bool seen = false;
            for (const Arrival &a : got)
                seen = seen ||
                       (refused ? (a.mail_from.empty() && a.rcpts[0] == from) : a.rcpts[0] == to);
            if (!seen)
                return false;
        }
        return true;
    };
    EXPECT_TRUE(wait_until(settled, 60 * slow_factor())) << srv.name
                                                         << ": not every message "
                                                            "arrived or was reported";
    EXPECT_TRUE(wait_until([&] { return tv.queue_empty(); }, 30 * slow_factor()))
        << srv.name << ": jobs left in the queue:\n"
        << tv.queue().dump(1) << "\n"
        << tv.run_tail();

    std::vector<Arrival> got = peers().arrivals(srv.tls_peer);
    for (const Case &c : cases()) {
        std::string to = std::string(c.name) + "@" + srv.domain();
        std::string from = std::string("s-") + c.name + "@" + srv.domain();
        std::vector<Arrival> mine = peers().arrivals_for(srv.tls_peer, {to});
        if (c.refused_by.count(srv.kind)) {
            EXPECT_TRUE(mine.empty()) << srv.name << ", " << c.name << ": the server took it";
            const Arrival *r = report_to(got, from);
            ASSERT_NE(r, nullptr) << srv.name << ", " << c.name << ": no report to " << from;
            EXPECT_NE(r->data.find("Final-Recipient: rfc822; " + to), std::string::npos)
                << srv.name << ", " << c.name << ": the report does not name " << to;
            EXPECT_NE(r->data.find("Diagnostic-Code: " + std::string(c.refusal)), std::string::npos)
                << srv.name << ", " << c.name << ": the report lacks the refusal";
            continue;
        }
        ASSERT_EQ(mine.size(), 1u) << srv.name << ", " << c.name << ": transactions received";
        EXPECT_EQ(mine[0].mail_from, from) << srv.name << ", " << c.name;
        EXPECT_EQ(mine[0].rcpts, std::vector<std::string>{to}) << srv.name << ", " << c.name;
        EXPECT_FALSE(mine[0].tls) << srv.name << ", " << c.name << ": SSLMODE 0 used TLS";
        EXPECT_EQ(mine[0].helo, CLIENT_NAME) << srv.name << ", " << c.name;
        std::string data = c.reencoded ? decoded(mine[0].data) : mine[0].data;
        EXPECT_NE(data, "") << srv.name << ", " << c.name << ": not re-encoded as it must be";
        EXPECT_EQ(check_transfer(submitted[c.name], data), "")
            << srv.name << ", " << c.name << ": the received bytes differ";
        /* an 8-bit message declares it to a server that offers 8BITMIME */
        const std::string &sent = submitted[c.name];
        bool eight_bit = std::any_of(sent.begin(), sent.end(), [](char b) { return b & 0x80; });
        EXPECT_TRUE(mine[0].options_recorded || srv.kind != Kind::aiosmtpd);
        if (mine[0].options_recorded) {
            EXPECT_EQ(std::count(mine[0].mail_options.begin(), mine[0].mail_options.end(),
                                 "BODY=8BITMIME"),
                      eight_bit ? 1 : 0)
                << srv.name << ", " << c.name;
            /* SIZE counts the message as it went out, CR LF line ends and the
             * Received header in front; the module's own header changes
             * (a Date put in, X-Transcript-To left out) are not in it */
            bool headers_changed = c.name == std::string("no-date") ||
                                   c.name == std::string("transcript-header-dropped");
            std::string size = "SIZE=" + std::to_string(mine[0].data.size());
            if (!headers_changed) {
                EXPECT_EQ(
                    std::count(mine[0].mail_options.begin(), mine[0].mail_options.end(), size), 1)
                    << srv.name << ", " << c.name << ": " << size << " not declared";
            }
        }
        EXPECT_EQ(report_to(got, from), nullptr) << srv.name << ", " << c.name;
    }

    /* the session logs hold the dialogue of the deliveries */
    std::string sessions;
    for (const std::string &s : tv.session_logs())
        sessions += s;
    for (const std::string &want :
         {std::string("-- connected to ") + srv.tls_addr, std::string(">> EHLO ") + CLIENT_NAME,
          std::string("<< 220 "), std::string(">> MAIL FROM:<s-small@") + srv.domain() + ">",
          std::string(">> RCPT TO:<small@") + srv.domain() + ">", std::string(">> DATA"),
          std::string("<< 354"), std::string(">> ..leading dot"), std::string(">> QUIT")})
        EXPECT_NE(sessions.find(want), std::string::npos)
            << srv.name << ": the session logs lack '" << want << "'";
    /* the general log holds each job's lines */
    std::string log = tv.general_log();
    size_t jobs = cases().size();
    for (const Case &c : cases())
        jobs += c.refused_by.count(srv.kind); /* the reports are jobs as well */
    for (const char *want : {"Begin processing job ", "Job ", "Established ESMTP connection to "})
        EXPECT_NE(log.find(want), std::string::npos) << srv.name << ": general log lacks " << want;
    size_t complete = 0;
    for (size_t at = log.find("processing complete."); at != std::string::npos;
         at = log.find("processing complete.", at + 1))
        complete++;
    EXPECT_EQ(complete, jobs) << srv.name << ": 'processing complete' lines in the general log";
    E2E_FINISH(tv);
}

/* A 10 MB message arrives whole. */
TEST_P(Delivery, TenMegabyteMessage)
{
    E2E_REQUIRE_PEERS();
    const Server &srv = server(GetParam());
    Tolvane tv(std::string("ten-mb-") + srv.tag);
    tv.set("TolvaneE", "SESSION_LOGMODE", "0");
    ASSERT_EQ(tv.start(), "");
    std::string body;
    const size_t size = 10u * 1024 * 1024;
    for (int n = 0; body.size() < size; n++) {
        char line[96];
        snprintf(line, sizeof line, "%08d %s\n", n,
                 n % 1000 == 0 ? ".a line that begins with a dot after the number"
                               : "the quick brown fox jumps over the lazy dog 0123456789 ABCDEF");
        body += line;
    }
    std::string from = "big-sender@" + srv.domain(), to = "big@" + srv.domain();
    std::string msg = message(from, to, "ten-mb", body);
    ASSERT_EQ(tv.submit(from, {to}, msg), "");
    EXPECT_TRUE(wait_until([&] { return !peers().arrivals_for(srv.tls_peer, {to}).empty(); },
                           120 * slow_factor()))
        << srv.name << ": the 10 MB message did not arrive; queue:\n"
        << tv.queue().dump(1) << "\n"
        << tv.run_tail();
    std::vector<Arrival> mine = peers().arrivals_for(srv.tls_peer, {to});
    ASSERT_EQ(mine.size(), 1u) << srv.name;
    EXPECT_EQ(check_transfer(msg, mine[0].data), "") << srv.name << ": 10 MB message";
    EXPECT_TRUE(wait_until([&] { return tv.queue_empty(); }, 30 * slow_factor()));
    E2E_FINISH(tv);
}

INSTANTIATE_TEST_SUITE_P(Servers, Delivery,
                         testing::Values(Kind::postfix, Kind::aiosmtpd, Kind::node), server_name);

/* One message to 300 recipients in three domains whose exchangers are the three
 * servers: each server gets one transaction with exactly its 100 recipients. */
TEST(ThreeServers, ThreeHundredRecipients)
{
    E2E_REQUIRE_PEERS();
    Tolvane tv("three-hundred");
    ASSERT_EQ(tv.start(), "");
    std::map<std::string, std::vector<std::string>> by_peer;
    std::vector<std::string> all;
    for (int i = 0; i < 300; i++) {
        const Server &srv = servers()[(size_t)i % 3];
        char name[64];
        snprintf(name, sizeof name, "r%03d@%s", i, srv.domain().c_str());
        by_peer[srv.tls_peer].push_back(name);
        all.push_back(name);
    }
    std::string from = "many@pf.test";
    std::string msg = message(from, "undisclosed-recipients:;", "three-hundred",
                              "One message, three hundred recipients.\n");
    ASSERT_EQ(tv.submit(from, all, msg), "");
    auto arrived = [&] {
        for (const auto &[peer, rcpts] : by_peer) {
            size_t n = 0;
            for (const Arrival &a : peers().arrivals_for(peer, rcpts))
                n += a.rcpts.size();
            if (n < rcpts.size())
                return false;
        }
        return true;
    };
    EXPECT_TRUE(wait_until(arrived, 90 * slow_factor())) << "queue:\n"
                                                         << tv.queue().dump(1) << "\n"
                                                         << tv.run_tail();
    for (const Server &srv : servers()) {
        const std::vector<std::string> &rcpts = by_peer[srv.tls_peer];
        std::vector<Arrival> got = peers().arrivals_for(srv.tls_peer, rcpts);
        ASSERT_EQ(got.size(), 1u) << srv.name << ": transactions for its 100 recipients";
        EXPECT_EQ(sorted(got[0].rcpts), sorted(rcpts)) << srv.name << ": its recipients";
        EXPECT_EQ(got[0].mail_from, from) << srv.name;
        EXPECT_EQ(check_transfer(msg, got[0].data), "") << srv.name;
    }
    EXPECT_TRUE(wait_until([&] { return tv.queue_empty(); }, 30 * slow_factor()));
    E2E_FINISH(tv);
}

/* the lines of the session logs from the first ">> MAIL" on */
std::vector<std::string> dialogue_from_mail(const std::string &log)
{
    std::vector<std::string> lines;
    size_t at = log.find(">> MAIL FROM:");
    while (at != std::string::npos && at < log.size()) {
        size_t end = log.find('\n', at);
        lines.push_back(log.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos)
            break;
        at = log.find_first_not_of("0123456789: ", end + 1);
    }
    return lines;
}

TEST(Pipelining, CommandsGoOutTogetherWhereTheServerOffersIt)
{
    E2E_REQUIRE_PEERS();
    Tolvane tv("pipelining");
    tv.set("TolvaneE", "PIPELINING", "1");
    ASSERT_EQ(tv.start(), "");
    std::string from = "pipe@pf.test";
    for (const Server &srv : servers()) {
        std::vector<std::string> rcpts;
        for (int i = 0; i < 3; i++)
            rcpts.push_back("pipe" + std::to_string(i) + "@" + srv.domain());
        std::string msg = message(from, rcpts[0], std::string("pipelined-") + srv.tag,
                                  "Three recipients, one transaction.\n");
        ASSERT_EQ(tv.submit(from, rcpts, msg), "");
        ASSERT_TRUE(wait_until(
            [&] {
                size_t n = 0;
                for (const Arrival &a : peers().arrivals_for(srv.tls_peer, rcpts))
                    n += a.rcpts.size();
                return n == rcpts.size();
            },
            60 * slow_factor()))
            << srv.name << "\n"
            << tv.run_tail();
        std::vector<Arrival> got = peers().arrivals_for(srv.tls_peer, rcpts);
        ASSERT_EQ(got.size(), 1u) << srv.name;
        EXPECT_EQ(sorted(got[0].rcpts), sorted(rcpts)) << srv.name;
        EXPECT_EQ(check_transfer(msg, got[0].data), "") << srv.name;
    }
    ASSERT_TRUE(wait_until([&] { return tv.queue_empty(); }, 30 * slow_factor()));

    /* each session: with PIPELINING offered, the five commands stand together
     * before the first reply; without it, each is answered before the next */
    int pipelined = 0, step_by_step = 0;
    for (const std::string &log : tv.session_logs()) {
        std::vector<std::string> lines = dialogue_from_mail(log);
        if (lines.size() < 5)
            continue;
        bool offered = log.find("PIPELINING") != std::string::npos;
        bool together = lines[1].rfind(">> RCPT TO:", 0) == 0 &&
                        lines[3].rfind(">> RCPT TO:", 0) == 0 && lines[4] == ">> DATA";
        EXPECT_EQ(together, offered) << log;
        (offered ? pipelined : step_by_step)++;
    }
    EXPECT_GE(pipelined, 2) << "Postfix and smtp-server offer PIPELINING";
    EXPECT_GE(step_by_step, 1) << "aiosmtpd does not";
    E2E_FINISH(tv);
}

} // namespace
