/*
 * te_addr_reply.cpp - reads the records this library needs (MX, A, CNAME, SOA)
 * out of a raw DNS reply, staying inside the reply's bounds whatever it holds.
 *
 * Serves te_addr_resolve.cpp. Names are expanded by c-ares (which follows
 * compression pointers and refuses loops) and compared in lower case without a
 * trailing dot. A reply is read whole, whatever its number of records: a DNS
 * message holds at most TA_REPLY_MAX bytes, so at most (TA_REPLY_MAX - 12) / 11
 * records (5956), and a count the bytes cannot hold makes the reply malformed.
 * Records of an alias are accepted when the answer section leads to
 * them through CNAME records from the name that was asked for (at most
 * TA_ALIAS_DEPTH steps). TTLs with the top bit set count as 0 (RFC 2181 8).
 *
 * Readers give 1 when the reply could be read and 0 when it is malformed; a
 * reply without the wanted records is not malformed.
 */
#include <ares.h>

#include <cctype>
#include <cstring>

#include "system/te_addr/te_addr_internal.h"

#define TA_ALIAS_DEPTH 8

enum { SECTION_ANSWER = 1, SECTION_AUTHORITY = 2, SECTION_ADDITIONAL = 3 };

struct Record {
    int section;
    std::string owner;
    int type;
    int rclass;
    uint32_t ttl;
    int rdata; /* offset of the data in the reply */
    int rdlength;
};

