/*
 * te_addr_codes.cpp - the result codes of _resolve_addresses (DNS_CODE_*,
 * platform/te_addr.h): which resolver outcome gives which code, which codes are
 * permanent, and the text a person reads for each (_DecodeResCode).
 *
 * Serves te_addr_resolve.cpp and the module (delivery/dns_adapter.cpp), which
 * prints at most 40 characters of a text, so every text stays within that.
 * _DecodeResCode gives its buffer, filled and terminated within 256 bytes; with
 * no buffer it gives a constant text.
 */
#include <ares.h>

#include <cstdio>

#include "system/te_addr/te_addr_internal.h"

struct CodeText {
    int32_t code;
    const char *text;
};

static const CodeText g_code_texts[] = {
    {DNS_CODE_NONE, "no error"},
    {DNS_CODE_NXDOMAIN, "domain does not exist"},
    {DNS_CODE_NULL_MX, "domain accepts no mail (null MX)"},
    {DNS_CODE_NO_ADDRESS, "no mail server address found"},
    {DNS_CODE_SERVFAIL, "name server failure"},
    {DNS_CODE_REFUSED, "query refused"},
    {DNS_CODE_TIMEOUT, "no answer from name servers (time-out)"},
    {DNS_CODE_BAD_NAME, "not a valid domain name"},
    {DNS_CODE_BAD_REPLY, "unusable answer from name server"},
    {DNS_CODE_MALFORMED, "malformed answer from name server"},
    {DNS_CODE_INTERNAL, "resolver error"},
    {DNS_CODE_NOT_STORED, "host could not store the servers"},
};

/* ta_code_text - a constant text for code (never null). */
const char *ta_code_text(int32_t code)
{
    for (const CodeText &entry : g_code_texts)
        if (entry.code == code)
            return entry.text;
    return "DNS error";
}

/* ta_code_of_status - the DNS_CODE_* for a c-ares status that is not success. */
int32_t ta_code_of_status(int status)
{
    switch (status) {
    case ARES_ENOTFOUND:
        return DNS_CODE_NXDOMAIN;
    case ARES_ESERVFAIL:
        return DNS_CODE_SERVFAIL;
    case ARES_EREFUSED:
        return DNS_CODE_REFUSED;
    case ARES_ETIMEOUT:
    case ARES_ECONNREFUSED: /* nothing listens where the name server should be */
    case ARES_ECANCELLED:   /* the batch ran out of time */
    case ARES_EDESTRUCTION:
        return DNS_CODE_TIMEOUT;
    case ARES_EBADNAME:
        return DNS_CODE_BAD_NAME;
    case ARES_EFORMERR:
    case ARES_EBADRESP:
    case ARES_ENOTIMP:
        return DNS_CODE_BAD_REPLY;
    default:
        return DNS_CODE_INTERNAL;
    }
}

/* ta_code_is_permanent - 1 for the codes that fail a domain for good. */
int ta_code_is_permanent(int32_t code)
{
    return code == DNS_CODE_NXDOMAIN || code == DNS_CODE_NULL_MX || code == DNS_CODE_NO_ADDRESS ||
           code == DNS_CODE_BAD_NAME || code == DNS_CODE_MALFORMED;
}

/* _DecodeResCode - the text of a result code in the caller's 256-byte buffer. */
extern "C" TV_EXPORT const char *TV_CDECL _DecodeResCode(int32_t code, char *buffer256)
{
    int known = 0;
    for (const CodeText &entry : g_code_texts)
        known |= entry.code == code;
    if (buffer256 == nullptr)
        return ta_code_text(code);
    if (known)
        snprintf(buffer256, 256, "%s", ta_code_text(code));
    else
        snprintf(buffer256, 256, "DNS error %d", (int)code);
    return buffer256;
}
