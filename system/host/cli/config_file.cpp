/*
 * config_file.cpp - TOLVANE.INI read and edited as a file (config_file.h).
 * What a new installation has is the file `tolvane init` writes (its MYNAME
 * left out: every installation names itself) and, for a key that file does
 * not hold, the default of its settings row, so -n shows what the
 * administrator set, as written.
 *
 * Serves config_command.cpp. Talks to default_files (init's TOLVANE.INI), the
 * settings merge (the section replaced, its comments kept) and util/files.
 */
#include "system/host/cli/config_file.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sys/stat.h>

#include "system/host/cli/command_line.h"
#include "system/host/cli/default_files.h"
#include "system/host/cli/exit_status.h"
#include "system/host/services/settings_merge.h"
#include "system/host/settings/host_setting_rows.h"
#include "system/host/util/files.h"
#include "system/host/util/text.h"

namespace tolvane::host::cli {

namespace {

/* section_of - the name in a "[name]" line; "" for a line that is none. */
std::string section_of(const std::string &line)
{
    if (line.size() < 2 || line[0] != '[')
        return "";
    size_t close = line.find(']');
    return close == std::string::npos ? "" : trim(line.substr(1, close - 1));
}

/* same_key - the entries name one setting (case ignored, as the readers do). */
bool same_key(const IniEntry &a, const IniEntry &b)
{
    return iequals(a.section, b.section) && iequals(a.key, b.key);
}

/* module_default - the default of a number of a module section, as text. */
template <std::size_t N>
bool module_default(const SettingRow (&rows)[N], const std::string &key, std::string *value)
{
    for (const SettingRow &row : rows)
        if (iequals(key, row.keyword) && row.value == SettingValue::Number) {
            *value = std::to_string(row.fallback);
            return true;
        }
    return false;
}

/* row_default - the default its row gives a setting (a [Host] key's as the
 * file gives it, a module number's in decimal); false when it has none. */
bool row_default(const IniEntry &e, std::string *value)
{
    if (iequals(e.section, "Host")) {
        const HostSettingRow *row = find_host_setting(e.key);
        if (!row || !row->fallback)
            return false;
        *value = row->fallback;
        return true;
    }
    if (iequals(e.section, "TolvaneE"))
        return module_default(kModuleSettingRows, e.key, value);
    if (iequals(e.section, "GENERAL"))
        return module_default(kGeneralSettingRows, e.key, value);
    return false;
}

/* as_new - whether a setting is as a new installation has it: as init's file
 * gives it, or, for a key that file does not hold, its row's default. */
bool as_new(const IniEntry &e, const std::vector<IniEntry> &defaults)
{
    if (iequals(e.key, "MYNAME"))
        return false;
    for (const IniEntry &d : defaults)
        if (same_key(d, e))
            return d.value == e.value;
    std::string value;
    return row_default(e, &value) && value == e.value;
}

} // namespace

std::vector<IniEntry> ini_entries(const std::string &text)
{
    std::vector<IniEntry> out;
    std::string section;
    for (const std::string &raw : split_lines(text)) {
        std::string line = trim(raw);
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line[0] == '[') {
            section = section_of(line);
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos || section.empty())
            continue;
        IniEntry e{section, trim(line.substr(0, colon)), trim(line.substr(colon + 1))};
        bool replaced = false;
        for (IniEntry &earlier : out)
            if (same_key(earlier, e)) {
                earlier.value = e.value;
                replaced = true;
            }
        if (!replaced)
            out.push_back(e);
    }
    return out;
}

int config_show(const std::string &base, bool only_changed)
{
    std::string text;
    if (!read_file(base + "/TOLVANE.INI", &text)) {
        fprintf(stderr, "tolvane config: cannot read %s/TOLVANE.INI\n", base.c_str());
        return EXIT_NOINPUT;
    }
    std::vector<IniEntry> defaults = ini_entries(default_ini(""));
    std::string shown_section;
    for (const IniEntry &e : ini_entries(text)) {
        if (only_changed && as_new(e, defaults))
            continue;
        if (!iequals(e.section, shown_section)) {
            printf("%s[%s]\n", shown_section.empty() ? "" : "\n", e.section.c_str());
            shown_section = e.section;
        }
        printf("%s: %s\n", e.key.c_str(), e.value.c_str());
    }
    return EXIT_DONE;
}

int config_set_in_file(const std::string &base, const std::string &section, const std::string &key,
                       const std::string &value)
{
    for (unsigned char c : section + key + value)
        if (c < ' ' && c != '\t')
            return usage_error("a setting cannot hold line breaks or control characters");
    if (key.empty() || key.find(':') != std::string::npos || section.empty() ||
        section.find_first_of("[]") != std::string::npos)
        return usage_error("config set needs SECTION.KEY, such as Host.RETRY_SCHEDULE");
    /* a TOLVANE.INI that links elsewhere is written where it leads */
    std::string path = link_target_path(base + "/TOLVANE.INI");
    std::string text;
    struct stat st;
    if (!read_file(path, &text) || stat(path.c_str(), &st) != 0) {
        fprintf(stderr, "tolvane config: cannot read %s\n", path.c_str());
        return EXIT_NOINPUT;
    }
    std::string merged = merge_section_text(text, section, key + ": " + value + "\n");
    if (!write_file_durable(path, merged, (int)(st.st_mode & 07777))) {
        fprintf(stderr, "tolvane config: cannot write %s\n", path.c_str());
        return EXIT_CANTCREAT;
    }
    printf("[%s] %s: %s\n", section.c_str(), key.c_str(), value.c_str());
    return EXIT_DONE;
}

} // namespace tolvane::host::cli
