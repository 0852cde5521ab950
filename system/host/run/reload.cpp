/*
 * reload.cpp - `tolvane reload` and SIGHUP (reload.h). The file is compared
 * key by key with what the host read at its start or at the last reload:
 *
 * - a [Host] key whose row says Live (host_setting_rows.cpp) is read anew into
 *   a copy of the settings in force, which then takes their place whole
 *   (live_host_settings); a key taken out of the file gets its default;
 * - a [TolvaneE] key with a management variable whose value counts while the
 *   module runs is set through the registry, as `tolvane config set` sets it
 *   (a number as its leading number; the variable's own floors, such as POLL
 *   at least 5);
 * - every other change ([GENERAL], [DKIM], [Host] keys read only at the start,
 *   [TolvaneE] keys without a variable or read at the module's start, a module
 *   key taken out of the file) is named as needing a restart.
 *
 * A file the host's reader refuses changes nothing. A TOLVANEE.ACL whose text
 * changed is loaded again by the module (Config.acl set from the list itself;
 * the module loads its live list from the file whether or not that copy could
 * be written). Reloads run one at a time.
 *
 * Serves the main loop and the control requests. Talks to the settings rows,
 * the host's reader, the management registry and the host's log.
 */
#include "system/host/run/reload.h"

#include <cctype>
#include <map>
#include <memory>
#include <mutex>

#include "platform/host_interface.h"
#include "platform/settings_table.h"
#include "system/host/cli/config_file.h"
#include "system/host/services/host_log.h"
#include "system/host/services/registry.h"
#include "system/host/settings/host_setting_rows.h"
#include "system/host/settings/host_settings.h"
#include "system/host/util/files.h"
#include "system/host/util/text.h"

namespace tolvane::host {

namespace {

/* What the last read saw. */
struct ReadState {
    std::string base;
    std::vector<cli::IniEntry> entries;
    std::map<std::string, std::vector<std::string>> lines; /* every setting line, by section */
    bool acl_present = false;
    std::string acl_text;
};

std::mutex g_reload_mutex; /* one reload at a time, and the state */
ReadState g_read;

/* SettingKey - a setting as the file names it: section and key, upper case. */
using SettingKey = std::pair<std::string, std::string>;

std::string upper(std::string text)
{
    for (char &c : text)
        c = (char)toupper((unsigned char)c);
    return text;
}

std::map<SettingKey, std::string> by_key(const std::vector<cli::IniEntry> &entries)
{
    std::map<SettingKey, std::string> out;
    for (const cli::IniEntry &e : entries)
        out[{upper(e.section), upper(e.key)}] = e.value;
    return out;
}

/* read_files - TOLVANE.INI's entries and the access list into state. */
bool read_files(ReadState *state)
{
    std::string text;
    if (!read_file(state->base + "/TOLVANE.INI", &text))
        return false;
    state->entries = cli::ini_entries(text);
    state->lines.clear();
    std::string section;
    for (const std::string &raw : split_lines(text)) {
        std::string line = trim(raw);
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line[0] == '[')
            section = upper(trim(line.substr(1, line.find(']') - 1)));
        else
            state->lines[section].push_back(line);
    }
    state->acl_present = read_file(state->base + "/TOLVANEE.ACL", &state->acl_text);
    if (!state->acl_present)
        state->acl_text.clear();
    return true;
}

/* module_row - the [TolvaneE] row of a key; nullptr when none. */
const SettingRow *module_row(const std::string &key)
{
    for (const SettingRow &row : kModuleSettingRows)
        if (iequals(key, row.keyword))
            return &row;
    return nullptr;
}

/* set_module_variable - "Config.NAME" set as text through the registry; the
 * handler's code (0: no registration). */
int32_t set_module_variable(const std::string &name, const std::string &value)
{
    ManagementConnection c{};
    if (!g_management.mgmt_connect ||
        g_management.mgmt_connect("TOLVANEE", "TOLVANEE", &c, 0, 0) != 1)
        return 0;
    int32_t code = g_management.mgmt_set_text(c, name.c_str(), 0, value.c_str(),
                                              (uint32_t)value.size() + 1, MGMT_FORM_TEXT);
    g_management.mgmt_disconnect(c);
    return code;
}

/* variable_name - "Config." and the keyword in lower case. */
std::string variable_name(const char *keyword)
{
    std::string name = "Config.";
    for (const char *c = keyword; *c; c++)
        name += (char)tolower((unsigned char)*c);
    return name;
}

/* shown - "[SECTION] KEY: value", or "[SECTION] KEY removed". */
std::string shown(const SettingKey &key, const std::string *value)
{
    std::string section = key.first == "HOST"       ? "Host"
                          : key.first == "TOLVANEE" ? "TolvaneE"
                                                    : key.first;
    return "[" + section + "] " + key.second + (value ? ": " + *value : " taken out");
}

/* apply_host_key - a changed [Host] key into next, or why it waits. */
void apply_host_key(const SettingKey &key, const std::string *value, HostSettings *next,
                    ReloadReport *report)
{
    const HostSettingRow *row = find_host_setting(key.second);
    if (!row || row->reload != HostReload::Live) {
        report->restart.push_back(shown(key, value) + ": needs a restart");
        return;
    }
    std::string why;
    const char *fallback = row->fallback ? row->fallback : "";
    if (!row->read(value ? *value : fallback, next, &why)) {
        report->restart.push_back(shown(key, value) + ": not applied (" + why + ")");
        return;
    }
    report->applied.push_back(shown(key, value));
}

/* apply_module_key - a changed [TolvaneE] key through its variable, or why it
 * waits. */
void apply_module_key(const SettingKey &key, const std::string *value, ReloadReport *report)
{
    const SettingRow *row = module_row(key.second);
    if (!row || !value || row->variable == VariableType::None || row->read_at_start) {
        report->restart.push_back(shown(key, value) + ": needs a restart");
        return;
    }
    int32_t code = set_module_variable(variable_name(row->keyword), *value);
    if (code == MV_DONE || code == MV_DONE_FILE_COPIED)
        report->applied.push_back(shown(key, value));
    else
        report->restart.push_back(shown(key, value) + ": the module did not take it (code " +
                                  std::to_string(code) + "); needs a restart");
}

/* apply_access_list - the module loads a changed TOLVANEE.ACL again. */
void apply_access_list(const ReadState &before, const ReadState &now, ReloadReport *report)
{
    if (before.acl_present == now.acl_present && before.acl_text == now.acl_text)
        return;
    if (!now.acl_present) {
        report->restart.push_back("TOLVANEE.ACL removed: the list in force stays until a restart");
        return;
    }
    int32_t code = set_module_variable("Config.acl", now.base + "/TOLVANEE.ACL");
    /* a copy of the list onto itself that could not be written (its directory
     * is the administrator's) still loads the list from the file */
    if (code == MV_DONE || code == MV_COPY_FAILED)
        report->applied.push_back("TOLVANEE.ACL loaded again");
    else
        report->restart.push_back("TOLVANEE.ACL: the module did not load it (code " +
                                  std::to_string(code) + "); needs a restart");
}

/* report_changed_sections - a section besides [Host] and [TolvaneE] whose
 * lines changed where no key's last value did (lines that repeat their key,
 * such as ROUTE), or that came or went as a whole. */
void report_changed_sections(const ReadState &before, const ReadState &now, ReloadReport *report)
{
    std::map<std::string, bool> sections;
    for (const auto &s : before.lines)
        sections[s.first] = true;
    for (const auto &s : now.lines)
        sections[s.first] = true;
    for (const auto &s : sections) {
        const std::string &name = s.first;
        auto was = before.lines.find(name), is = now.lines.find(name);
        bool same = was != before.lines.end() && is != now.lines.end() && was->second == is->second;
        if (name == "HOST" || name == "TOLVANEE" || same)
            continue;
        bool named = false;
        for (const std::string &line : report->restart)
            named = named || line.rfind("[" + name + "]", 0) == 0;
        if (!named)
            report->restart.push_back("[" + name + "] changed: needs a restart");
    }
}

} // namespace