/* get16 / get32 - big-endian fields. */
static unsigned get16(const unsigned char *p)
{
    return (unsigned)p[0] << 8 | p[1];
}
static uint32_t get32(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

/* lower_name - lower case, without a trailing dot. */
static std::string lower_name(const char *name)
{
    std::string out(name);
    for (char &c : out)
        c = (char)tolower((unsigned char)c);
    if (!out.empty() && out.back() == '.')
        out.pop_back();
    return out;
}

/* expand - the name at offset into *out and its encoded length; 1 on success. */
static int expand(const unsigned char *reply, int length, int offset, std::string *out,
                  long *encoded)
{
    if (offset < 0 || offset >= length)
        return 0;
    char *name = nullptr;
    if (ares_expand_name(reply + offset, reply, length, &name, encoded) != ARES_SUCCESS)
        return 0;
    *out = lower_name(name);
    ares_free_string(name);
    return *encoded > 0 && offset + *encoded <= length;
}

/* read_records - every resource record of the reply; 1 read, 0 malformed. */
static int read_records(const unsigned char *reply, int length, std::vector<Record> &records)
{
    if (reply == nullptr || length < 12 || length > TA_REPLY_MAX)
        return 0;
    unsigned qdcount = get16(reply + 4);
    unsigned counts[3] = {get16(reply + 6), get16(reply + 8), get16(reply + 10)};
    int at = 12;
    for (unsigned i = 0; i < qdcount; i++) {
        std::string name;
        long encoded = 0;
        if (!expand(reply, length, at, &name, &encoded))
            return 0;
        at += (int)encoded;
        if (at + 4 > length)
            return 0;
        at += 4;
    }
    for (int section = 0; section < 3; section++) {
        for (unsigned i = 0; i < counts[section]; i++) {
            Record record;
            long encoded = 0;
            if (!expand(reply, length, at, &record.owner, &encoded))
                return 0;
            at += (int)encoded;
            if (at + 10 > length)
                return 0;
            record.section = section + 1;
            record.type = (int)get16(reply + at);
            record.rclass = (int)get16(reply + at + 2);
            record.ttl = get32(reply + at + 4);
            if (record.ttl > 0x7fffffffu)
                record.ttl = 0;
            record.rdlength = (int)get16(reply + at + 8);
            record.rdata = at + 10;
            if (record.rdata + record.rdlength > length)
                return 0;
            at = record.rdata + record.rdlength;
            records.push_back(record);
        }
    }
    return 1;
}

/* alias_chain - the names that lead from name through CNAME records of the answer
 * section, and the smallest TTL of the CNAMEs followed. */
static std::vector<std::string> alias_chain(const unsigned char *reply, int length,
                                            const std::vector<Record> &records,
                                            const std::string &name, uint32_t *ttl)
{
    std::vector<std::string> chain{name};
    *ttl = UINT32_MAX;
    for (int step = 0; step < TA_ALIAS_DEPTH; step++) {
        const std::string &current = chain.back();
        int advanced = 0;
        for (const Record &record : records) {
            if (record.section != SECTION_ANSWER || record.type != TA_TYPE_CNAME ||
                record.owner != current)
                continue;
            std::string target;
            long encoded = 0;
            if (!expand(reply, length, record.rdata, &target, &encoded) ||
                encoded > record.rdlength)
                continue;
            int seen = 0;
            for (const std::string &known : chain)
                seen |= known == target;
            if (seen)
                break;
            chain.push_back(target);
            if (record.ttl < *ttl)
                *ttl = record.ttl;
            advanced = 1;
            break;
        }
        if (!advanced)
            break;
    }
    return chain;
}

/* in_chain - 1 when owner is one of the chain's names. */
static int in_chain(const std::vector<std::string> &chain, const std::string &owner)
{
    for (const std::string &name : chain)
        if (name == owner)
            return 1;
    return 0;
}

/* ta_read_mx_reply - MX records of name, additional A records, the chain's TTL. */
int ta_read_mx_reply(const unsigned char *reply, int length, const std::string &name,
                     std::vector<TaMxRecord> &mx, std::vector<TaAddressRecord> &additional,
                     uint32_t *chain_ttl)
{
    std::vector<Record> records;
    mx.clear();
    additional.clear();
    if (!read_records(reply, length, records))
        return 0;
    std::vector<std::string> chain = alias_chain(reply, length, records, name, chain_ttl);
    for (const Record &record : records) {
        if (record.rclass != TA_CLASS_IN)
            continue;
        if (record.section == SECTION_ANSWER && record.type == TA_TYPE_MX &&
            in_chain(chain, record.owner)) {
            if (record.rdlength < 3)
                return 0;
            TaMxRecord entry;
            long encoded = 0;
            entry.preference = (uint16_t)get16(reply + record.rdata);
            if (!expand(reply, length, record.rdata + 2, &entry.host, &encoded) ||
                encoded > record.rdlength - 2)
                return 0;
            entry.ttl = record.ttl;
            mx.push_back(entry);
        } else if (record.section == SECTION_ADDITIONAL && record.type == TA_TYPE_A &&
                   record.rdlength == 4) {
            TaAddressRecord entry;
            entry.owner = record.owner;
            memcpy(&entry.address, reply + record.rdata, 4);
            entry.ttl = record.ttl;
            additional.push_back(entry);
        }
    }
    return 1;
}

/* ta_read_a_reply - the A records of name (or of its aliases). */
int ta_read_a_reply(const unsigned char *reply, int length, const std::string &name,
                    std::vector<TaAddressRecord> &out)
{
    std::vector<Record> records;
    out.clear();
    if (!read_records(reply, length, records))
        return 0;
    uint32_t chain_ttl = UINT32_MAX;
    std::vector<std::string> chain = alias_chain(reply, length, records, name, &chain_ttl);
    for (const Record &record : records) {
        if (record.section != SECTION_ANSWER || record.type != TA_TYPE_A ||
            record.rclass != TA_CLASS_IN || record.rdlength != 4 || !in_chain(chain, record.owner))
            continue;
        TaAddressRecord entry;
        entry.owner = record.owner;
        memcpy(&entry.address, reply + record.rdata, 4);
        entry.ttl = record.ttl < chain_ttl ? record.ttl : chain_ttl;
        out.push_back(entry);
    }
    return 1;
}

/* ta_negative_ttl - the SOA's negative-caching time, or fallback without one. */
uint32_t ta_negative_ttl(const unsigned char *reply, int length, uint32_t fallback)
{
    std::vector<Record> records;
    if (!read_records(reply, length, records))
        return fallback;
    for (const Record &record : records) {
        if (record.section != SECTION_AUTHORITY || record.type != TA_TYPE_SOA)
            continue;
        std::string mname, rname;
        long encoded = 0;
        int at = record.rdata;
        int end = record.rdata + record.rdlength;
        if (!expand(reply, length, at, &mname, &encoded))
            return fallback;
        at += (int)encoded;
        if (!expand(reply, length, at, &rname, &encoded))
            return fallback;
        at += (int)encoded;
        if (at + 20 > end)
            return fallback;
        uint32_t minimum = get32(reply + at + 16);
        if (minimum > 0x7fffffffu)
            minimum = 0;
        return record.ttl < minimum ? record.ttl : minimum;
    }
    return fallback;
}
