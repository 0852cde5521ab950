/*
 * dns_check.cpp - `tolvane check --dns` (dns_check.h): the settings read as the
 * host and the module read them (MYNAME, [DKIM], NAMESERVERS, DNS_TIMEOUT,
 * DNS_RETRIES), the records looked up with util/dns_query, SPF judged by
 * spf_policy, each finding printed as one line.
 */
#include "system/host/cli/dns_check.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "system/host/cli/config_file.h"
#include "system/host/cli/exit_status.h"
#include "system/host/cli/spf_policy.h"
#include "system/host/queue/dkim.h"
#include "system/host/settings/host_settings.h"
#include "system/host/util/dns_query.h"
#include "system/host/util/files.h"
#include "system/host/util/text.h"

namespace tolvane::host::cli {

namespace {

/* Used when TOLVANE.INI sets no DNS_TIMEOUT or DNS_RETRIES. */
constexpr int kDefaultTimeoutSeconds = 5;
constexpr int kDefaultTries = 2;

using Status = DnsAnswer::Status;

/* The findings so far, printed as they come. */
class Report {
public:
    void ok(const std::string &name, const std::string &what, const std::string &text)
    {
        line(name, what, "ok", text);
    }
    /* problem - verdict is missing, mismatch or broken */
    void problem(const std::string &name, const std::string &what, const char *verdict,
                 const std::string &text)
    {
        problems_++;
        line(name, what, verdict, text);
    }
    // A look-up that failed says nothing about the record itself, so it is counted apart from the
    // problems and decides the exit status only when no problem was found.
    void failed(const std::string &name, const std::string &what, const std::string &why)
    {
        failures_++;
        line(name, what, "not looked up", why);
    }
    // A note is printed but counted nowhere, so it does not change the exit status.
    void note(const std::string &name, const std::string &what, const std::string &text)
    {
        line(name, what, "not judged", text);
    }
    int finish() const;

private:
    static void line(const std::string &name, const std::string &what, const char *verdict,
                     const std::string &text)
    {
        printf("%s: %s: %s: %s\n", name.c_str(), what.c_str(), verdict, text.c_str());
    }
    int problems_ = 0, failures_ = 0;
};

// Problems outrank failed look-ups: with 1 problem and 2 failures the summary names only the
// problem and the status is EXIT_CONFIG. EXIT_TEMPFAIL therefore means that a later run may still
// give a different answer.
int Report::finish() const
{
    if (problems_ > 0) {
        printf("dns: %d problem%s\n", problems_, problems_ == 1 ? "" : "s");
        return EXIT_CONFIG;
    }
    if (failures_ > 0) {
        printf("dns: %d look-up%s failed; nothing found wrong in the rest (try again later)\n",
               failures_, failures_ == 1 ? "" : "s");
        return EXIT_TEMPFAIL;
    }
    printf("dns: every record is published and agrees\n");
    return EXIT_DONE;
}

std::string quoted(const std::string &text)
{
    return "\"" + text + "\"";
}

/* tags - the "tag=value" pairs of a DKIM or DMARC record (names in lower case,
 * values without blanks around them). */
std::map<std::string, std::string> tags(const std::string &record)
{
    std::map<std::string, std::string> out;
    for (const std::string &piece : split(record, ';')) {
        // Only the first "=" separates name and value, so the padding at the end of a base64 key
        // stays: "k=rsa; p=AB==" gives k "rsa" and p "AB==". A piece without "=" is dropped, and
        // of a name given twice the last value counts.
        size_t equals = piece.find('=');
        if (equals != std::string::npos)
            out[lower_case(trim(piece.substr(0, equals)))] = trim(piece.substr(equals + 1));
    }
    return out;
}

// Blanks inside a published key do not change it, so they are removed before keys are compared.
std::string without_blanks(const std::string &text)
{
    std::string out;
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            out += c;
    return out;
}

void check_spf(DnsClient &dns, Report &report, const std::string &domain,
               const std::vector<std::string> &addresses)
{
    // This happens when MYNAME is unset, has no address or could not be looked up. That cause is
    // already reported by dns_check, so here it is only a note and not counted again.
    if (addresses.empty()) {
        report.note(domain, "SPF", "no sending address to judge it with");
        return;
    }
    // The policy is evaluated once for every address, because a record can pass one and refuse
    // another; each address gets its own line and its own count.
    for (const std::string &ip : addresses) {
        SpfVerdict v = spf_check(dns, domain, ip);
        // The last branch takes every result not named before it, such as "fail" or "softfail": a
        // record exists and can be evaluated, but it does not pass this address.
        if (v.result == "pass")
            report.ok(domain, "SPF", quoted(v.record) + " passes " + ip);
        else if (v.result == "none")
            report.problem(domain, "SPF", "missing", "no TXT record \"v=spf1 ...\" at " + domain);
        else if (v.result == "temperror")
            report.failed(domain, "SPF", v.why);
        else if (v.result == "not judged")
            report.note(domain, "SPF", quoted(v.record) + ": " + v.why);
        else if (v.result == "permerror")
            report.problem(domain, "SPF", "broken",
                           (v.record.empty() ? "" : quoted(v.record) + ": ") + v.why);
        else
            report.problem(domain, "SPF", "mismatch",
                           quoted(v.record) + " gives " + v.result + " for " + ip + " (" + v.why +
                               ")");
    }
}

// Compares the record derived from the configured key file with what DNS publishes for the
// selector. One line is reported for each key, whichever way the function returns.
void check_dkim(DnsClient &dns, Report &report, const std::string &base, const DkimKeySetting &key)
{
    std::string what = "DKIM " + key.selector;
    std::string name = key.selector + "._domainkey." + key.domain;
    std::string why;
    std::string ours = dkim_public_record(base, key, &why);
    // Without a usable key of our own there is nothing to compare, so the reason is reported and
    // DNS is not asked.
    if (ours.empty()) {
        report.problem(key.domain, what, "broken", why);
        return;
    }
    DnsAnswer txt = dns.text_records(name);
    if (txt.status == Status::failed) {
        report.failed(key.domain, what, "the TXT records of " + name + ": " + txt.why);
        return;
    }
    std::map<std::string, std::string> mine = tags(ours);
    std::vector<std::map<std::string, std::string>> published;
    // A record counts as a key record when it has a p tag, even an empty one. Keeping the empty
    // ones lets a revoked key be told apart from a missing record below.
    for (const std::string &r : txt.records)
        if (tags(r).count("p"))
            published.push_back(tags(r));
    if (published.empty()) {
        report.problem(key.domain, what, "missing",
                       "no TXT record with the public key of " + key.key_file + " at " + name);
        return;
    }
    // One matching record is enough, whatever else is published at the name. A record without a k
    // tag is taken as RSA, the default of DKIM. Blanks are removed from the published key only;
    // the p value of our own record is compared as it stands.
    for (auto &p : published) {
        std::string kind = p.count("k") ? lower_case(p["k"]) : "rsa";
        if (kind == mine["k"] && without_blanks(p["p"]) == mine["p"]) {
            report.ok(key.domain, what, name + " holds the public key of " + key.key_file);
            return;
        }
    }
    // The list is not empty here and no record matched. The message describes the first record
    // only, even if there are several.
    auto &p = published.front();
    report.problem(key.domain, what, "mismatch",
                   without_blanks(p["p"]).empty()
                       ? name + " holds an empty key (p=): the key is revoked"
                       : name + " holds another key than " + key.key_file +
                             " (tolvane dkim keygen printed the record to publish)");
}

/* check_dmarc - _dmarc.DOMAIN, else that of its parent domains (a receiver
 * falls back to the organizational domain's). */
void check_dmarc(DnsClient &dns, Report &report, const std::string &domain)
{
    // Each turn drops the leftmost label and stops before a name without a dot: mail.example.org
    // asks for _dmarc.mail.example.org, then _dmarc.example.org, but never _dmarc.org. A domain
    // that has no dot is not looked up and ends as missing.
    for (std::string d = domain; d.find('.') != std::string::npos; d = d.substr(d.find('.') + 1)) {
        std::string name = "_dmarc." + d;
        DnsAnswer txt = dns.text_records(name);
        // Going on to the parent after a failed look-up could report the parent's policy although
        // the domain has one of its own, so the walk ends here.
        if (txt.status == Status::failed) {
            report.failed(domain, "DMARC", "the TXT records of " + name + ": " + txt.why);
            return;
        }
        std::vector<std::string> found;
        // The version tag is 8 characters long and must end there or be followed by a separator;
        // "v=DMARC10" is not accepted. Other TXT records at the name are ignored.
        for (const std::string &r : txt.records)
            if (istarts(r, "v=DMARC1") &&
                (r.size() == 8 || r[8] == ';' || r[8] == ' ' || r[8] == '\t'))
                found.push_back(r);
        if (found.empty())
            continue;
        std::string where = name + (d == domain ? "" : " (a parent domain's)");
        if (found.size() > 1) {
            report.problem(domain, "DMARC", "broken", where + " has more than one DMARC record");
            return;
        }
        // A record without a p tag gives an empty policy here and so is reported as broken.
        std::string policy = lower_case(tags(found[0])["p"]);
        if (policy != "none" && policy != "quarantine" && policy != "reject")
            report.problem(domain, "DMARC", "broken",
                           where + " " + quoted(found[0]) +
                               ": p= must be none, quarantine or reject");
        else
            report.ok(domain, "DMARC", where + " " + quoted(found[0]) + " (policy " + policy + ")");
        return;
    }
    report.problem(domain, "DMARC", "missing",
                   "no TXT record \"v=DMARC1; p=...\" at _dmarc." + domain);
}

/* check_reverse - the PTR names of ip, one of which must resolve back to it
 * (forward-confirmed). */
void check_reverse(DnsClient &dns, Report &report, const std::string &myname, const std::string &ip)
{
    DnsAnswer names = dns.reverse_names(ip);
    // A failed look-up and an answer without names are kept apart: only the second one shows that
    // the PTR record is missing.
    if (names.status == Status::failed) {
        report.failed(ip, "reverse name", names.why);
        return;
    }
    if (names.status == Status::none) {
        report.problem(ip, "reverse name", "missing", "no PTR record for " + ip);
        return;
    }
    std::string seen;
    // The first name that leads back to ip settles the matter. A failed look-up of a name ends the
    // check as undecided, since that name might have been the confirming one.
    for (const std::string &name : names.records) {
        DnsAnswer back = dns.addresses(name);
        if (back.status == Status::failed) {
            report.failed(ip, "reverse name", name + ": " + back.why);
            return;
        }
        if (std::find(back.records.begin(), back.records.end(), ip) != back.records.end()) {
            // A confirmed name other than MYNAME is still ok; the difference is only mentioned in
            // the text.
            report.ok(ip, "reverse name",
                      name + ", which resolves back to " + ip +
                          (iequals(name, myname) ? "" : " (MYNAME is " + myname + ")"));
            return;
        }
        std::string has;
        for (const std::string &a : back.records)
            has += (has.empty() ? "" : ", ") + a;
        // Collects what each name resolved to, for the mismatch message when none of them leads
        // back.
        seen +=
            (seen.empty() ? "" : "; ") + name + " resolves to " + (has.empty() ? "nothing" : has);
    }
    report.problem(ip, "reverse name", "mismatch", "not forward-confirmed: " + seen);
}

/* module_value - a [TolvaneE] value of the INI text, "" when absent. */
std::string module_value(const std::vector<IniEntry> &entries, const char *key)
{
    std::string value;
    for (const IniEntry &e : entries)
        if (iequals(e.section, "TolvaneE") && iequals(e.key, key))
            value = e.value;
    return value;
}

int number_or(const std::string &text, int fallback)
{
    // atoi reads leading digits and gives 0 for text without any, so "7" gives 7, while an absent
    // value, "abc", "0" and "-3" all give the fallback.
    int n = atoi(text.c_str());
    return n > 0 ? n : fallback;
}

} // namespace

int dns_check(const std::string &base)
{
    HostSettings settings;
    std::string error, text;
    // The file is read a second time as plain text because the look-up settings come from the
    // [TolvaneE] section through ini_entries. If only this second read fails, error is still empty
    // and the fixed message is printed.
    if (!host_read_settings(base, &settings, &error) || !read_file(base + "/TOLVANE.INI", &text)) {
        printf("dns: %s\n", error.empty() ? "TOLVANE.INI cannot be read" : error.c_str());
        return EXIT_CONFIG;
    }
    std::vector<IniEntry> entries = ini_entries(text);
    DnsClient dns(module_value(entries, "NAMESERVERS"),
                  number_or(module_value(entries, "DNS_TIMEOUT"), kDefaultTimeoutSeconds),
                  number_or(module_value(entries, "DNS_RETRIES"), kDefaultTries));
    if (!dns.ready()) {
        printf("dns: %s\n", dns.error().c_str());
        return EXIT_CONFIG;
    }
    Report report;
    // Lower case lets MYNAME be compared with the domains of the DKIM keys below, where the
    // comparison is exact.
    std::string myname = lower_case(settings.myname);
    std::vector<std::string> addresses;
    if (myname.empty()) {
        report.problem("MYNAME", "address", "missing", "[GENERAL] MYNAME is not set");
    } else {
        DnsAnswer a = dns.addresses(myname);
        if (a.status == Status::failed)
            report.failed(myname, "address", a.why);
        else if (a.status == Status::none)
            report.problem(myname, "address", "missing",
                           "MYNAME has no IPv4 address, so its sending address is not known");
        for (const std::string &ip : a.records)
            report.ok(myname, "address", ip + " (the sending address)");
        // Stays empty after a failed or empty look-up; then no reverse name is checked and SPF
        // gets a note instead of a verdict.
        addresses = a.records;
    }
    std::vector<std::string> domains;
    if (!myname.empty())
        domains.push_back(myname);
    // A domain with two keys, say RSA and Ed25519, is listed once, so its SPF and DMARC records
    // are checked once while the loop below still checks both keys.
    for (const DkimKeySetting &k : settings.dkim_keys)
        if (std::find(domains.begin(), domains.end(), k.domain) == domains.end())
            domains.push_back(k.domain);
    // Reverse names belong to the addresses and not to the domains, so they are checked once for
    // each address, outside the loop over domains.
    for (const std::string &ip : addresses)
        check_reverse(dns, report, myname, ip);
    for (const std::string &domain : domains) {
        check_spf(dns, report, domain, addresses);
        for (const DkimKeySetting &k : settings.dkim_keys)
            if (k.domain == domain)
                check_dkim(dns, report, base, k);
        check_dmarc(dns, report, domain);
    }
    return report.finish();
}

} // namespace tolvane::host::cli