void reload_remember(const std::string &base)
{
    std::lock_guard<std::mutex> lock(g_reload_mutex);
    g_read = ReadState{};
    g_read.base = base;
    read_files(&g_read);
}

ReloadReport reload_settings()
{
    std::lock_guard<std::mutex> lock(g_reload_mutex);
    ReloadReport report;
    ReadState now;
    now.base = g_read.base;
    HostSettings fresh;
    if (now.base.empty()) {
        report.ok = false;
        report.error = "the host has not read its settings yet";
    } else if (!read_files(&now)) {
        report.ok = false;
        report.error = "cannot read " + now.base + "/TOLVANE.INI";
    } else if (!host_read_settings(now.base, &fresh, &report.error)) {
        report.ok = false;
    }
    if (!report.ok) {
        host_log_line("reload: %s; nothing changed", report.error.c_str());
        return report;
    }

    std::map<SettingKey, std::string> before = by_key(g_read.entries), after = by_key(now.entries);
    std::map<SettingKey, bool> keys;
    for (const auto &e : before)
        keys[e.first] = true;
    for (const auto &e : after)
        keys[e.first] = true;
    HostSettings next = *live_host_settings();
    bool host_changed = false;
    for (const auto &k : keys) {
        const SettingKey &key = k.first;
        auto was = before.find(key), is = after.find(key);
        if (was != before.end() && is != after.end() && was->second == is->second)
            continue;
        const std::string *value = is != after.end() ? &is->second : nullptr;
        if (key.first == "HOST") {
            apply_host_key(key, value, &next, &report);
            host_changed = true;
        } else if (key.first == "TOLVANEE") {
            apply_module_key(key, value, &report);
        } else {
            report.restart.push_back(shown(key, value) + ": needs a restart");
        }
    }
    report_changed_sections(g_read, now, &report);
    if (host_changed)
        put_live_host_settings(std::make_shared<const HostSettings>(std::move(next)));
    apply_access_list(g_read, now, &report);
    g_read = std::move(now);

    for (const std::string &line : report.applied)
        host_log_line("reload: %s: in force", line.c_str());
    for (const std::string &line : report.restart)
        host_log_line("reload: %s", line.c_str());
    host_log_line("reload: %zu settings in force, %zu wait for a restart", report.applied.size(),
                  report.restart.size());
    return report;
}

} // namespace tolvane::host
