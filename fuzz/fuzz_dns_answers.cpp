/*
 * fuzz_dns_answers.cpp - libFuzzer target for the DNS library's handling of
 * name-server answers: _resolve_addresses for "fuzz.test" with every reply of
 * every query (the MX query, its repeat over TCP, the exchangers' A queries)
 * taken from the input instead of a name server. The library's own files run
 * (te_addr_resolve, te_addr_reply, te_addr_cache, te_addr_codes,
 * te_addr_config); only te_addr_query's network side is replaced, here.
 *
 * Input: a sequence of answers, one per query in the order the library asks.
 * Each answer is a kind byte (0 a reply, 1 NXDOMAIN with a reply, 2 no data,
 * 3 SERVFAIL, anything else no answer), a big-endian two-byte length and that
 * many bytes of reply. A query beyond the input goes unanswered.
 *
 * Checked after every call: a positive result stored that many distinct dotted
 * IPv4 addresses (at most four), a result of 0 or below stored nothing and set
 * a code whose permanence matches the sign, and every remark is one bounded line.
 */
#include <ares.h>
#include <arpa/inet.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "system/te_addr/te_addr_internal.h"

namespace {

const uint8_t *g_input = nullptr;
size_t g_input_left = 0;
int g_stored = -1; /* servers stored by the last call, -1 none */

// take_answer - the next answer of the input into query; unanswered when none.
void take_answer(TaQuery &query)
{
    query.reply.clear();
    if (g_input_left < 3) {
        query.status = ARES_ETIMEOUT;
        g_input_left = 0;
        return;
    }
    int kind = g_input[0];
    size_t length = (size_t)g_input[1] << 8 | g_input[2];
    g_input += 3;
    g_input_left -= 3;
    if (length > g_input_left)
        length = g_input_left;
    query.reply.assign(g_input, g_input + length);
    g_input += length;
    g_input_left -= length;
    static const int statuses[] = {ARES_SUCCESS, ARES_ENOTFOUND, ARES_ENODATA, ARES_ESERVFAIL};
    query.status = kind < 4 ? statuses[kind] : ARES_ETIMEOUT;
}

// check_line - abort on a remark the module could not print as one line.
void check_line(const char *format, va_list args)
{
    char text[1024];
    int n = vsnprintf(text, sizeof text, format, args);
    if (n < 0 || n >= TA_TEXT_MAX + 160 || strpbrk(text, "\r\n"))
        std::abort();
}

int TV_CDECL fuzz_console(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    check_line(format, args);
    va_end(args);
    return 1;
}

int TV_CDECL fuzz_progress(void *, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    check_line(format, args);
    va_end(args);
    return 1;
}

// fuzz_store - the host's store callback: checks what it is handed.
int TV_CDECL fuzz_store(JobHandle, const char *, int32_t count,
                        const char (*servers)[JOBINFO_SERVER_SIZE])
{
    if (count < 1 || count > TA_MAX_ADDRESSES)
        std::abort();
    std::set<std::string> distinct;
    for (int i = 0; i < count; i++) {
        if (memchr(servers[i], '\0', JOBINFO_SERVER_SIZE) == nullptr)
            std::abort();
        unsigned char address[4];
        if (inet_pton(AF_INET, servers[i], address) != 1)
            std::abort();
        distinct.insert(servers[i]);
    }
    if ((int)distinct.size() != count)
        std::abort();
    g_stored = count;
    return 1;
}

} // namespace

/* ta_run_queries - this target's stand-in: every query answered from the input. */
int ta_run_queries(const TaConfig &, std::vector<TaQuery> &queries, TaTransport)
{
    for (TaQuery &query : queries)
        take_answer(query);
    return 1;
}

/* ta_system_servers - no system resolvers here. */
int ta_system_servers(std::vector<TaNameServer> &out)
{
    out.clear();
    return 1;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    _init_dns_services(fuzz_console, fuzz_progress, fuzz_console, fuzz_store, 1, 1);
    _set_nameservers("127.0.0.1:53");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ta_cache_clear(); /* every input is asked afresh */
    g_input = data;
    g_input_left = size;
    g_stored = -1;
    int32_t code = -12345;
    int result = _resolve_addresses(nullptr, 1, "fuzz.test", &code);
    if (result > 0) {
        if (result != g_stored || code != DNS_CODE_NONE)
            std::abort();
    } else {
        if (g_stored != -1 || code == DNS_CODE_NONE)
            std::abort();
        if ((result < 0) != (ta_code_is_permanent(code) == 1))
            std::abort();
    }
    char text[256];
    if (strlen(_DecodeResCode(code, text)) > 40)
        std::abort();
    return 0;
}
