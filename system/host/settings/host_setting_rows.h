/*
 * host_setting_rows.h - every key of the host's [Host] section of TOLVANE.INI
 * as one row: its name, how `tolvane check` judges a value, its default as the
 * file would give it, whether a running host takes a new value at `tolvane
 * reload`, what `tolvane init` writes for it, and the reader that turns a
 * value into the HostSettings.
 *
 * The rows are the host's reader (host_read_settings and its defaults), the
 * rules of `tolvane check` for the section (handed to the check library by
 * check_command), the [Host] lines of init's TOLVANE.INI (default_files), the
 * defaults `config show -n` compares with, and what `reload` applies live;
 * tolvane.ini(5) is held to them by a test.
 *
 * Return contract: a reader gives true when it took the value, false with
 * *why (naming the key and what it needs) when the value is bad.
 */
#ifndef TV_SYSTEM_HOST_SETTINGS_HOST_SETTING_ROWS_H
#define TV_SYSTEM_HOST_SETTINGS_HOST_SETTING_ROWS_H

#include <span>
#include <string>

#include "platform/settings_table.h"

namespace tolvane::host {

struct HostSettings;

/* How `tolvane check` judges a [Host] value (with its own words for each). */
enum class HostValueKind {
    Text,       /* anything the reader takes */
    Number,     /* the leading decimal number, within [min, max] */
    Duration,   /* parse_duration */
    Schedule,   /* parse_schedule */
    Address,    /* empty or local@domain */
    HostName,   /* letters, digits, '-' and '.' */
    Submission, /* the reader's own judgement (check_host_setting) */
};

/* When a running host takes a new value of the key. */
enum class HostReload {
    Restart, /* at the next `tolvane run` */
    Live,    /* at `tolvane reload` (or SIGHUP) */
};

using HostSettingReader = bool (*)(const std::string &value, HostSettings *settings,
                                   std::string *why);

struct HostSettingRow {
    const char *key;
    HostValueKind kind = HostValueKind::Text;
    long long min = 0; /* of a Number */
    long long max = 0;
    /* the default, read as a value of the file would be; nullptr: one the host
     * works out (HOST_ID: the machine's host name) */
    const char *fallback = "";
    HostReload reload = HostReload::Restart;
    /* `tolvane init`: the line (Default: "KEY: fallback", or "KEY:" when it is
     * empty) and the comment above it (lines apart by '\n', without "; ") */
    IniLine ini = IniLine::None;
    const char *comment = nullptr;
    HostSettingReader read = nullptr;
};

/* host_setting_rows - every [Host] key, in the order init writes them. */
std::span<const HostSettingRow> host_setting_rows();
/* find_host_setting - the row of a key (case ignored); nullptr when none. */
const HostSettingRow *find_host_setting(const std::string &key);
/* check_host_setting - whether a value is good for a key, as the host reads it
 * (for `tolvane check`): 1 good, 0 bad (with *why), -1 no such key. */
int check_host_setting(const std::string &key, const std::string &value, std::string *why);

} // namespace tolvane::host

#endif
