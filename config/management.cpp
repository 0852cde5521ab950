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

#include "config/setting_keywords.h"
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

enum { TYPE_NONE = 0, TYPE_TEXT = 1, TYPE_INT = 4, TYPE_FILE = 13 };

/* The variables by index; every row of kVariables carries its index's name. */
enum VariableIndex {
    VAR_SESSION_LOGGING,
    VAR_SESSION_LOGMODE,
    VAR_FAILFILE,
    VAR_HELO,
    VAR_HOST,
    VAR_POLL,
    VAR_SCRATCH,
    VAR_RETURNLINES,
    VAR_TIMEOUT,
    VAR_ESMTP,
    VAR_NAMESERVERS,
    VAR_LOGFILE,
    VAR_LOG_VERBOSE,
    VAR_DNS_TIMEOUT,
    VAR_DNS_RETRIES,
    VAR_TRANSCRIPTS,
    VAR_MAXTHREADS,
    VAR_SSLMODE,
    VAR_ACL,
    VAR_END /* the end marker: no variable */
};

/* One variable: the name of its index, the text after "Config." and its type. */
struct VariableRow {
    int index;
    const char *name;
    int type;
};

constexpr VariableRow kVariables[] = {
    {VAR_SESSION_LOGGING, "SESSION_LOGGING", TYPE_TEXT},
    {VAR_SESSION_LOGMODE, "SESSION_LOGMODE", TYPE_INT},
    {VAR_FAILFILE, "FAILFILE", TYPE_FILE},
    {VAR_HELO, "HELO", TYPE_TEXT},
    {VAR_HOST, "HOST", TYPE_TEXT},
    {VAR_POLL, "POLL", TYPE_INT},
    {VAR_SCRATCH, "SCRATCH", TYPE_TEXT},
    {VAR_RETURNLINES, "RETURNLINES", TYPE_INT},
    {VAR_TIMEOUT, "TIMEOUT", TYPE_INT},
    {VAR_ESMTP, "ESMTP", TYPE_INT},
    {VAR_NAMESERVERS, "NAMESERVERS", TYPE_TEXT},
    {VAR_LOGFILE, "LOGFILE", TYPE_FILE},
    {VAR_LOG_VERBOSE, "LOG_VERBOSE", TYPE_INT},
    {VAR_DNS_TIMEOUT, "DNS_TIMEOUT", TYPE_INT},
    {VAR_DNS_RETRIES, "DNS_RETRIES", TYPE_INT},
    {VAR_TRANSCRIPTS, "TRANSCRIPTS", TYPE_INT},
    {VAR_MAXTHREADS, "MAXTHREADS", TYPE_INT},
    {VAR_SSLMODE, "SSLMODE", TYPE_INT},
    {VAR_ACL, "ACL", TYPE_FILE},
    {VAR_END, nullptr, TYPE_NONE},
};
static_assert(rows_stand_at_their_index(kVariables, VAR_END + 1),
              "a variable row stands away from its index");

// variables_name_settings - every variable but ACL is named after a [TolvaneE]
// keyword, as "Config." and the keyword.
constexpr bool variables_name_settings()
{
    for (const VariableRow &row : kVariables)
        if (row.name && row.index != VAR_ACL && !is_module_keyword(row.name))
            return false;
    return true;
}
static_assert(variables_name_settings(), "a variable is not named after a setting");

