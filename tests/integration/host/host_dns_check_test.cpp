/*
 * host_dns_check_test.cpp - `tolvane check --dns` against a real name server:
 * dnsmasq on 127.0.0.1:26353 publishes, for three sending systems, the
 * records receivers look up: all of them right (good.test), none
 * (bare.test), and each one wrong in its own way (odd.test); a fourth base
 * asks a name server that does not answer. The lines and the exit status of
 * each case are compared with what a receiver would conclude.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "host_harness.h"

namespace {

const int DNS_PORT = 26353;
const int DEAD_PORT = 26354;

/* txt_strings - text as dnsmasq's txt-record strings of at most 255 characters. */
std::string txt_strings(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i += 255)
        out += (i ? ",\"" : "\"") + text.substr(i, 255) + "\"";
    return out;
}

/* make_base - a base whose MYNAME is myname, asking the name server on port,
 * with a DKIM key for domain (kind type); the key's DNS record. */
DkimKey make_base(const std::string &base, const std::string &myname, const std::string &domain,
                  const std::string &type, int port)
{
    EXPECT_EQ(tolvane({"init", "--base", base, "--myname", myname}).status, 0);
    std::string ini = base + "/TOLVANE.INI";
    set_ini_value(ini, "TolvaneE", "NAMESERVERS", "127.0.0.1:" + std::to_string(port));
    set_ini_value(ini, "TolvaneE", "DNS_TIMEOUT", "1");
    set_ini_value(ini, "TolvaneE", "DNS_RETRIES", "1");
    DkimKey key = dkim_keygen(base, domain, "sel", type);
    write_text(ini, read_text(ini) + "\n[DKIM]\n" + key.ini_line + "\n");
    return key;
}

