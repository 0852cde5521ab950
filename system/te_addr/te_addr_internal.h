/*
 * te_addr_internal.h - what the files of the DNS services library share: the
 * settings snapshot, the query driver on c-ares, the reader of DNS replies, the
 * answer cache and the mapping of resolver outcomes to result codes.
 *
 * te_addr_config.cpp   settings, name servers, _init_dns_services, _set_nameservers, _resolv_info
 * te_addr_query.cpp    one c-ares channel per lookup batch, driven with poll()
 * te_addr_reply.cpp    bounded reading of MX, A, CNAME and SOA records from a reply
 * te_addr_cache.cpp    the small TTL-bounded answer cache
 * te_addr_codes.cpp    result codes and their texts (_DecodeResCode)
 * te_addr_resolve.cpp  _resolve_addresses: mail exchangers to up to four addresses
 * te_addr_host.cpp     _resolve_host: one host name (a relay's) to its addresses
 *
 * Return contract inside the library: 1 for success, 0 for failure, unless a
 * function says otherwise. Nothing throws out of an entry point.
 */
#ifndef TV_TE_ADDR_INTERNAL_H
#define TV_TE_ADDR_INTERNAL_H

#include <cstdint>
#include <string>
#include <vector>

#include "platform/te_addr.h"

/* Addresses handed to the host for one recipient. */
#define TA_MAX_ADDRESSES   4
/* Name servers kept from a NAMESERVERS list. */
#define TA_MAX_NAMESERVERS 8
/* Exchangers considered for one domain: a larger MX set keeps its best (lowest
 * preference; among equals at the cut, a random choice). */
#define TA_MAX_EXCHANGERS  16
/* Longest DNS message (the two-byte length of a reply over TCP). */
#define TA_REPLY_MAX       65535
/* Longest domain name in text form, without a trailing dot. */
#define TA_NAME_MAX        253
/* Longest text the library hands to one of the module's routines. */
#define TA_TEXT_MAX        256

/* DNS record types and class used here. */
enum { TA_TYPE_A = 1, TA_TYPE_CNAME = 5, TA_TYPE_SOA = 6, TA_TYPE_MX = 15, TA_CLASS_IN = 1 };

/* One name server: IPv4 or IPv6 address and port. */
struct TaNameServer {
    int family;                /* AF_INET or AF_INET6 */
    unsigned char address[16]; /* network order; IPv4 in the first four bytes */
    int port;
};

/* A consistent copy of the library's settings, taken at the start of a call. */
struct TaConfig {
    DnsConsoleRoutine console = nullptr;
    DnsProgressRoutine progress = nullptr;
    DnsHostLogRoutine host_log = nullptr;
    ResolverCallback store = nullptr;
    int timeout_ms = 20000;
    int tries = 4;
    std::vector<TaNameServer> servers; /* empty: the system's resolvers */
    uint64_t generation = 0;           /* raised whenever the server list changes */
};

/* ---- te_addr_config.cpp ---- */
/* ta_config_snapshot - copy the settings under the library's lock. */
void ta_config_snapshot(TaConfig *out);
/* ta_config_generation - the current server-list generation. */
uint64_t ta_config_generation();
/* ta_library_ready - initialise c-ares once per process; 1 when usable. */
int ta_library_ready();
/* ta_format_server - "addr:port" (IPv6 in brackets) into out of size bytes. */
void ta_format_server(const TaNameServer &server, char *out, int size);

/* ---- te_addr_query.cpp ---- */
struct TaQuery {
    std::string name;
    int type = TA_TYPE_A;
    int status = -1;                  /* c-ares status once answered, -1 before */
    std::vector<unsigned char> reply; /* the raw reply, when the server sent one */
};
/* How ta_run_queries reaches the name servers. */
enum class TaTransport {
    usual, /* UDP, and TCP when a reply comes truncated */
    tcp,   /* TCP only */
};
/* ta_run_queries - send every query on one channel and wait for all of them,
 * at most timeout x tries x servers; a query still open then is cancelled
 * (ARES_ECANCELLED). 1 when the channel was set up, 0 when it could not be (every
 * status then ARES_ENOMEM or the set-up error). */
int ta_run_queries(const TaConfig &config, std::vector<TaQuery> &queries,
                   TaTransport transport = TaTransport::usual);
/* ta_system_servers - the system's resolvers as c-ares reads them; 1 on success. */
int ta_system_servers(std::vector<TaNameServer> &out);

/* ---- te_addr_reply.cpp ---- */
struct TaMxRecord {
    uint16_t preference;
    std::string host; /* lower case, no trailing dot; "" is the root */
    uint32_t ttl;
};
struct TaAddressRecord {
    std::string owner; /* lower case, no trailing dot */
    uint32_t address;  /* network order */
    uint32_t ttl;
};
/* ta_read_mx_reply - the MX records of name (or of its aliases) from the answer
 * section, the A records of the additional section, and the smallest TTL of the
 * alias chain in *chain_ttl. 1 when the reply could be read, 0 when it is malformed. */
int ta_read_mx_reply(const unsigned char *reply, int length, const std::string &name,
                     std::vector<TaMxRecord> &mx, std::vector<TaAddressRecord> &additional,
                     uint32_t *chain_ttl);
/* ta_read_a_reply - the A records of name (or of its aliases) from the answer
 * section, the chain's smallest TTL folded into each. 1 read, 0 malformed. */
int ta_read_a_reply(const unsigned char *reply, int length, const std::string &name,
                    std::vector<TaAddressRecord> &out);
/* ta_negative_ttl - the negative-caching time of a reply (smaller of the SOA's TTL
 * and its minimum field), or fallback when the reply carries no SOA. */
uint32_t ta_negative_ttl(const unsigned char *reply, int length, uint32_t fallback);

/* ---- te_addr_cache.cpp ---- */
struct TaExchanger {
    uint16_t preference = 0;
    std::string host;
    std::vector<uint32_t> addresses; /* network order, in the server's order */
};
struct TaAnswer {
    int32_t code = DNS_CODE_NONE; /* DNS_CODE_NONE: exchangers hold the answer */
    bool implicit = false;        /* no MX records: the domain is its own exchanger */
    std::vector<TaExchanger> exchangers;
};
#define TA_CACHE_ENTRIES 256
#define TA_CACHE_MAX_TTL 3600 /* seconds; longer TTLs are shortened */
#define TA_NEGATIVE_TTL  60   /* seconds for NXDOMAIN and null MX at most */
/* ta_cache_find - the cached answer for key under this server generation; 1 hit. */
int ta_cache_find(const std::string &key, uint64_t generation, TaAnswer *out);
/* ta_cache_store - keep answer for ttl seconds (0: not kept). */
void ta_cache_store(const std::string &key, uint64_t generation, const TaAnswer &answer,
                    uint32_t ttl);
/* ta_cache_clear - forget every answer. */
void ta_cache_clear();

/* ---- te_addr_resolve.cpp ---- */
/* ta_normalise_name - a domain or host name in lower case without a trailing
 * dot, in the form of a host name; 1 when valid. */
int ta_normalise_name(const char *domain, std::string *out);

/* ---- te_addr_codes.cpp ---- */
/* ta_code_of_status - the DNS_CODE_* for a c-ares status that is not success. */
int32_t ta_code_of_status(int status);
/* ta_code_is_permanent - 1 for the codes that fail a domain for good. */
int ta_code_is_permanent(int32_t code);
/* ta_code_text - a constant text for code (never null). */
const char *ta_code_text(int32_t code);

#endif
