/*
 * relay_test.cpp - relay routes end to end: mail for domain patterns goes to
 * relays named in [Routes] instead of the domains' exchangers, through real
 * aiosmtpd servers on loopback: a submission server that requires a login
 * over STARTTLS (as port 587 does), one that speaks TLS from the first byte
 * (as port 465 does), both with a certificate of the test's own CA checked
 * against the relay's name; a fall-back relay behind a dead one; a wrong
 * password, a self-signed certificate and a login without TLS, each deferred
 * (never bounced) with a relay-problem line, as is a relay whose name does
 * not resolve; verify=no delivering with its
 * warning. The password never reaches a log. `tolvane check` names every
 * route it cannot use.
 *
 * The relays listen on high ports of 127.0.0.21-23 (a test cannot bind 465
 * or 587 unless it runs as root; the port is the route's, whatever it is).
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_harness.h"

using namespace e2e;

namespace {

const bool g_registered = (use_peers("relay", 29925, 29953, false), true);

const char *const SUBMIT_PORT = "29926"; /* the 587 of the tests */
const char *const SMTPS_PORT = "29927";  /* the 465 of the tests */
const char *const USER = "relay-user";
const char *const PASSWORD = "pass:word-Secret-42"; /* a colon belongs to the password */

/* relays_up - the three relays, started once for the binary; "" or why not. */
const std::string &relays_up()
{
    static std::string problem = [] {
        std::string login = std::string(USER) + ":" + PASSWORD;
        struct Relay {
            const char *name, *addr, *port, *tls;
            std::vector<std::string> options;
        };
        const Relay relays[] = {
            {"submit",
             "127.0.0.21",
             SUBMIT_PORT,
             "relaytls",
             {"--auth", login, "--require-starttls"}},
            {"smtps", "127.0.0.22", SMTPS_PORT, "relaytls", {"--auth", login, "--tls-on-connect"}},
            {"selfsigned", "127.0.0.23", SUBMIT_PORT, "tls", {"--require-starttls"}},
        };
        for (const Relay &r : relays) {
            std::vector<std::string> args = {r.name, r.addr, r.port, r.tls};
            args.insert(args.end(), r.options.begin(), r.options.end());
            std::string why = peers().start_server("aiosmtpd", args);
            if (!why.empty())
                return why;
        }
        return std::string();
    }();
    return problem;
}

/* credentials - a credentials file in the base, mode 0600 unless told. */
std::string credentials(const Tolvane &tv, const std::string &name, const std::string &line,
                        mode_t mode = 0600)
{
    std::string path = tv.base() + "/" + name;
    write_text(path, line + "\n");
    chmod(path.c_str(), mode);
    return path;
}

/* add_routes - a [Routes] section at the end of TOLVANE.INI. */
void add_routes(const Tolvane &tv, const std::vector<std::string> &lines)
{
    std::string path = tv.base() + "/TOLVANE.INI";
    std::string text = read_text(path) + "\n[Routes]\n";
    for (const std::string &l : lines)
        text += l + "\n";
    write_text(path, text);
}

std::vector<Arrival> arrived(const std::string &peer, const std::string &rcpt)
{
    std::vector<Arrival> got;
    wait_until(
        [&] {
            got = peers().arrivals_for(peer, {rcpt});
            return !got.empty();
        },
        30 * slow_factor());
    return got;
}

/* base64 - the PLAIN token of the login, to be sure it is nowhere in a log. */
std::string base64(const std::string &in)
{
    static const char *t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        unsigned n = (unsigned char)in[i] << 16;
        if (i + 1 < in.size())
            n |= (unsigned char)in[i + 1] << 8;
        if (i + 2 < in.size())
            n |= (unsigned char)in[i + 2];
        out += t[(n >> 18) & 63];
        out += t[(n >> 12) & 63];
        out += i + 1 < in.size() ? t[(n >> 6) & 63] : '=';
        out += i + 2 < in.size() ? t[n & 63] : '=';
    }
    return out;
}

} // namespace

