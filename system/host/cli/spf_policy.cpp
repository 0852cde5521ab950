/*
 * spf_policy.cpp - the evaluation of SPF records of spf_policy.h (RFC 7208
 * section 4 and 5), over the DNS client of `tolvane check --dns`.
 */
#include "system/host/cli/spf_policy.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <vector>

#include "system/host/util/text.h"

namespace tolvane::host::cli {

namespace {

/* Look-ups one evaluation may cause (RFC 7208 4.6.4), and exchangers per mx. */
constexpr int kMaxLookups = 10;
constexpr size_t kMaxExchangers = 10;

/* in_network - whether the dotted IPv4 address a lies in network/bits. */
bool in_network(const std::string &a, const std::string &network, int bits)
{
    struct in_addr x, n;
    if (bits < 0 || bits > 32 || inet_pton(AF_INET, a.c_str(), &x) != 1 ||
        inet_pton(AF_INET, network.c_str(), &n) != 1)
        return false;
    uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
    return (ntohl(x.s_addr) & mask) == (ntohl(n.s_addr) & mask);
}

/* spf_records - the texts of a TXT answer that are SPF records. */
std::vector<std::string> spf_records(const DnsAnswer &txt)
{
    std::vector<std::string> out;
    for (const std::string &r : txt.records)
        if (istarts(r, "v=spf1") && (r.size() == 6 || r[6] == ' '))
            out.push_back(r);
    return out;
}

class Evaluation {
public:
    Evaluation(DnsClient &dns, std::string ip) : dns_(dns), ip_(std::move(ip)) {}

    SpfVerdict check(const std::string &domain, int depth);

private:
    /* counted - one more look-up; false once past the limit */
    bool counted() { return ++lookups_ <= kMaxLookups; }
    /* matches_address - 1 when one of name's addresses is in ip/bits, 0 when
     * none is, -1 when the look-up failed */
    int matches_address(const std::string &name, int bits);
    int matches_ptr(const std::string &domain);

