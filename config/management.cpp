/*
 * management.cpp - the module's management variables: nineteen variables named
 * "Config." and a settings keyword, and the command "Config.Save", served to
 * the host's registry through the callbacks of a ManagementRegistration.
 *
 * Variables are integers (type 4, read and written as 32-bit values, or written
 * as decimal text in form 1), texts (type 1) or files (type 13: FAILFILE and
 * LOGFILE name a file whose content can be read or written through a copy;
 * "Config.acl" stands for TOLVANEE.ACL, read into a new temporary file and
 * written from a file, after which the live access list is loaded again).
 * Names are compared without regard to case, both the prefix and the rest.
 * The variables, their types and their writing rules are the variable columns
 * of the settings rows (platform/settings_table.h), in the order of the
 * keywords, with "Config.acl" last.
 *
 * The handlers take no lock: integer settings are single atomic stores, and a
 * replaced text is retired rather than freed (replace_text_setting), so a
 * poller or delivery thread that still reads the old text never reads freed
 * memory.
 *
 * Every temporary file name the host hands out is taken into a buffer of this
 * file first and given to the client only when it fits the client's buffer in
 * full; a name that does not fit, or a copy that failed, is answered with its
 * result code and the temporary file is removed again.
 *
 * Serves the host's registry (callbacks) and _tpmi_startup (register_management).
 * Return contract, the handlers: 1 done, 2 done with a file copied, -3 bad size
 * or form, -9 no such variable, -12 no such command, -13 file not found, -20
 * buffer too small, -38 copy failed. Talks to the settings store, the settings
 * writer, the network library (session-log settings, time-out), the access
 * list (live_acl_load), the host (host_service 7, the registry) and the base
 * and runtime libraries (paths, check_existence, file copy and delete).
 */
#include "config/management.h"

#include <strings.h>

#include <array>
#include <cstring>

#include "config/settings.h"
#include "config/settings_writer.h"
#include "core/host_interface.h"
#include "core/network_library.h"
#include "delivery/access_list.h"
#include "platform/baselib.h"
#include "platform/winrt.h"

intptr_t g_registration_handle = 0;