TEST(HostDnsCheck, PublishedMissingAndMismatchingRecords)
{
    if (!peer_programs_missing().empty())
        GTEST_SKIP() << peer_programs_missing();
    ASSERT_TRUE(port_free("127.0.0.1", DNS_PORT));
    std::string work = make_work_dir("dnscheck");
    DkimKey good = make_base(work + "/good", "mail.good.test", "good.test", "rsa", DNS_PORT);
    make_base(work + "/bare", "mail.bare.test", "bare.test", "ed25519", DNS_PORT);
    make_base(work + "/odd", "mail.odd.test", "odd.test", "ed25519", DNS_PORT);
    make_base(work + "/down", "mail.good.test", "good.test", "ed25519", DEAD_PORT);
    /* the key odd.test publishes is not the one its base signs with */
    DkimKey other = make_base(work + "/other", "mail.odd.test", "odd.test", "ed25519", DNS_PORT);

    std::string conf = work + "/dnsmasq.conf";
    write_text(conf,
               "port=" + std::to_string(DNS_PORT) +
                   "\nlisten-address=127.0.0.1\nbind-interfaces\nno-resolv\nno-hosts\nno-poll\n"
                   "no-negcache\ncache-size=0\nlocal=/test/\nlocal=/127.in-addr.arpa/\n"
                   /* good.test: the address and its reverse name agree, SPF passes
                    * through ip4, mx and a, the RSA key in two strings, DMARC at the
                    * domain (MYNAME finds it at its parent) */
                   "host-record=mail.good.test,127.0.0.2\n"
                   "mx-host=good.test,mail.good.test,10\n"
                   "txt-record=mail.good.test,\"v=spf1 ip4:127.0.0.0/30 -all\"\n"
                   "txt-record=good.test,\"site-verification=abc\"\n"
                   "txt-record=good.test,\"v=spf1 ip4:192.0.2.1 mx a:mail.good.test -all\"\n"
                   "txt-record=" +
                   good.dns_name.substr(0, good.dns_name.size() - 1) + "," +
                   txt_strings(good.record) +
                   "\n"
                   "txt-record=_dmarc.good.test,\"v=DMARC1; p=reject; rua=mailto:d@good.test\"\n"
                   /* bare.test: an address and nothing else */
                   "address=/mail.bare.test/127.0.0.3\n"
                   /* odd.test: the reverse name leads elsewhere, SPF soft-fails the
                    * address or includes a domain without SPF, another key, a bad
                    * DMARC policy */
                   "address=/mail.odd.test/127.0.0.4\n"
                   "ptr-record=4.0.0.127.in-addr.arpa,other.odd.test\n"
                   "address=/other.odd.test/127.0.0.5\n"
                   "txt-record=mail.odd.test,\"v=spf1 ip4:192.0.2.0/24 ~all\"\n"
                   "txt-record=odd.test,\"v=spf1 include:nospf.odd.test -all\"\n"
                   "txt-record=sel._domainkey.odd.test,\"" +
                   other.record + "\"\ntxt-record=_dmarc.odd.test,\"v=DMARC1; p=sometimes\"\n");
    pid_t dns = spawn({"/usr/sbin/dnsmasq", "-k", "-C", conf}, work + "/dnsmasq.log");
    ASSERT_TRUE(wait_until([&] { return !port_free("127.0.0.1", DNS_PORT); }, 10000))
        << read_text(work + "/dnsmasq.log");

    struct Case {
        const char *base;
        int status;
        std::vector<std::string> lines; /* each must appear, at the start of a line */
    };
    const std::vector<Case> cases = {
        {"good",
         0,
         {"mail.good.test: address: ok: 127.0.0.2 (the sending address)",
          "127.0.0.2: reverse name: ok: mail.good.test, which resolves back to 127.0.0.2\n",
          "mail.good.test: SPF: ok: \"v=spf1 ip4:127.0.0.0/30 -all\" passes 127.0.0.2",
          "mail.good.test: DMARC: ok: _dmarc.good.test (a parent domain's)",
          "good.test: SPF: ok: \"v=spf1 ip4:192.0.2.1 mx a:mail.good.test -all\" passes",
          "good.test: DKIM sel: ok: sel._domainkey.good.test holds the public key of dkim/",
          "good.test: DMARC: ok: _dmarc.good.test \"v=DMARC1; p=reject; rua=mailto:d@good.test\"",
          "dns: every record is published and agrees"}},
        {"bare",
         78,
         {"127.0.0.3: reverse name: missing: no PTR record for 127.0.0.3",
          "mail.bare.test: SPF: missing: no TXT record \"v=spf1 ...\" at mail.bare.test",
          "mail.bare.test: DMARC: missing", "bare.test: SPF: missing",
          "bare.test: DKIM sel: missing: no TXT record with the public key of dkim/",
          "bare.test: DMARC: missing", "dns: 6 problems"}},
        {"odd",
         78,
         {"127.0.0.4: reverse name: mismatch: not forward-confirmed: other.odd.test resolves",
          "mail.odd.test: SPF: mismatch: \"v=spf1 ip4:192.0.2.0/24 ~all\" gives softfail",
          "odd.test: SPF: broken: \"v=spf1 include:nospf.odd.test -all\": include:nospf.odd.test",
          "odd.test: DKIM sel: mismatch: sel._domainkey.odd.test holds another key than dkim/",
          "odd.test: DMARC: broken: _dmarc.odd.test \"v=DMARC1; p=sometimes\": p= must be",
          "dns: 6 problems"}},
        {"down",
         75,
         {"mail.good.test: address: not looked up: ",
          "dns: 4 look-ups failed; nothing found wrong in the rest (try again later)"}},
    };
    for (const Case &c : cases) {
        CommandResult r = tolvane({"check", "--base", work + "/" + c.base, "--dns"});
        EXPECT_EQ(r.status, c.status) << c.base << "\n" << r.out << r.err;
        for (const std::string &line : c.lines)
            EXPECT_NE(("\n" + r.out).find("\n" + line), std::string::npos)
                << c.base << ": no line \"" << line << "\" in\n"
                << r.out;
    }
    /* without --dns, nothing is looked up */
    CommandResult plain = tolvane({"check", "--base", work + "/bare"});
    EXPECT_EQ(plain.status, 0) << plain.out;
    EXPECT_EQ(plain.out.find("SPF"), std::string::npos) << plain.out;
    stop(dns, SIGTERM);
    if (!::testing::Test::HasFailure())
        remove_tree(work);
}

} // namespace
