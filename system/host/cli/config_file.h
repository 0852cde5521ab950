/*
 * config_file.h - TOLVANE.INI as a file, with or without a running host:
 * `tolvane config show [-n]` (every section's settings as the file gives
 * them; -n only those that differ from what a new installation has) and
 * `tolvane config set SECTION.KEY VALUE` (the file edited in place of the
 * running module: the other keys and every comment kept, written atomically;
 * a TOLVANE.INI that is a link, to /etc/tolvane say, stays one).
 *
 * Serves config_command.cpp. Exit statuses of cli/exit_status.h.
 */
#ifndef TV_SYSTEM_HOST_CLI_CONFIG_FILE_H
#define TV_SYSTEM_HOST_CLI_CONFIG_FILE_H

#include <string>
#include <vector>

namespace tolvane::host::cli {

/* One setting as the file gives it. */
struct IniEntry {
    std::string section; /* as written in its header */
    std::string key;
    std::string value;
};

/* ini_entries - the settings of an INI text in file order (comments and lines
 * without a colon left out; a key given twice in a section: the last counts). */
std::vector<IniEntry> ini_entries(const std::string &text);
/* config_show - the settings of base/TOLVANE.INI on standard output, section
 * by section; only_changed: those that differ from a new installation's. */
int config_show(const std::string &base, bool only_changed);
/* config_set_in_file - KEY: VALUE into [SECTION] of base/TOLVANE.INI. */
int config_set_in_file(const std::string &base, const std::string &section, const std::string &key,
                       const std::string &value);

} // namespace tolvane::host::cli

#endif