namespace {

#define CONFIG_PREFIX       "Config."
#define CONFIG_PREFIX_CHARS 7
#define FILE_NAME_MAX_CHARS 258 /* longest temporary name handed to a client */

/* One variable: the [TolvaneE] keyword it stands for (-1: the access list),
 * the text after "Config." and its type. */
struct VariableRow {
    int keyword;
    const char *name;
    VariableType type;
};

// variable_count - the settings rows that have a variable, and the access list.
constexpr int variable_count()
{
    int n = 1;
    for (const SettingRow &row : kModuleSettingRows)
        n += row.variable != VariableType::None ? 1 : 0;
    return n;
}
constexpr int VAR_END = variable_count(); /* the end marker: no variable */
constexpr int VAR_ACL = VAR_END - 1;
static_assert(VAR_END == 19, "the module serves nineteen variables");

// variables - the variables in the order of the keywords, the access list
// last, then the end marker.
constexpr std::array<VariableRow, VAR_END + 1> variables()
{
    std::array<VariableRow, VAR_END + 1> rows{};
    std::size_t n = 0;
    for (const SettingRow &row : kModuleSettingRows)
        if (row.variable != VariableType::None)
            rows[n++] = {row.index, row.keyword, row.variable};
    rows[n++] = {-1, "ACL", VariableType::File};
    rows[n] = {-1, nullptr, VariableType::None};
    return rows;
}
constexpr std::array<VariableRow, VAR_END + 1> kVariables = variables();
static_assert(kVariables[13].keyword == KW_DNS_TIMEOUT && kVariables[18].name[0] == 'A',
              "the variables stand at the interface's indexes");

// variable_names - the names of kVariables as find_name's table, ending in 0.
constexpr std::array<const char *, VAR_END + 1> variable_names()
{
    std::array<const char *, VAR_END + 1> names{};
    for (std::size_t i = 0; i < kVariables.size(); i++)
        names[i] = kVariables[i].name;
    return names;
}
constexpr std::array<const char *, VAR_END + 1> kVariableNames = variable_names();

const char *const kCommandNames[] = {"Config.Save", nullptr};

// clamp_size - a byte count as the bounded helpers take it.
int32_t clamp_size(uint32_t size)
{
    return size > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(size);
}

// variable_index - the table index of a "Config." name; -1 without the prefix.
int variable_index(const char *name)
{
    if (!name || strncasecmp(name, CONFIG_PREFIX, CONFIG_PREFIX_CHARS) != 0)
        return -1;
    return find_name(kVariableNames.data(), name + CONFIG_PREFIX_CHARS);
}

// put_int - a 32-bit integer into the client's buffer.
int32_t put_int(void *data, int32_t value)
{
    std::memcpy(data, &value, sizeof value);
    return MV_DONE;
}

// put_text - a text into the client's buffer, at most size-1 characters and a
// terminating zero; an unset text leaves the buffer as it was.
int32_t put_text(void *data, uint32_t size, const char *text)
{
    if (text && size > 0)
        bounded_copy(static_cast<char *>(data), clamp_size(size), text, -1);
    return MV_DONE;
}

// acl_path - the path of TOLVANEE.ACL in the base directory.
bool acl_path(char *out)
{
    return pth_make_path(out, "base:", "TOLVANEE.ACL") != 0;
}

// copy_to_temporary - copy from into a new temporary file of the host and
// hand its name to the client (at most max_chars characters and no more than
// size leaves room for): 1, -38 when the copy failed, -20 when the name does
// not fit. The temporary file is removed again unless the client got its name.
int32_t copy_to_temporary(const char *from, void *data, uint32_t size, int32_t max_chars)
{
    char temp[TV_PATH_MAX];
    temp[0] = '\0';
    if (!g_host || !g_host->host_service)
        return MV_COPY_FAILED;
    g_host->host_service(HOST_SERVICE_TEMP_NAME, reinterpret_cast<intptr_t>(temp), 0);
    temp[sizeof temp - 1] = '\0';
    if (temp[0] == '\0')
        return MV_COPY_FAILED;
    if (!wr_copy_file(from, temp, 0)) {
        wr_delete_file(temp);
        return MV_COPY_FAILED;
    }
    size_t n = std::strlen(temp);
    if (n > static_cast<size_t>(max_chars) || n + 1 > size) {
        wr_delete_file(temp);
        return MV_BUFFER_TOO_SMALL;
    }
    std::memcpy(data, temp, n + 1);
    return MV_DONE;
}

// set_text_variable - the writing rules of a text variable.
int32_t set_text_variable(const SettingRow &row, const char *text)
{
    if (row.network == NetworkHandOff::LogDirectory) {
        g_net.tcp_set_global_logging(g_tcp_instance, text, "TE", -1);
        return MV_DONE;
    }
    bool unset = row.empty == EmptyValue::Unsets && text[0] == '\0';
    replace_text_setting(text_setting(kModuleSettingPlaces[row.index]), unset ? nullptr : text,
                         row.upper, row.max_chars);
    return MV_DONE;
}

// set_int_variable - the writing rules of an integer variable.
int32_t set_int_variable(const SettingRow &row, int32_t value)
{
    if (row.network == NetworkHandOff::LogMode) {
        g_net.tcp_set_global_logging(g_tcp_instance, nullptr, "TE", value);
        return MV_DONE;
    }
    if (static_cast<uint32_t>(value) < row.variable_floor)
        value = static_cast<int32_t>(row.variable_floor);
    store_setting_number(row, kModuleSettingPlaces[row.index], value);
    if (row.network == NetworkHandOff::Timeout)
        g_net.tcp_set_global(g_tcp_instance, TCP_OPT_TIMEOUT, value);
    return MV_DONE;
}

// get_setting_variable - the reading rules of a text or integer variable.
int32_t get_setting_variable(const SettingRow &row, void *data, uint32_t size)
{
    char dir[TV_PATH_MAX];
    dir[0] = '\0';
    switch (row.network) {
    case NetworkHandOff::LogDirectory:
        g_net.tcp_get_global_logging(g_tcp_instance, dir);
        dir[sizeof dir - 1] = '\0';
        return put_text(data, size, dir);
    case NetworkHandOff::LogMode:
        return put_int(data, g_net.tcp_get_global_logging(g_tcp_instance, dir));
    default:
        break;
    }
    const SettingPlace &place = kModuleSettingPlaces[row.index];
    if (row.variable == VariableType::Text)
        return put_text(data, size, setting_text(text_setting(place)));
    return put_int(data, setting_number(place));
}

// get_file_variable - read FAILFILE or LOGFILE: the named file's content
// through a temporary copy (form 13), or the path itself.
int32_t get_file_variable(const char *path, void *data, uint32_t size_low, uint32_t size_high)
{
    if (size_high == MGMT_FORM_FILE) {
        if (!path || check_existence(path) != 1)
            return MV_FILE_NOT_FOUND;
        return copy_to_temporary(path, data, size_low, FILE_NAME_MAX_CHARS);
    }
    if (size_low == 0)
        return MV_BAD_SIZE;
    if (path) {
        int32_t max_chars = clamp_size(size_low) - 2;
        bounded_copy(static_cast<char *>(data), clamp_size(size_low), path,
                     max_chars < 0 ? 0 : max_chars);
    }
    return MV_DONE;
}

// set_file_variable - write FAILFILE or LOGFILE: the named file's content from
// the client's file (form 13), or the path itself.
int32_t set_file_variable(TextSetting &setting, const void *data, uint32_t size_low,
                          uint32_t size_high)
{
    const char *text = static_cast<const char *>(data);
    if (size_high == MGMT_FORM_FILE) {
        const char *path = setting_text(setting);
        if (!path || !wr_copy_file(text, path, 0))
            return MV_COPY_FAILED;
        return MV_DONE_FILE_COPIED;
    }
    if (size_low == 0 && size_high != MGMT_FORM_TEXT)
        return MV_BAD_SIZE;
    replace_text_setting(setting, text);
    return MV_DONE;
}

// get_acl - a copy of TOLVANEE.ACL in a new temporary file, its name in data.
int32_t get_acl(void *data, uint32_t size)
{
    char path[TV_PATH_MAX];
    if (!acl_path(path) || check_existence(path) != 1)
        return MV_FILE_NOT_FOUND;
    return copy_to_temporary(path, data, size, TV_PATH_MAX - 1);
}

// set_acl - copy the client's file over TOLVANEE.ACL and load it again.
int32_t set_acl(const char *from)
{
    if (check_existence(from) != 1)
        return MV_FILE_NOT_FOUND;
    char path[TV_PATH_MAX];
    if (!acl_path(path))
        return MV_COPY_FAILED;
    int copied = wr_copy_file(from, path, 0);
    live_acl_load(path);
    return copied ? MV_DONE : MV_COPY_FAILED;
}

} // namespace

