/*
 * te_addr.h - the DNS services library (te_addr.so, system/te_addr), loaded by
 * the module at initialisation from the executable's directory ("exe:") and bound
 * entry point by entry point (delivery/dns_adapter).
 *
 * _resolve_addresses: above 0 the domain is resolved and the recipient's server
 * fields are stored through the host's resolver callback; 0 a temporary failure;
 * below 0 a permanent failure. *code is set on failure (DNS_CODE_*).
 */
#ifndef TV_PLATFORM_TE_ADDR_H
#define TV_PLATFORM_TE_ADDR_H

#include <stdarg.h>

#include "platform/abi.h"
#include "platform/host_interface.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Routines the module hands to the library. */
typedef int(TV_CDECL *DnsConsoleRoutine)(const char *format, ...);
typedef int(TV_CDECL *DnsProgressRoutine)(void *job_node, const char *format, ...);
typedef int(TV_CDECL *DnsHostLogRoutine)(const char *format, ...);

/* Result codes set by _resolve_addresses. */
enum {
    DNS_CODE_NONE = 0,
    DNS_CODE_NXDOMAIN = 3,    /* permanent */
    DNS_CODE_NULL_MX = 7505,  /* permanent */
    DNS_CODE_NO_ADDRESS = 10, /* permanent: no exchanger has an IPv4 address */
    DNS_CODE_SERVFAIL = 2,    /* temporary */
    DNS_CODE_REFUSED = 5,     /* temporary */
    DNS_CODE_TIMEOUT = 110,   /* temporary */
    DNS_CODE_BAD_NAME = 20,   /* permanent: not a valid domain name */
    DNS_CODE_BAD_REPLY = 1,   /* temporary: the name server's answer could not be used */
    DNS_CODE_MALFORMED = 12,  /* permanent: the answer could not be read, over UDP and TCP */
    DNS_CODE_INTERNAL = 99,   /* temporary */
    DNS_CODE_NOT_STORED = 98  /* temporary: the host had no recipient in hand */
};

typedef int(TV_CDECL *DnsInitServices)(DnsConsoleRoutine console, DnsProgressRoutine progress,
                                       DnsHostLogRoutine host_log, ResolverCallback store,
                                       int32_t timeout_seconds, int32_t retries);
typedef int(TV_CDECL *DnsResolveAddresses)(void *job_node, JobHandle job, const char *domain,
                                           int32_t *code);
typedef const char *(TV_CDECL *DnsDecodeResCode)(int32_t code, char *buffer256);
typedef void(TV_CDECL *DnsResolvInfo)();
typedef void(TV_CDECL *DnsSetNameservers)(const char *list);
typedef int(TV_CDECL *DnsResolveHost)(void *job_node, const char *name, uint32_t *addresses,
                                      int32_t max, int32_t *code);

/* The library's exports (names as the module binds them). */
TV_EXPORT int TV_CDECL _init_dns_services(DnsConsoleRoutine console, DnsProgressRoutine progress,
                                          DnsHostLogRoutine host_log, ResolverCallback store,
                                          int32_t timeout_seconds, int32_t retries);
TV_EXPORT int TV_CDECL _resolve_addresses(void *job_node, JobHandle job, const char *domain,
                                          int32_t *code);
TV_EXPORT const char *TV_CDECL _DecodeResCode(int32_t code, char *buffer256);
TV_EXPORT void TV_CDECL _resolv_info(void);
TV_EXPORT void TV_CDECL _set_nameservers(const char *list);
/* _resolve_host - the IPv4 addresses of one host (a relay: its A records, no
 * MX lookup; a dotted address or "[a.b.c.d]" as it is), up to max of them in
 * network order into addresses: the count, 0 a temporary failure, below 0 a
 * permanent one (*code set as for _resolve_addresses). */
TV_EXPORT int TV_CDECL _resolve_host(void *job_node, const char *name, uint32_t *addresses,
                                     int32_t max, int32_t *code);

#ifdef __cplusplus
}
#endif

#endif
