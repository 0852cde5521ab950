/*
 * dns_adapter.h - the module's side of the DNS services library: loading it,
 * handing it the module's routines and settings, and one thin wrapper per entry
 * point. Owned by delivery/dns_adapter.cpp.
 */
#ifndef TV_DELIVERY_DNS_ADAPTER_H
#define TV_DELIVERY_DNS_ADAPTER_H

#include <cstdint>

#include "platform/baselib.h"
#include "platform/host_interface.h"
#include "platform/te_addr.h"

#define DNS_DESCRIPTION_SIZE 256

int dns_load();
int dns_resolve(ListNode *node, JobHandle job, const char *domain, int32_t *code);
/* dns_resolve_host - the addresses of one host (a relay), as _resolve_host;
 * 0 with the code 0 without the entry point. */
int dns_resolve_host(ListNode *node, const char *name, uint32_t *addresses, int32_t max,
                     int32_t *code);
const char *dns_describe(int32_t code, char *buffer256);
void dns_set_nameservers(const char *list);
void dns_resolver_info();

#endif