// find_name - index of the first table entry equal to name (case ignored), or
// the index of the end marker.
int find_name(const char *const *table, const char *name)
{
    int i = 0;
    for (; table[i]; i++)
        if (name && strcasecmp(table[i], name) == 0)
            return i;
    return i;
}

// register_management - hand the registry the module's record of callbacks.
int register_management()
{
    ManagementRegistration record;
    std::memset(&record, 0, sizeof record);
    record.version = 0x00080005;
    record.record_size = sizeof record;
    record.flags = 128;
    std::strncpy(record.short_name, "TOLVANEE", sizeof record.short_name);
    std::strncpy(record.long_name, "TOLVANEE", sizeof record.long_name);
    record.relay = mv_relay;
    record.accept = mv_accept;
    record.get = mv_get;
    record.describe = mv_describe;
    record.set = mv_set;
    record.command = mv_command;
    if (!g_host || !g_host->management_registry || !g_host->management_registry->mgmt_register)
        return 0;
    g_registration_handle = g_host->management_registry->mgmt_register(&record);
    return g_registration_handle >= 1 ? 1 : 0;
}

// mv_get - read a variable into the client's buffer.
int32_t TV_STDCALL mv_get(intptr_t context, uint32_t conn_low, uint32_t conn_high, const char *name,
                          int32_t reserved, void *data, uint32_t size_low, uint32_t size_high)
{
    int index = variable_index(name);
    if (index < 0)
        return MV_NO_SUCH_VARIABLE;
    VariableType type = kVariables[index].type;
    if (static_cast<int32_t>(size_low) < 0 && type != VariableType::File)
        return MV_BAD_SIZE;
    if (type == VariableType::Int && size_low < 4)
        return MV_BUFFER_TOO_SMALL;
    if (type == VariableType::None)
        return MV_NO_SUCH_VARIABLE;
    if (!data)
        return MV_BAD_SIZE;

    if (index == VAR_ACL)
        return get_acl(data, size_low);
    const SettingRow &row = kModuleSettingRows[kVariables[index].keyword];
    if (type == VariableType::File)
        return get_file_variable(setting_text(text_setting(kModuleSettingPlaces[row.index])), data,
                                 size_low, size_high);
    return get_setting_variable(row, data, size_low);
}

