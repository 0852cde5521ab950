/*
 * registry.cpp - the management registry (ManagementInterface): modules
 * register their variables with mgmt_register; clients connect by module name
 * with mgmt_connect and every client call is routed to the registered
 * module's callbacks with the registration handle as the leading context and
 * the client's connection words after it. Forms 0 (native), 1 (text) and 13
 * (file) pass through unchanged in the size's high word.
 *
 * Serves the module (its own property sheet is a client too) and the control
 * commands `tolvane config`. A call on a connection the registry does not know
 * gives 0, which is none of the handlers' codes. Callbacks are called without
 * the registry's lock held, so they may call the registry again. The
 * configuration sheet's connection passes on only the writes that change what
 * it read (sheet_writes.cpp).
 */
#include "system/host/services/registry.h"

#include "system/host/services/sheet_writes.h"

#include <cstring>
#include <map>
#include <mutex>
#include <strings.h>
#include <vector>

namespace tolvane::host {

struct Registration {
    intptr_t handle = 0;
    ManagementRegistration record{};
};

static std::mutex g_registry_mutex;
static std::vector<Registration> g_registrations;
static std::map<uint32_t, intptr_t> g_connections; /* connection low word -> handle */
static intptr_t g_handle_serial = 0;
static uint32_t g_connection_serial = 0;

/* registry_reset - forget everything (tests). */
void registry_reset()
{
    std::lock_guard<std::mutex> guard(g_registry_mutex);
    g_registrations.clear();
    g_connections.clear();
}

/* lookup - the registration behind a connection. */
static bool lookup(ManagementConnection c, Registration *out)
{
    std::lock_guard<std::mutex> guard(g_registry_mutex);
    auto it = g_connections.find(c.low);
    if (it == g_connections.end() || (intptr_t)c.high != it->second)
        return false;
    for (const Registration &r : g_registrations)
        if (r.handle == it->second) {
            *out = r;
            return true;
        }
    return false;
}

/* name_matches - a client's module name against a fixed-size name field. */
static bool name_matches(const char *field, size_t size, const char *name)
{
    size_t n = strnlen(field, size);
    return n > 0 && strlen(name) == n && strncasecmp(field, name, n) == 0;
}

/* mgmt_register - keep a copy of the record; the handle (1 or more), 0 for a
 * record that is missing or too small. */
static intptr_t TV_STDCALL mgmt_register(const ManagementRegistration *record)
{
    if (!record || record->record_size < sizeof(ManagementRegistration))
        return 0;
    std::lock_guard<std::mutex> guard(g_registry_mutex);
    Registration r;
    r.handle = ++g_handle_serial;
    memcpy(&r.record, record, sizeof r.record);
    g_registrations.push_back(r);
    return r.handle;
}

/* mgmt_relay - a value handed back to the registered module that relays it. */
static intptr_t TV_STDCALL mgmt_relay(intptr_t handle, int32_t one, intptr_t value)
{
    std::lock_guard<std::mutex> guard(g_registry_mutex);
    for (const Registration &r : g_registrations)
        if (r.handle == handle)
            return value;
    return 0;
}

/* mgmt_connect - a connection to the module registered under that name; 1. */
static int32_t TV_STDCALL mgmt_connect(const char *module, const char *module2,
                                       ManagementConnection *connection, int32_t zero,
                                       intptr_t context)
{
    if (!module || !connection)
        return 0;
    std::lock_guard<std::mutex> guard(g_registry_mutex);
    for (const Registration &r : g_registrations) {
        if (!name_matches(r.record.short_name, sizeof r.record.short_name, module) &&
            !name_matches(r.record.long_name, sizeof r.record.long_name, module))
            continue;
        if (++g_connection_serial == 0)
            g_connection_serial = 1;
        connection->low = g_connection_serial;
        connection->high = (uint32_t)r.handle;
        g_connections[connection->low] = r.handle;
        sheet_connected(connection->low);
        return 1;
    }
    return 0;
}

/* mgmt_disconnect - the connection ends. */
static int32_t TV_STDCALL mgmt_disconnect(ManagementConnection connection)
{
    std::lock_guard<std::mutex> guard(g_registry_mutex);
    return g_connections.erase(connection.low) ? 1 : 0;
}

/* mgmt_get_text - the module's get callback. */
static int32_t TV_STDCALL mgmt_get_text(ManagementConnection c, const char *name, int32_t zero,
                                        void *buffer, uint32_t size_low, uint32_t size_high)
{
    Registration r;
    if (!lookup(c, &r))
        return 0;
    if (!r.record.get || !name)
        return MV_NO_SUCH_VARIABLE;
    int32_t rc = r.record.get(r.handle, c.low, c.high, name, 0, buffer, size_low, size_high);
    sheet_read(c.low, name, buffer, size_low, size_high, rc);
    return rc;
}

/* mgmt_get_int - an integer in native form; 0 when the module refuses. */
static int32_t TV_STDCALL mgmt_get_int(ManagementConnection c, const char *name, int32_t zero)
{
    int32_t value = 0;
    int32_t rc = mgmt_get_text(c, name, 0, &value, sizeof value, MGMT_FORM_NATIVE);
    return rc >= 1 ? value : 0;
}

/* mgmt_set_text - the module's set callback. */
static int32_t TV_STDCALL mgmt_set_text(ManagementConnection c, const char *name, int32_t zero,
                                        const void *data, uint32_t size_low, uint32_t size_high)
{
    Registration r;
    if (!lookup(c, &r))
        return 0;
    if (!r.record.set || !name)
        return MV_NO_SUCH_VARIABLE;
    if (!sheet_write_passes(c.low, name, data, size_low, size_high))
        return MV_DONE;
    return r.record.set(r.handle, c.low, c.high, name, 0, data, size_low, size_high);
}

/* mgmt_set_int - an integer in native form. */
static int32_t TV_STDCALL mgmt_set_int(ManagementConnection c, const char *name, int32_t zero,
                                       int32_t value)
{
    return mgmt_set_text(c, name, 0, &value, sizeof value, MGMT_FORM_NATIVE);
}

/* mgmt_command - the module's command callback. */
static int32_t TV_STDCALL mgmt_command(ManagementConnection c, const char *name, int32_t a1,
                                       int32_t a2, int32_t a3, int32_t a4, int32_t a5, int32_t a6)
{
    Registration r;
    if (!lookup(c, &r))
        return 0;
    if (!r.record.command || !name)
        return MV_NO_SUCH_COMMAND;
    return r.record.command(r.handle, c.low, c.high, name, a1, a2, a3, a4, a5, a6);
}

/* make_registry - the table with the entries this registry provides. */
static ManagementInterface make_registry()
{
    ManagementInterface m;
    memset(&m, 0, sizeof m);
    m.mgmt_disconnect = mgmt_disconnect;
    m.mgmt_get_text = mgmt_get_text;
    m.mgmt_get_int = mgmt_get_int;
    m.mgmt_set_text = mgmt_set_text;
    m.mgmt_set_int = mgmt_set_int;
    m.mgmt_command = mgmt_command;
    m.mgmt_register = mgmt_register;
    m.mgmt_relay = mgmt_relay;
    m.mgmt_connect = mgmt_connect;
    return m;
}

ManagementInterface g_management = make_registry();

} // namespace tolvane::host