TEST(Relay, RoutesSendMailThroughTheirRelaysAndDeferWhatARelayCannotTake)
{
    E2E_REQUIRE_PEERS();
    ASSERT_EQ(relays_up(), "");
    Tolvane tv("relay routes");
    std::string good = credentials(tv, "relay.auth", std::string(USER) + ":" + PASSWORD);
    std::string wrong = credentials(tv, "wrong.auth", std::string(USER) + ":not-the-password");
    std::string sub = std::string("submit.relay.test:") + SUBMIT_PORT;
    add_routes(
        tv,
        {
            "CA_FILE: " + peers().dir() + "/relaytls/ca.crt",
            "ROUTE: *.sub.test " + sub + " starttls auth=" + good,
            "ROUTE: *.smtps.test smtps.relay.test:" + std::string(SMTPS_PORT) + " tls auth=" + good,
            /* the first relay is dead: the second of the same pattern takes it */
            "ROUTE: *.fallback.test down1.test:" + std::string(SUBMIT_PORT) +
                " starttls auth=" + good,
            "ROUTE: *.fallback.test " + sub + " starttls auth=" + good,
            "ROUTE: *.wrong.test " + sub + " starttls auth=" + wrong,
            "ROUTE: *.selfsigned.test selfsigned.relay.test:" + std::string(SUBMIT_PORT) +
                " starttls",
            "ROUTE: *.unchecked.test selfsigned.relay.test:" + std::string(SUBMIT_PORT) +
                " starttls verify=no",
            /* SSLMODE 0 never secures it: the login is not sent */
            "ROUTE: *.clear.test " + sub + " auth=" + good,
            "ROUTE: *.nx.test nosuch.relay.test:" + std::string(SUBMIT_PORT) + " starttls",
        });
    ASSERT_EQ(tv.start(), "") << tv.run_tail();

    const std::vector<std::string> rcpts = {
        "a@x.sub.test",        "b@x.smtps.test",     "c@x.fallback.test", "d@x.wrong.test",
        "e@x.selfsigned.test", "f@x.unchecked.test", "g@x.clear.test",    "h@x.nx.test"};
    for (const std::string &r : rcpts)
        ASSERT_EQ(tv.submit("sender@client.test", {r}, message("sender@client.test", r, r, "hi")),
                  "");

    struct Expected {
        std::string rcpt, peer, user;
    };
    const Expected delivered[] = {{"a@x.sub.test", "submit", USER},
                                  {"b@x.smtps.test", "smtps", USER},
                                  {"c@x.fallback.test", "submit", USER},
                                  {"f@x.unchecked.test", "selfsigned", ""}};
    for (const Expected &e : delivered) {
        std::vector<Arrival> got = arrived(e.peer, e.rcpt);
        ASSERT_EQ(got.size(), 1u) << e.rcpt << " did not reach " << e.peer << "\n"
                                  << tv.queue().dump(1) << tv.run_tail();
        EXPECT_TRUE(got[0].tls) << e.rcpt << ": not over TLS";
        EXPECT_EQ(got[0].auth, e.user) << e.rcpt;
    }

    /* deferred with a relay problem, never failed */
    const std::pair<std::string, std::string> deferred[] = {
        {"d@x.wrong.test", "refused the login"},
        {"e@x.selfsigned.test", "was not accepted"},
        {"g@x.clear.test", "never sent in the clear"},
        {"h@x.nx.test", "does not resolve"}};
    for (const auto &[address, why] : deferred) {
        const std::string &rcpt = address; /* a lambda below takes it */
        EXPECT_TRUE(wait_until([&] { return tv.recipient(rcpt).value("attempts", 0) >= 1; },
                               30 * slow_factor()))
            << rcpt << "\n"
            << tv.queue().dump(1);
        nlohmann::json r = tv.recipient(rcpt);
        EXPECT_EQ(r.value("state", ""), "pending") << rcpt << ": " << r.dump();
        EXPECT_NE(r.value("last_diagnostic", "").find(why), std::string::npos)
            << rcpt << ": " << r.dump();
    }
    EXPECT_TRUE(peers().arrivals_for("submit", {"d@x.wrong.test", "g@x.clear.test"}).empty());
    EXPECT_TRUE(peers().arrivals_for("selfsigned", {"e@x.selfsigned.test"}).empty());

    std::string general = tv.general_log();
    std::string host = tv.host_log();
    EXPECT_NE(general.find("Relay problem (configuration): relay submit.relay.test (127.0.0.21) "
                           "refused the login of relay-user"),
              std::string::npos)
        << general;
    EXPECT_NE(host.find("relay problem"), std::string::npos) << host;
    EXPECT_NE(general.find("the certificate of relay selfsigned.relay.test is not checked"),
              std::string::npos)
        << "verify=no is said at every session";

    /* the password in no log, in no form */
    std::string plain = base64(std::string(1, '\0') + USER + std::string(1, '\0') + PASSWORD);
    std::string all = general + host + tv.run_output();
    bool hidden_shown = false;
    for (const std::string &s : tv.session_logs()) {
        all += s;
        hidden_shown |= s.find("AUTH PLAIN <hidden>") != std::string::npos;
    }
    EXPECT_TRUE(hidden_shown) << "the session log shows the AUTH command, hidden";
    for (const std::string &secret : {std::string(PASSWORD), plain, base64(PASSWORD)})
        EXPECT_EQ(all.find(secret), std::string::npos) << "a log holds " << secret;
    EXPECT_EQ(tv.queue().dump().find(PASSWORD), std::string::npos);
    E2E_FINISH(tv);
}

TEST(Relay, CheckNamesEveryRouteItCannotUse)
{
    E2E_REQUIRE_PEERS();
    Tolvane tv("relay check");
    std::string wide = credentials(tv, "wide.auth", "u:p", 0644);
    std::string good = credentials(tv, "good.auth", "u:p");
    add_routes(tv, {
                       "ROUTE: *.a.test submit.relay.test",
                       "ROUTE: *.b.test submit.relay.test:587 starttls auth=" + wide,
                       "ROUTE: *.c.test submit.relay.test:587 starttls auth=" + tv.base() +
                           "/missing.auth",
                       "ROUTE: *.d.test nosuch.relay.test:465 tls auth=" + good,
                       "ROUTE: *.e.test submit.relay.test:25 auth=" + good,
                       "ROUTE: *.f.test submit.relay.test:587 starttls verify=no",
                       "ROUTE: *.g.test submit.relay.test:587 ssl",
                       "ROUTE: * submit.relay.test:587 starttls auth=" + good,
                   });
    RunResult r = tv.command({"check"});
    EXPECT_EQ(r.status, 78) << r.out;
    const char *const expected[] = {
        "is not HOST:PORT",
        "wide.auth has mode 0644",
        "missing.auth cannot be read",
        "the relay nosuch.relay.test does not resolve",
        "auth= without starttls or tls",
        "verify=no: the relay's certificate is not checked",
        "unknown option 'ssl'",
    };
    for (const char *text : expected)
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    size_t lines = 0;
    for (char c : r.out)
        lines += c == '\n';
    EXPECT_EQ(lines, 8u) << "one line each, the clean route none, and the count\n" << r.out;
    /* a line the module cannot read stops its start: the run ends at once,
     * or just after its control socket appeared */
    if (tv.start().empty()) {
        EXPECT_GT(tv.ended_by_itself(10), 0) << "the host runs with a route it cannot read";
    }
}