// variable_names - the names of kVariables as find_name's table, ending in 0.
constexpr std::array<const char *, VAR_END + 1> variable_names()
{
    std::array<const char *, VAR_END + 1> names{};
    for (const VariableRow &row : kVariables)
        names[static_cast<std::size_t>(row.index)] = row.name;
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

// set_text_variable - the writing rules of the text variables.
int32_t set_text_variable(int index, const char *text)
{
    switch (index) {
    case VAR_SESSION_LOGGING:
        g_net.tcp_set_global_logging(g_tcp_instance, text, "TE", -1);
        break;
    case VAR_HELO:
        replace_text_setting(g_settings.helo, text[0] ? text : nullptr);
        break;
    case VAR_HOST:
        replace_text_setting(g_settings.host, text);
        break;
    case VAR_SCRATCH:
        replace_text_setting(g_settings.scratch, text);
        break;
    case VAR_NAMESERVERS:
        replace_text_setting(g_settings.nameservers, text);
        break;
    default:
        return MV_NO_SUCH_VARIABLE;
    }
    return MV_DONE;
}

// set_int_variable - the writing rules of the integer variables.
int32_t set_int_variable(int index, int32_t value)
{
    ModuleSettings &s = g_settings;
    switch (index) {
    case VAR_SESSION_LOGMODE:
        g_net.tcp_set_global_logging(g_tcp_instance, nullptr, "TE", value);
        break;
    case VAR_POLL:
        s.poll.store(static_cast<uint32_t>(value) < 5 ? 5 : static_cast<uint32_t>(value));
        break;
    case VAR_RETURNLINES:
        s.return_lines.store(value);
        break;
    case VAR_TIMEOUT:
        s.timeout.store(value);
        g_net.tcp_set_global(g_tcp_instance, TCP_OPT_TIMEOUT, value);
        break;
    case VAR_ESMTP:
        s.esmtp.store(low_byte(value));
        break;
    case VAR_LOG_VERBOSE:
        s.log_verbose.store(low_byte(value));
        break;
    case VAR_DNS_TIMEOUT:
        s.dns_timeout.store(value);
        break;
    case VAR_DNS_RETRIES:
        s.dns_retries.store(value);
        break;
    case VAR_TRANSCRIPTS:
        s.transcripts.store(value);
        break;
    case VAR_MAXTHREADS:
        s.max_threads.store(value < 1 ? 1 : value);
        break;
    case VAR_SSLMODE:
        s.ssl_mode.store(value);
        break;
    default:
        return MV_NO_SUCH_VARIABLE;
    }
    return MV_DONE;
}

// get_int_variable - the reading rules of the integer variables.
int32_t get_int_variable(int index, void *data)
{
    const ModuleSettings &s = g_settings;
    switch (index) {
    case VAR_SESSION_LOGMODE: {
        char dir[TV_PATH_MAX];
        dir[0] = '\0';
        return put_int(data, g_net.tcp_get_global_logging(g_tcp_instance, dir));
    }
    case VAR_POLL:
        return put_int(data, static_cast<int32_t>(s.poll.load()));
    case VAR_RETURNLINES:
        return put_int(data, s.return_lines.load());
    case VAR_TIMEOUT:
        return put_int(data, s.timeout.load());
    case VAR_ESMTP:
        return put_int(data, s.esmtp.load());
    case VAR_LOG_VERBOSE:
        return put_int(data, s.log_verbose.load());
    case VAR_DNS_TIMEOUT:
        return put_int(data, s.dns_timeout.load());
    case VAR_DNS_RETRIES:
        return put_int(data, s.dns_retries.load());
    case VAR_TRANSCRIPTS:
        return put_int(data, s.transcripts.load());
    case VAR_MAXTHREADS:
        return put_int(data, s.max_threads.load());
    case VAR_SSLMODE:
        return put_int(data, s.ssl_mode.load());
    default:
        return MV_NO_SUCH_VARIABLE;
    }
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
    int type = kVariables[index].type;
    if (static_cast<int32_t>(size_low) < 0 && type != TYPE_FILE)
        return MV_BAD_SIZE;
    if (type == TYPE_INT && size_low < 4)
        return MV_BUFFER_TOO_SMALL;
    if (type == TYPE_NONE)
        return MV_NO_SUCH_VARIABLE;
    if (!data)
        return MV_BAD_SIZE;

    const ModuleSettings &s = g_settings;
    switch (index) {
    case VAR_SESSION_LOGGING: {
        char dir[TV_PATH_MAX];
        dir[0] = '\0';
        g_net.tcp_get_global_logging(g_tcp_instance, dir);
        dir[sizeof dir - 1] = '\0';
        return put_text(data, size_low, dir);
    }
    case VAR_FAILFILE:
        return get_file_variable(setting_text(s.failfile), data, size_low, size_high);
    case VAR_LOGFILE:
        return get_file_variable(setting_text(s.logfile), data, size_low, size_high);
    case VAR_HELO:
        return put_text(data, size_low, setting_text(s.helo));
    case VAR_HOST:
        return put_text(data, size_low, setting_text(s.host));
    case VAR_SCRATCH:
        return put_text(data, size_low, setting_text(s.scratch));
    case VAR_NAMESERVERS:
        return put_text(data, size_low, setting_text(s.nameservers));
    case VAR_ACL:
        return get_acl(data, size_low);
    default:
        return get_int_variable(index, data);
    }
}

// mv_set - change a variable from the client's data.
int32_t TV_STDCALL mv_set(intptr_t context, uint32_t conn_low, uint32_t conn_high, const char *name,
                          int32_t reserved, const void *data, uint32_t size_low, uint32_t size_high)
{
    int index = variable_index(name);
    if (index < 0 || kVariables[index].type == TYPE_NONE)
        return MV_NO_SUCH_VARIABLE;
    if (!data)
        return MV_BAD_SIZE;
    const char *text = static_cast<const char *>(data);

    switch (kVariables[index].type) {
    case TYPE_INT: {
        int32_t value;
        if (size_high == MGMT_FORM_TEXT) {
            value = leading_number(text);
        } else {
            if (size_low != 4)
                return MV_BAD_SIZE;
            std::memcpy(&value, data, sizeof value);
        }
        return set_int_variable(index, value);
    }
    case TYPE_TEXT:
        return set_text_variable(index, text);
    default:
        break;
    }
    switch (index) {
    case VAR_FAILFILE:
        return set_file_variable(g_settings.failfile, data, size_low, size_high);
    case VAR_LOGFILE:
        return set_file_variable(g_settings.logfile, data, size_low, size_high);
    case VAR_ACL:
        return set_acl(text);
    default:
        return MV_NO_SUCH_VARIABLE;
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
