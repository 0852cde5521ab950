/*
 * dns_query.cpp - the DNS look-ups of dns_query.h: one query at a time on the
 * client's channel, waited for with select() and bounded by the channel's
 * tries and a deadline; the replies read with c-ares's own parsers.
 *
 * Serves `tolvane check --dns` (cli/dns_check.cpp).
 */
#include "system/host/util/dns_query.h"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <sys/select.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

namespace tolvane::host {

namespace {

/* Extra time on top of the channel's own tries before a look-up is cut short. */
constexpr int kDeadlineSlackMs = 500;

/* The outcome of one query as its callback saw it. */
struct Reply {
    // A fresh Reply reads as not done and cancelled, so ask can tell from done whether the
    // callback ever ran.
    bool done = false;
    int status = ARES_ECANCELLED;
    std::vector<unsigned char> data;
};

// c-ares calls this from inside ares_query, ares_process or ares_cancel, on the thread that made
// the call, so Reply needs no lock.
void on_reply(void *argument, int status, int /*timeouts*/, unsigned char *data, int length)
{
    auto *reply = static_cast<Reply *>(argument);
    reply->done = true;
    reply->status = status;
    // The buffer belongs to c-ares and is gone once the callback returns, so the bytes are copied.
    // Failures may come with a null buffer.
    if (data != nullptr && length > 0)
        reply->data.assign(data, data + length);
}

/* servers_csv - a NAMESERVERS value as c-ares's list: commas, no blanks. */
std::string servers_csv(const std::string &servers)
{
    std::string out;
    for (char c : servers)
        if (c != ' ' && c != '\t')
            out += c;
    return out;
}

DnsAnswer failure(const std::string &why)
{
    // The status needs no setting here because a new DnsAnswer starts as failed.
    DnsAnswer a;
    a.why = why;
    return a;
}

/* read_records - the records of type in a reply; status none when it has none. */
DnsAnswer read_records(const std::vector<unsigned char> &data, int type)
{
    DnsAnswer out;
    const unsigned char *buf = data.data();
    int length = (int)data.size();
    int status = ARES_SUCCESS;
    if (type == ns_t_txt) {
        struct ares_txt_ext *list = nullptr;
        status = ares_parse_txt_reply_ext(buf, length, &list);
        for (struct ares_txt_ext *t = list; status == ARES_SUCCESS && t; t = t->next) {
            std::string part(reinterpret_cast<const char *>(t->txt), t->length);
            // A TXT record may arrive as several strings, and record_start marks the first of each
            // record. The strings "v=spf1 " and "-all" of one record become the single text
            // "v=spf1 -all", with nothing put between them. The test for an empty list keeps
            // back() from being called on no records.
            if (t->record_start || out.records.empty())
                out.records.push_back(part);
            else
                out.records.back() += part;
        }
        if (list)
            ares_free_data(list);
    } else if (type == ns_t_mx) {
        struct ares_mx_reply *list = nullptr;
        status = ares_parse_mx_reply(buf, length, &list);
        std::vector<std::pair<int, std::string>> found;
        for (struct ares_mx_reply *m = list; status == ARES_SUCCESS && m; m = m->next)
            found.emplace_back(m->priority, m->host);
        if (list)
            ares_free_data(list);
        // The lowest preference value comes first, and equal values keep the order of the reply:
        // (20, b), (10, a), (10, c) gives a, c, b.
        std::stable_sort(found.begin(), found.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        for (const auto &m : found)
            out.records.push_back(m.second);
    } else {
        struct hostent *host = nullptr;
        if (type == ns_t_a) {
            status = ares_parse_a_reply(buf, length, &host, nullptr, nullptr);
            // The status is tested before host is touched, since host stays null when the parser
            // fails. The address list ends with a null pointer.
            for (int i = 0; status == ARES_SUCCESS && host->h_addr_list[i]; i++) {
                char text[INET_ADDRSTRLEN];
                inet_ntop(AF_INET, host->h_addr_list[i], text, sizeof text);
                out.records.emplace_back(text);
            }
        } else {
            /* PTR: any address will do, only the names are read */
            unsigned char any[4] = {0, 0, 0, 0};
            status = ares_parse_ptr_reply(buf, length, any, 4, AF_INET, &host);
            if (status == ARES_SUCCESS) {
                /* the parser may give the first name again among the aliases */
                out.records.emplace_back(host->h_name);
                for (int i = 0; host->h_aliases && host->h_aliases[i]; i++)
                    if (std::find(out.records.begin(), out.records.end(), host->h_aliases[i]) ==
                        out.records.end())
                        out.records.emplace_back(host->h_aliases[i]);
            }
        }
        if (host)
            ares_free_hostent(host);
    }
    // A well-formed reply without a record of the wanted type is an answer, not a failure, so it
    // is told apart from a reply the parser rejects.
    if (status == ARES_ENODATA || (status == ARES_SUCCESS && out.records.empty())) {
        out.records.clear();
        out.status = DnsAnswer::Status::none;
        return out;
    }
    if (status != ARES_SUCCESS)
        return failure(std::string("the answer could not be read (") + ares_strerror(status) + ")");
    out.status = DnsAnswer::Status::found;
    return out;
}

} // namespace

DnsClient::DnsClient(const std::string &servers, int timeout_seconds, int tries)
{
    // The library is initialised once per process, even when clients are built on several threads.
    // The result is kept in a static, so every later client sees the same failure.
    static std::once_flag library;
    static int library_status = ARES_SUCCESS;
    std::call_once(library, [] { library_status = ares_library_init(ARES_LIB_INIT_ALL); });
    if (library_status != ARES_SUCCESS) {
        error_ = std::string("the resolver library cannot start: ") + ares_strerror(library_status);
        return;
    }
    struct ares_options options;
    memset(&options, 0, sizeof options);
    options.timeout = timeout_seconds * 1000;
    options.tries = tries;
    // The name is asked exactly as given. With the search list, a missing name could be answered
    // by a namesake under a local domain.
    options.flags = ARES_FLAG_NOSEARCH;
    ares_channel channel = nullptr;
    int status =
        ares_init_options(&channel, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS);
    if (status == ARES_SUCCESS && !servers_csv(servers).empty())
        status = ares_set_servers_ports_csv(channel, servers_csv(servers).c_str());
    // The channel may already exist when only the server list was refused, so it is destroyed
    // here. channel_ stays null, and ready() then reports false.
    if (status != ARES_SUCCESS) {
        error_ = "the name servers '" + servers + "' cannot be used: " + ares_strerror(status);
        if (channel)
            ares_destroy(channel);
        return;
    }
    // The servers are counted on the channel itself, because with an empty setting only c-ares
    // knows how many the system has.
    int count = 0;
    struct ares_addr_port_node *list = nullptr;
    if (ares_get_servers_ports(channel, &list) == ARES_SUCCESS)
        for (struct ares_addr_port_node *n = list; n; n = n->next)
            count++;
    if (list)
        ares_free_data(list);
    // With a 2 second timeout, 3 tries and 2 servers this is 2000 * 3 * 2 + 500 = 12500 ms. An
    // unreadable or empty list counts as one server.
    budget_ms_ = timeout_seconds * 1000 * tries * std::max(count, 1) + kDeadlineSlackMs;
    channel_ = channel;
}

DnsClient::~DnsClient()
{
    if (channel_)
        ares_destroy(channel_);
}

DnsAnswer DnsClient::ask(const std::string &name, int type)
{
    // A client whose set-up failed answers every look-up with the constructor's reason.
    if (!channel_)
        return failure(error_);
    Reply reply;
    ares_query(channel_, name.c_str(), ns_c_in, type, on_reply, &reply);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms_);
    // The callback can run before ares_query returns, for instance for a name that cannot be
    // encoded, and then the loop is never entered.
    while (!reply.done) {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            ares_cancel(channel_); /* the callback runs with ARES_ECANCELLED */
            break;
        }
        // select overwrites both sets, so they are rebuilt from the channel's current sockets on
        // each pass.
        fd_set readers, writers;
        FD_ZERO(&readers);
        FD_ZERO(&writers);
        int nfds = ares_fds(channel_, &readers, &writers);
        struct timeval most = {(time_t)(left / 1000000), (suseconds_t)(left % 1000000)};
        struct timeval next;
        // The wait is the shorter of the time left and c-ares's own next retry.
        struct timeval *wait = ares_timeout(channel_, &most, &next);
        if (select(nfds, &readers, &writers, nullptr, wait) < 0 && errno != EINTR)
            break;
        // This also runs when select timed out with no socket ready, because c-ares resends and
        // gives up on tries here.
        ares_process(channel_, &readers, &writers);
    }
    if (reply.status == ARES_ENOTFOUND || reply.status == ARES_ENODATA) {
        DnsAnswer none;
        none.status = DnsAnswer::Status::none;
        return none;
    }
    if (reply.status != ARES_SUCCESS)
        return failure(ares_strerror(reply.done ? reply.status : ARES_ETIMEOUT));
    return read_records(reply.data, type);
}

DnsAnswer DnsClient::text_records(const std::string &name)
{
    return ask(name, ns_t_txt);
}

DnsAnswer DnsClient::addresses(const std::string &name)
{
    return ask(name, ns_t_a);
}

DnsAnswer DnsClient::mail_exchangers(const std::string &name)
{
    return ask(name, ns_t_mx);
}

DnsAnswer DnsClient::reverse_names(const std::string &ipv4)
{
    struct in_addr a;
    if (inet_pton(AF_INET, ipv4.c_str(), &a) != 1)
        return failure("'" + ipv4 + "' is not an IPv4 address");
    // s_addr is in network order, so b[0] is the first number of the address on any machine.
    const auto *b = reinterpret_cast<const unsigned char *>(&a.s_addr);
    return ask(std::to_string(b[3]) + "." + std::to_string(b[2]) + "." + std::to_string(b[1]) +
                   "." + std::to_string(b[0]) + ".in-addr.arpa",
               ns_t_ptr);
}

} // namespace tolvane::host