// mv_set - change a variable from the client's data.
int32_t TV_STDCALL mv_set(intptr_t context, uint32_t conn_low, uint32_t conn_high, const char *name,
                          int32_t reserved, const void *data, uint32_t size_low, uint32_t size_high)
{
    int index = variable_index(name);
    if (index < 0 || kVariables[index].type == VariableType::None)
        return MV_NO_SUCH_VARIABLE;
    if (!data)
        return MV_BAD_SIZE;
    const char *text = static_cast<const char *>(data);
    if (index == VAR_ACL)
        return set_acl(text);
    const SettingRow &row = kModuleSettingRows[kVariables[index].keyword];

    switch (kVariables[index].type) {
    case VariableType::Int: {
        int32_t value;
        if (size_high == MGMT_FORM_TEXT) {
            value = leading_number(text);
        } else {
            if (size_low != 4)
                return MV_BAD_SIZE;
            std::memcpy(&value, data, sizeof value);
        }
        return set_int_variable(row, value);
    }
    case VariableType::Text:
        return set_text_variable(row, text);
    default:
        return set_file_variable(text_setting(kModuleSettingPlaces[row.index]), data, size_low,
                                 size_high);
    }
}

// mv_command - run a command: "Config.Save" writes the settings back.
int32_t TV_STDCALL mv_command(intptr_t context, uint32_t conn_low, uint32_t conn_high,
                              const char *name, int32_t a1, int32_t a2, int32_t a3, int32_t a4,
                              int32_t a5, int32_t a6)
{
    if (find_name(kCommandNames, name) != 0)
        return MV_NO_SUCH_COMMAND;
    write_settings();
    return MV_DONE;
}

// mv_describe - the module describes none of its variables.
int32_t TV_STDCALL mv_describe(intptr_t context, uint32_t conn_low, uint32_t conn_high,
                               const char *name, int32_t reserved, void *record)
{
    if (record)
        std::memset(record, 0, MV_DESCRIPTION_SIZE);
    return MV_NO_SUCH_VARIABLE;
}

// mv_relay - hand a value back through the registry.
intptr_t TV_STDCALL mv_relay(intptr_t a, intptr_t b, intptr_t value, intptr_t d)
{
    if (!g_host || !g_host->management_registry || !g_host->management_registry->mgmt_relay)
        return 0;
    return g_host->management_registry->mgmt_relay(g_registration_handle, 1, value);
}

// mv_accept - every client is accepted.
int32_t TV_STDCALL mv_accept(intptr_t a, intptr_t b, intptr_t c)
{
    return 1;
}
