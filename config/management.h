/*
 * management.h - the module's management variables ("Config.*") and the command
 * "Config.Save", registered with the host's registry. Owned by
 * config/management.cpp.
 */
#ifndef TV_CONFIG_MANAGEMENT_H
#define TV_CONFIG_MANAGEMENT_H

#include <cstdint>

#include "platform/host_interface.h"

/* Declares the registration call, a name lookup and the TV_STDCALL functions for reading, setting,
   describing and running items by name, which share the same leading context, connection and name
   parameters. */
int register_management();
/* No row count is passed, so a caller can't limit the search to part of a table. */
int find_name(const char *const *table, const char *name);

/* The size comes by value in two 32-bit halves, so it can't carry a length back to the caller. */
int32_t TV_STDCALL mv_get(intptr_t context, uint32_t conn_low, uint32_t conn_high, const char *name,
                          int32_t reserved, void *data, uint32_t size_low, uint32_t size_high);
int32_t TV_STDCALL mv_set(intptr_t context, uint32_t conn_low, uint32_t conn_high, const char *name,
                          int32_t reserved, const void *data, uint32_t size_low,
                          uint32_t size_high);
int32_t TV_STDCALL mv_command(intptr_t context, uint32_t conn_low, uint32_t conn_high,
                              const char *name, int32_t a1, int32_t a2, int32_t a3, int32_t a4,
                              int32_t a5, int32_t a6);
/* The record is untyped and comes without a size, so both sides must already agree on its layout. */
int32_t TV_STDCALL mv_describe(intptr_t context, uint32_t conn_low, uint32_t conn_high,
                               const char *name, int32_t reserved, void *record);
intptr_t TV_STDCALL mv_relay(intptr_t a, intptr_t b, intptr_t value, intptr_t d);
int32_t TV_STDCALL mv_accept(intptr_t a, intptr_t b, intptr_t c);

extern intptr_t g_registration_handle;

#endif
