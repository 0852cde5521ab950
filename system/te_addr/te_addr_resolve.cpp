/*
 * te_addr_resolve.cpp - _resolve_addresses: a recipient domain to the addresses
 * of its mail servers, stored for the recipient in hand through the host's
 * resolver callback.
 *
 * Serves the module's delivery threads (through delivery/dns_adapter.cpp), many
 * at once. Follows RFC 5321 section 5.1: the domain's MX records in preference
 * order, equal preferences in random order (g_random of the base library), each
 * exchanger's A records taken from the additional section when the server sent
 * them and asked for otherwise; a domain without MX records is its own exchanger
 * (its A records); a null MX (RFC 7505) or a domain that does not exist fails for
 * good. IPv4 only. An address literal "[a.b.c.d]" is used as it is.
 *
 * A large MX set (any number of records a reply can hold) keeps its best
 * TA_MAX_EXCHANGERS exchangers, those of lowest preference, equal preferences
 * drawn at random at the cut; exchangers whose names are not host names are
 * passed over. An MX reply that cannot be read is asked for again over TCP; when
 * that one cannot be read either, the domain fails for good (DNS_CODE_MALFORMED)
 * rather than being retried until its messages expire.
 *
 * Result: the number of addresses stored (1..4, the first to try first) after the
 * host's store callback succeeded; 0 a temporary failure, < 0 a permanent one,
 * *code set to DNS_CODE_* in both (DNS_CODE_NONE on success). Remarks on the
 * resolution go to the progress routine with the caller's job node, on this
 * thread only. Talks to te_addr_query.cpp, te_addr_reply.cpp, te_addr_cache.cpp.
 */
#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/baselib.h"
#include "system/te_addr/te_addr_internal.h"

/* Progress lines about the exchangers of one domain. */
#define TA_REMARK_EXCHANGERS 6

