/*
 * te_addr_host.cpp - _resolve_host: the IPv4 addresses of one host that mail
 * is sent to by name (a relay of the module's routes), from its A records.
 *
 * A relay is a host, not a mail domain: its MX records, if it has any, say
 * nothing about it, so only its A records (through CNAMEs) are asked for, with
 * the same name servers, time-out and tries as every other lookup. A dotted
 * address, with or without brackets, is taken as it is.
 *
 * Serves the module's delivery threads (through delivery/dns_adapter.cpp) and
 * `tolvane check`. Result: the number of addresses (1..max, in the server's
 * order); 0 a temporary failure, below 0 a permanent one (the name does not
 * exist, has no address, or is not a host name), *code set to DNS_CODE_*.
 * Talks to te_addr_query.cpp, te_addr_reply.cpp and te_addr_codes.cpp.
 */
#include <ares.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "system/te_addr/te_addr_internal.h"

/* host_fail - the code and the result's sign. */
static int host_fail(int32_t code, int32_t *out)
{
    *out = code;
    return ta_code_is_permanent(code) ? -1 : 0;
}

/* resolve_host - the body of _resolve_host (may throw std::bad_alloc). */
static int resolve_host(void *node, const char *name, uint32_t *addresses, int32_t max,
                        int32_t *code)
{
    if (!name || !addresses || max < 1)
        return host_fail(DNS_CODE_BAD_NAME, code);
    std::string text(name);
    if (text.size() > 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    uint32_t literal = 0;
    if (inet_pton(AF_INET, text.c_str(), &literal) == 1) {
        addresses[0] = literal;
        return 1;
    }
    std::string host;
    if (!ta_normalise_name(text.c_str(), &host))
        return host_fail(DNS_CODE_BAD_NAME, code);

    TaConfig config;
    ta_config_snapshot(&config);
    std::vector<TaQuery> queries(1);
    queries[0].name = host;
    queries[0].type = TA_TYPE_A;
    ta_run_queries(config, queries);
    const TaQuery &query = queries[0];
    if (query.status == ARES_ENOTFOUND)
        return host_fail(DNS_CODE_NXDOMAIN, code);
    if (query.status == ARES_ENODATA)
        return host_fail(DNS_CODE_NO_ADDRESS, code);
    if (query.status != ARES_SUCCESS)
        return host_fail(ta_code_of_status(query.status), code);
    std::vector<TaAddressRecord> records;
    if (!ta_read_a_reply(query.reply.data(), (int)query.reply.size(), host, records))
        return host_fail(DNS_CODE_BAD_REPLY, code);
    int count = 0;
    for (const TaAddressRecord &record : records) {
        if (count == max)
            break;
        if (std::find(addresses, addresses + count, record.address) == addresses + count)
            addresses[count++] = record.address;
    }
    if (count == 0)
        return host_fail(DNS_CODE_NO_ADDRESS, code);
    if (config.progress != nullptr && node != nullptr) {
        char first[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &addresses[0], first, sizeof first);
        config.progress(node, "Relay %.80s: %s%s", host.c_str(), first,
                        count > 1 ? " and more" : "");
    }
    return count;
}

/* _resolve_host - the addresses of one host, no MX lookup. */
extern "C" TV_EXPORT int TV_CDECL _resolve_host(void *job_node, const char *name,
                                                uint32_t *addresses, int32_t max, int32_t *code)
{
    int32_t ignored = 0;
    if (code == nullptr)
        code = &ignored;
    *code = DNS_CODE_NONE;
    try {
        return resolve_host(job_node, name, addresses, max, code);
    } catch (...) {
        *code = DNS_CODE_INTERNAL;
        return 0;
    }
}
