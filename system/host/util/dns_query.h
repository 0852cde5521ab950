/*
 * dns_query.h - DNS look-ups of the records that tell receivers who may send
 * for a domain (TXT, PTR, A, MX), on a c-ares channel of its own with the
 * module's name servers (NAMESERVERS) or the system's. The delivery module
 * resolves mail exchangers through te_addr; this is for `tolvane check --dns`,
 * which asks other questions. Not thread-safe: one client per thread.
 */
#ifndef TV_SYSTEM_HOST_UTIL_DNS_QUERY_H
#define TV_SYSTEM_HOST_UTIL_DNS_QUERY_H

#include <string>
#include <vector>

struct ares_channeldata;

namespace tolvane::host {

/* What one look-up found. */
struct DnsAnswer {
    enum class Status {
        found,  /* records holds the answer */
        none,   /* the name does not exist or has no record of the type */
        failed, /* no usable answer (time-out, SERVFAIL, REFUSED, a bad reply): why */
    };
    Status status = Status::failed;
    std::vector<std::string> records; /* TXT: one text per record, its strings joined */
    std::string why;
};

class DnsClient {
public:
    /* servers: a NAMESERVERS value ("addr[:port], [v6]:port, ..."), "" for the
     * system's resolvers; timeout_seconds per try, tries per server. */
    DnsClient(const std::string &servers, int timeout_seconds, int tries);
    ~DnsClient();
    DnsClient(const DnsClient &) = delete;
    DnsClient &operator=(const DnsClient &) = delete;

    /* ready - the channel could be set up; else error() says why. */
    bool ready() const { return channel_ != nullptr; }
    const std::string &error() const { return error_; }

    DnsAnswer text_records(const std::string &name);
    /* addresses - the IPv4 addresses of name, dotted. */
    DnsAnswer addresses(const std::string &name);
    /* mail_exchangers - the host names of name's MX records, best first. */
    DnsAnswer mail_exchangers(const std::string &name);
    /* reverse_names - the PTR names of a dotted IPv4 address. */
    DnsAnswer reverse_names(const std::string &ipv4);

private:
    DnsAnswer ask(const std::string &name, int type);
    ares_channeldata *channel_ = nullptr;
    std::string error_;
    int budget_ms_ = 0; /* the longest one look-up may take */
};

} // namespace tolvane::host

#endif