    DnsClient &dns_;
    std::string ip_;
    int lookups_ = 0;
};

SpfVerdict verdict(const std::string &result, const std::string &record, const std::string &why)
{
    return SpfVerdict{result, record, why};
}

int Evaluation::matches_address(const std::string &name, int bits)
{
    DnsAnswer a = dns_.addresses(name);
    if (a.status == DnsAnswer::Status::failed)
        return -1;
    for (const std::string &address : a.records)
        if (in_network(ip_, address, bits))
            return 1;
    return 0;
}

/* matches_ptr - the address's reverse names that lie under domain and
 * resolve back to it (RFC 7208 5.5). */
int Evaluation::matches_ptr(const std::string &domain)
{
    DnsAnswer names = dns_.reverse_names(ip_);
    if (names.status == DnsAnswer::Status::failed)
        return -1;
    std::string d = lower_case(domain);
    for (size_t i = 0; i < names.records.size() && i < kMaxExchangers; i++) {
        std::string n = lower_case(names.records[i]);
        bool under =
            n == d || (n.size() > d.size() && n.compare(n.size() - d.size(), d.size(), d) == 0 &&
                       n[n.size() - d.size() - 1] == '.');
        if (under && matches_address(n, 32) == 1)
            return 1;
    }
    return 0;
}

SpfVerdict Evaluation::check(const std::string &domain, int depth)
{
    DnsAnswer txt = dns_.text_records(domain);
    if (txt.status == DnsAnswer::Status::failed)
        return verdict("temperror", "", "the TXT records of " + domain + ": " + txt.why);
    std::vector<std::string> found = spf_records(txt);
    if (found.empty())
        return verdict("none", "", domain + " has no SPF record");
    const std::string &record = found[0];
    if (found.size() > 1)
        return verdict("permerror", record, domain + " has more than one SPF record");

    std::string redirect;
    std::vector<std::string> terms = split(record, ' ');
    for (size_t t = 1; t < terms.size(); t++) {
        std::string term = terms[t];
        if (term.empty())
            continue;
        size_t equals = term.find('='), other = term.find_first_of(":/");
        if (equals != std::string::npos && (other == std::string::npos || equals < other)) {
            if (iequals(term.substr(0, equals), "redirect"))
                redirect = term.substr(equals + 1);
            continue; /* exp= and unknown modifiers change nothing here */
        }
        char qualifier = '+';
        if (term[0] == '+' || term[0] == '-' || term[0] == '~' || term[0] == '?') {
            qualifier = term[0];
            term = term.substr(1);
        }
        size_t end = term.find_first_of(":/");
        std::string name = lower_case(term.substr(0, end));
        std::string target = domain, rest = end == std::string::npos ? "" : term.substr(end);
        if (!rest.empty() && rest[0] == ':') {
            size_t slash = rest.find('/');
            target = rest.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
            rest = slash == std::string::npos ? "" : rest.substr(slash);
        }
        int bits = 32;
        if (!rest.empty() && rest[0] == '/') {
            std::string digits =
                rest.substr(1, rest.find('/', 1) == std::string::npos ? std::string::npos
                                                                      : rest.find('/', 1) - 1);
            bits = digits.empty() ? 32 : atoi(digits.c_str());
        }
        if (target.find('%') != std::string::npos)
            return verdict("not judged", record,
                           "'" + term + "' uses macros, which are not expanded here");

        int match = 0;
        if (name == "all") {
            match = 1;
        } else if (name == "ip4") {
            match = in_network(ip_, target, bits) ? 1 : 0;
        } else if (name == "ip6") {
            match = 0; /* the sending address is IPv4 */
        } else if (name == "a" || name == "mx" || name == "ptr" || name == "exists" ||
                   name == "include") {
            if (!counted())
                return verdict("permerror", record, "more than 10 DNS look-ups");
            if (name == "a") {
                match = matches_address(target, bits);
            } else if (name == "exists") {
                match = matches_address(target, 0);
            } else if (name == "ptr") {
                match = matches_ptr(target);
            } else if (name == "mx") {
                DnsAnswer mx = dns_.mail_exchangers(target);
                match = mx.status == DnsAnswer::Status::failed ? -1 : 0;
                for (size_t i = 0; match == 0 && i < mx.records.size(); i++)
                    match = i < kMaxExchangers ? matches_address(mx.records[i], bits) : 0;
            } else {
                if (depth >= kMaxLookups)
                    return verdict("permerror", record, "includes nested too deep");
                SpfVerdict inner = check(target, depth + 1);
                if (inner.result == "temperror" || inner.result == "not judged")
                    return verdict(inner.result, record, inner.why);
                if (inner.result == "permerror" || inner.result == "none")
                    return verdict("permerror", record,
                                   "include:" + target + ": " +
                                       (inner.why.empty() ? inner.result : inner.why));
                match = inner.result == "pass" ? 1 : 0;
            }
            if (match < 0)
                return verdict("temperror", record, "a look-up for '" + term + "' failed");
        } else {
            return verdict("permerror", record, "'" + term + "' is not an SPF mechanism");
        }
        if (match == 1) {
            const char *result = qualifier == '+'   ? "pass"
                                 : qualifier == '-' ? "fail"
                                 : qualifier == '~' ? "softfail"
                                                    : "neutral";
            return verdict(result, record,
                           qualifier == '+' ? "" : "'" + terms[t] + "' matches " + ip_);
        }
    }
    if (!redirect.empty()) {
        if (!counted())
            return verdict("permerror", record, "more than 10 DNS look-ups");
        if (depth >= kMaxLookups)
            return verdict("permerror", record, "redirects nested too deep");
        SpfVerdict next = check(redirect, depth + 1);
        if (next.result == "none")
            return verdict("permerror", record, "redirect=" + redirect + ": " + next.why);
        next.record = record;
        return next;
    }
    return verdict("neutral", record, "no mechanism matches " + ip_);
}

} // namespace

SpfVerdict spf_check(DnsClient &dns, const std::string &domain, const std::string &ipv4)
{
    return Evaluation(dns, ipv4).check(domain, 0);
}

} // namespace tolvane::host::cli