/* remark - one bounded progress line for the caller's job. */
static void remark(const TaConfig &config, void *node, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
static void remark(const TaConfig &config, void *node, const char *format, ...)
{
    if (config.progress == nullptr)
        return;
    char text[TA_TEXT_MAX];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    config.progress(node, "%s", text);
}

/* ta_normalise_name - the domain in lower case without a trailing dot, checked
 * for the form of a host name (labels of 1..63 letters, digits, '-' or '_');
 * 1 when valid. */
int ta_normalise_name(const char *domain, std::string *out)
{
    if (domain == nullptr)
        return 0;
    std::string name(domain);
    size_t begin = name.find_first_not_of(" \t");
    size_t end = name.find_last_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return 0;
    name = name.substr(begin, end - begin + 1);
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    if (name.empty() || name.size() > TA_NAME_MAX)
        return 0;
    size_t label = 0;
    for (char &c : name) {
        if (c == '.') {
            if (label == 0)
                return 0;
            label = 0;
            continue;
        }
        if (!isalnum((unsigned char)c) && c != '-' && c != '_')
            return 0;
        if (++label > 63)
            return 0;
        c = (char)tolower((unsigned char)c);
    }
    if (label == 0)
        return 0;
    *out = name;
    return 1;
}

/* address_literal - 1 when domain is "[a.b.c.d]", its address in *address. */
static int address_literal(const char *domain, uint32_t *address)
{
    size_t length = domain ? strlen(domain) : 0;
    if (length < 9 || length > 17 || domain[0] != '[' || domain[length - 1] != ']')
        return 0;
    char inner[16];
    memcpy(inner, domain + 1, length - 2);
    inner[length - 2] = '\0';
    return inet_pton(AF_INET, inner, address) == 1;
}

/* add_address - append address unless the exchanger already has it. */
static void add_address(TaExchanger &exchanger, uint32_t address)
{
    if (std::find(exchanger.addresses.begin(), exchanger.addresses.end(), address) ==
        exchanger.addresses.end())
        exchanger.addresses.push_back(address);
}

/* fetch_addresses - ask for the A records of every exchanger without addresses.
 * Sets *temp_code when a lookup failed temporarily, lowers *ttl to the records'. */
static void fetch_addresses(const TaConfig &config, std::vector<TaExchanger> &exchangers,
                            uint32_t *ttl, int32_t *temp_code)
{
    std::vector<TaQuery> queries;
    for (const TaExchanger &exchanger : exchangers) {
        if (!exchanger.addresses.empty())
            continue;
        int asked = 0;
        for (const TaQuery &query : queries)
            asked |= query.name == exchanger.host;
        if (asked)
            continue;
        TaQuery query;
        query.name = exchanger.host;
        query.type = TA_TYPE_A;
        queries.push_back(query);
    }
    if (queries.empty())
        return;
    ta_run_queries(config, queries);
    for (const TaQuery &query : queries) {
        std::vector<TaAddressRecord> records;
        if (query.status == ARES_SUCCESS) {
            if (!ta_read_a_reply(query.reply.data(), (int)query.reply.size(), query.name,
                                 records)) {
                *temp_code = DNS_CODE_BAD_REPLY;
                continue;
            }
        } else if (query.status != ARES_ENODATA && query.status != ARES_ENOTFOUND) {
            *temp_code = ta_code_of_status(query.status);
            continue;
        }
        for (TaExchanger &exchanger : exchangers) {
            if (exchanger.host != query.name || !exchanger.addresses.empty())
                continue;
            for (const TaAddressRecord &record : records) {
                add_address(exchanger, record.address);
                *ttl = std::min(*ttl, record.ttl);
            }
        }
    }
}

/* shuffle_equal - put records of equal preference (in a list sorted by
 * preference) in a random order. */
template <typename Record>
static void shuffle_equal(std::vector<Record> &records)
{
    size_t begin = 0;
    while (begin < records.size()) {
        size_t end = begin + 1;
        while (end < records.size() && records[end].preference == records[begin].preference)
            end++;
        for (size_t i = end - 1; i > begin; i--) {
            size_t j = begin + (size_t)g_random((int32_t)(i - begin + 1));
            if (j > i)
                j = i;
            std::swap(records[i], records[j]);
        }
        begin = end;
    }
}

/* MxReply - what one MX query gave. */
struct MxReply {
    int status = -1;  /* c-ares status */
    int readable = 0; /* 1 when a reply came and could be read */
    std::vector<unsigned char> reply;
    std::vector<TaMxRecord> mx;
    std::vector<TaAddressRecord> additional;
    uint32_t chain_ttl = UINT32_MAX;
};

/* ask_mx - send the MX query for name and read its reply. */
static MxReply ask_mx(const TaConfig &config, const std::string &name, TaTransport transport)
{
    std::vector<TaQuery> queries(1);
    queries[0].name = name;
    queries[0].type = TA_TYPE_MX;
    if (!ta_run_queries(config, queries, transport) && config.host_log != nullptr)
        config.host_log("DNS: resolver set-up failed: %.80s", ares_strerror(queries[0].status));
    MxReply out;
    out.status = queries[0].status;
    out.reply.swap(queries[0].reply);
    if (out.status == ARES_SUCCESS)
        out.readable = ta_read_mx_reply(out.reply.data(), (int)out.reply.size(), name, out.mx,
                                        out.additional, &out.chain_ttl);
    return out;
}

/* ask_mx_readable - the MX query for name, asked again over TCP when the
 * usual reply cannot be read; *unreadable when neither could (logged). */
static MxReply ask_mx_readable(const TaConfig &config, const std::string &name, bool *unreadable)
{
    *unreadable = false;
    MxReply mx_reply = ask_mx(config, name, TaTransport::usual);
    if (mx_reply.status != ARES_SUCCESS || mx_reply.readable)
        return mx_reply;
    mx_reply = ask_mx(config, name, TaTransport::tcp);
    if (mx_reply.status == ARES_SUCCESS && !mx_reply.readable) {
        if (config.host_log != nullptr)
            config.host_log("DNS: the MX answer for %.80s (%d bytes) cannot be read", name.c_str(),
                            (int)mx_reply.reply.size());
        *unreadable = true;
    }
    return mx_reply;
}

/* exchangers_of_mx - the MX records (not empty) into answer's exchangers:
 * in preference order, equal ones at random, at most TA_MAX_EXCHANGERS of
 * them, only host names, each with the addresses the additional section
 * gave; *ttl lowered to the records'. 0 when a null MX was all there was. */
static int exchangers_of_mx(MxReply &mx_reply, TaAnswer *answer, uint32_t *ttl)
{
    std::vector<TaMxRecord> &mx = mx_reply.mx;
    std::sort(mx.begin(), mx.end(),
              [](const TaMxRecord &a, const TaMxRecord &b) { return a.preference < b.preference; });
    shuffle_equal(mx); /* so that a cut inside one preference is fair */
    int null_mx = 0;
    for (const TaMxRecord &record : mx) {
        *ttl = std::min(*ttl, record.ttl);
        if (record.host.empty()) { /* "." : no mail service */
            null_mx = 1;
            continue;
        }
        int known = 0;
        for (const TaExchanger &exchanger : answer->exchangers)
            known |= exchanger.host == record.host;
        std::string host_name;
        if (known || (int)answer->exchangers.size() >= TA_MAX_EXCHANGERS ||
            !ta_normalise_name(record.host.c_str(), &host_name))
            continue;
        TaExchanger exchanger;
        exchanger.preference = record.preference;
        exchanger.host = record.host;
        for (const TaAddressRecord &address : mx_reply.additional) {
            if (address.owner != record.host)
                continue;
            add_address(exchanger, address.address);
            *ttl = std::min(*ttl, address.ttl);
        }
        answer->exchangers.push_back(exchanger);
    }
    return answer->exchangers.empty() && null_mx ? 0 : 1;
}

/* addresses_of_exchangers - the A records of the exchangers that have no
 * addresses yet, and those still without any left out. 1: *answer final
 * (DNS_CODE_NO_ADDRESS when none is left); 0: a temporary failure left none,
 * *temp_code set. A lookup that failed while others answered keeps nothing
 * (*ttl 0). */
static int addresses_of_exchangers(const TaConfig &config, TaAnswer *answer, uint32_t *ttl,
                                   int32_t *temp_code)
{
    int32_t address_failure = DNS_CODE_NONE;
    fetch_addresses(config, answer->exchangers, ttl, &address_failure);
    answer->exchangers.erase(
        std::remove_if(answer->exchangers.begin(), answer->exchangers.end(),
                       [](const TaExchanger &e) { return e.addresses.empty(); }),
        answer->exchangers.end());
    if (address_failure != DNS_CODE_NONE) {
        /* Some exchanger could not be looked up: use the others, keep nothing. */
        *ttl = 0;
        if (answer->exchangers.empty()) {
            *temp_code = address_failure;
            return 0;
        }
    }
    if (answer->exchangers.empty()) {
        answer->code = DNS_CODE_NO_ADDRESS;
        *ttl = 0;
    }
    if (*ttl == UINT32_MAX)
        *ttl = 0;
    return 1;
}

/* lookup - ask the name servers about name. 1: *answer holds the exchangers with
 * addresses, or a permanent code; *ttl how long it may be kept (0: not at all).
 * 0: a temporary failure, *temp_code set. */
static int lookup(const TaConfig &config, const std::string &name, TaAnswer *answer, uint32_t *ttl,
                  int32_t *temp_code)
{
    answer->code = DNS_CODE_NONE;
    answer->implicit = false;
    answer->exchangers.clear();
    *ttl = UINT32_MAX;

    bool unreadable = false;
    MxReply mx_reply = ask_mx_readable(config, name, &unreadable);
    if (unreadable) {
        answer->code = DNS_CODE_MALFORMED;
        *ttl = TA_NEGATIVE_TTL;
        return 1;
    }
    if (mx_reply.status == ARES_ENOTFOUND) {
        answer->code = DNS_CODE_NXDOMAIN;
        *ttl = ta_negative_ttl(mx_reply.reply.data(), (int)mx_reply.reply.size(), TA_NEGATIVE_TTL);
        *ttl = std::min<uint32_t>(*ttl, TA_NEGATIVE_TTL);
        return 1;
    }
    if (mx_reply.status == ARES_SUCCESS) {
        *ttl = mx_reply.chain_ttl;
    } else if (mx_reply.status != ARES_ENODATA) {
        *temp_code = ta_code_of_status(mx_reply.status);
        return 0;
    }

    if (mx_reply.mx.empty()) {
        /* No MX records: the domain is its own mail exchanger. */
        TaExchanger self;
        self.host = name;
        answer->implicit = true;
        answer->exchangers.push_back(self);
    } else if (!exchangers_of_mx(mx_reply, answer, ttl)) {
        answer->code = DNS_CODE_NULL_MX;
        *ttl = std::min<uint32_t>(*ttl, TA_NEGATIVE_TTL);
        return 1;
    }
    return addresses_of_exchangers(config, answer, ttl, temp_code);
}

/* pick_addresses - up to four distinct addresses in the order to try; the count. */
static int pick_addresses(const std::vector<TaExchanger> &exchangers,
                          char servers[TA_MAX_ADDRESSES][JOBINFO_SERVER_SIZE])
{
    uint32_t picked[TA_MAX_ADDRESSES];
    int count = 0;
    for (const TaExchanger &exchanger : exchangers) {
        for (uint32_t address : exchanger.addresses) {
            if (count == TA_MAX_ADDRESSES)
                return count;
            if (std::find(picked, picked + count, address) != picked + count)
                continue;
            picked[count] = address;
            if (inet_ntop(AF_INET, &address, servers[count], JOBINFO_SERVER_SIZE) == nullptr)
                continue;
            count++;
        }
    }
    return count;
}

/* describe_answer - progress lines naming the exchangers in the order used. */
static void describe_answer(const TaConfig &config, void *node, const char *domain,
                            const TaAnswer &answer, int cached)
{
    if (answer.implicit) {
        remark(config, node, "No MX for %.80s, using its address%s", domain,
               cached ? " (cached)" : "");
        return;
    }
    int lines = 0;
    for (const TaExchanger &exchanger : answer.exchangers) {
        if (++lines > TA_REMARK_EXCHANGERS) {
            remark(config, node, "MX for %.80s: %d more", domain,
                   (int)answer.exchangers.size() - TA_REMARK_EXCHANGERS);
            break;
        }
        remark(config, node, "MX for %.80s: %.80s (%u)%s", domain, exchanger.host.c_str(),
               (unsigned)exchanger.preference, cached ? " (cached)" : "");
    }
}

/* fail - remark the failure, set the code and give the result's sign. */
static int fail(const TaConfig &config, void *node, const char *domain, int32_t code, int32_t *out)
{
    *out = code;
    remark(config, node, "DNS for %.80s: %.60s", domain, ta_code_text(code));
    return ta_code_is_permanent(code) ? -1 : 0;
}

/* resolve - the body of _resolve_addresses (may throw std::bad_alloc). */
static int resolve(void *node, JobHandle job, const char *domain, int32_t *code)
{
    TaConfig config;
    ta_config_snapshot(&config);
    const char *shown = domain ? domain : "";
    char servers[TA_MAX_ADDRESSES][JOBINFO_SERVER_SIZE];
    memset(servers, 0, sizeof servers);
    int count = 0;

    uint32_t literal = 0;
    std::string name;
    if (address_literal(domain, &literal)) {
        inet_ntop(AF_INET, &literal, servers[0], JOBINFO_SERVER_SIZE);
        count = 1;
    } else {
        if (!ta_normalise_name(domain, &name))
            return fail(config, node, shown, DNS_CODE_BAD_NAME, code);
        TaAnswer answer;
        int cached = ta_cache_find(name, config.generation, &answer);
        if (!cached) {
            uint32_t ttl = 0;
            int32_t temp_code = DNS_CODE_INTERNAL;
            if (!lookup(config, name, &answer, &ttl, &temp_code))
                return fail(config, node, shown, temp_code, code);
            ta_cache_store(name, config.generation, answer, ttl);
        }
        if (answer.code != DNS_CODE_NONE)
            return fail(config, node, shown, answer.code, code);
        shuffle_equal(answer.exchangers);
        describe_answer(config, node, name.c_str(), answer, cached);
        count = pick_addresses(answer.exchangers, servers);
        if (count == 0)
            return fail(config, node, shown, DNS_CODE_NO_ADDRESS, code);
    }

    if (config.store == nullptr || config.store(job, shown, count, servers) != 1)
        return fail(config, node, shown, DNS_CODE_NOT_STORED, code);
    char list[TA_MAX_ADDRESSES * (JOBINFO_SERVER_SIZE + 1)] = "";
    int used = 0;
    for (int i = 0; i < count && used < (int)sizeof list - 1; i++) {
        int n = snprintf(list + used, sizeof list - (size_t)used, "%s%s", i ? " " : "", servers[i]);
        if (n < 0)
            break;
        used += n;
    }
    remark(config, node, "Servers for %.80s: %s", shown, list);
    *code = DNS_CODE_NONE;
    return count;
}

/* _resolve_addresses - resolve a recipient domain and store its servers. */
extern "C" TV_EXPORT int TV_CDECL _resolve_addresses(void *job_node, JobHandle job,
                                                     const char *domain, int32_t *code)
{
    int32_t ignored = 0;
    if (code == nullptr)
        code = &ignored;
    *code = DNS_CODE_NONE;
    try {
        return resolve(job_node, job, domain, code);
    } catch (...) {
        *code = DNS_CODE_INTERNAL;
        return 0;
    }
}
