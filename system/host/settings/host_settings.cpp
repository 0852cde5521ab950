/*
 * host_settings.cpp - the host's own settings: MYNAME from [GENERAL] and the
 * [Host] section of TOLVANE.INI (retry schedule, queue lifetime, delay warning,
 * shutdown wait, postmaster address, host log, queue database, host identity,
 * lease time, deliveries per destination) and [DKIM], with their defaults.
 *
 * The keys of [Host] are read by their rows (host_setting_rows.cpp); the
 * running host's readers of what `tolvane reload` may change take the live
 * snapshot (live_host_settings), swapped whole under a lock.
 *
 * Serves the command line, the running host, the queue policy and the
 * services. Lines are "KEY: value" like the module's sections; lines beginning
 * with ';' or '#' are comments. Return contract: 1 success, 0 failure with a
 * message.
 */
#include "system/host/settings/host_settings.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

#include "system/host/settings/host_setting_rows.h"
#include "system/host/util/files.h"
#include "system/host/util/text.h"

namespace tolvane::host {

// Turns the text of TOLVANE.INI into a HostSettings by laying down defaults and then overwriting
// them key by key. host_read_settings drives this: it tracks the current section, passes values
// through the small parsers and offers keys it does not know to read_submission_setting. The
// duration and schedule parsers write their result only on success, but the reader stops at the
// first bad value with earlier ones already stored. mail_host_name and report_sender apply their
// fallbacks when called, so an unset name stays empty in the struct. The functions work on the
// struct they are given, not on the global below.
HostSettings g_host_settings;

namespace {

std::mutex g_live_mutex;
std::shared_ptr<const HostSettings> g_live; /* nullptr: g_host_settings */

} // namespace

std::shared_ptr<const HostSettings> live_host_settings()
{
    std::lock_guard<std::mutex> lock(g_live_mutex);
    if (g_live)
        return g_live;
    return std::shared_ptr<const HostSettings>(std::shared_ptr<const HostSettings>(),
                                               &g_host_settings);
}

void put_live_host_settings(std::shared_ptr<const HostSettings> settings)
{
    std::shared_ptr<const HostSettings> old;
    std::lock_guard<std::mutex> lock(g_live_mutex);
    old = std::move(g_live); /* freed after the lock, by the last reader that holds it */
    g_live = std::move(settings);
}

/* host_settings_defaults - what a new installation runs with: every row's
 * default read as the file would give it, HOST_ID the machine's name. */
void host_settings_defaults(HostSettings *settings, const std::string &base)
{
    *settings = HostSettings();
    settings->base = base;
    std::string why;
    for (const HostSettingRow &row : host_setting_rows())
        if (row.fallback && !row.read(row.fallback, settings, &why))
            fprintf(stderr, "tolvane: the default of %s does not read: %s\n", row.key, why.c_str());
    char name[256] = "";
    if (gethostname(name, sizeof name - 1) == 0 && name[0])
        settings->host_id = name;
    else
        settings->host_id = "localhost";
    settings->module_server_port = kModuleSettingRows[KW_SERVER_PORT].fallback;
}

/* parse_duration - a count with an optional unit s, m, h or d. */
int parse_duration(const std::string &text, int64_t *seconds)
{
    std::string t = trim(text);
    if (t.empty() || !isdigit((unsigned char)t[0]))
        return 0;
    size_t i = 0;
    int64_t value = 0;
    while (i < t.size() && isdigit((unsigned char)t[i])) {
        value = value * 10 + (t[i] - '0');
        // Tested after each digit, so value cannot overflow however long the input is. The bound
        // of 3153600000 applies to the count, not to the seconds; even times 86400 it fits in 64
        // bits.
        if (value > 100LL * 365 * 86400)
            return 0;
        i++;
    }
    // Everything after the digits must be one unit: "5 m" gives 300, while "1h30m" leaves "h30m"
    // and is refused.
    std::string unit = trim(t.substr(i));
    int64_t factor = 1;
    if (unit.empty() || iequals(unit, "s"))
        factor = 1;
    else if (iequals(unit, "m"))
        factor = 60;
    else if (iequals(unit, "h"))
        factor = 3600;
    else if (iequals(unit, "d"))
        factor = 86400;
    else
        return 0;
    *seconds = value * factor;
    return 1;
}

/* parse_schedule - comma-separated durations, each above 0. */
int parse_schedule(const std::string &text, std::vector<int64_t> *schedule)
{
    // Collected apart from *schedule, so a bad item late in the list leaves the caller's schedule
    // untouched.
    std::vector<int64_t> out;
    size_t start = 0;
    // The test is <= so that a trailing comma still yields an empty last item, which
    // parse_duration refuses: for "5m," start becomes 3, equal to the size. Empty text fails the
    // same way.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string item =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        int64_t s = 0;
        if (!parse_duration(item, &s) || s <= 0)
            return 0;
        out.push_back(s);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    if (out.empty())
        return 0;
    *schedule = out;
    return 1;
}

/* parse_limit - a decimal count from 1 to DEST_CONCURRENCY_MAX. */
int parse_limit(const std::string &text, int *limit)
{
    std::string t = trim(text);
    if (t.empty() || t.size() > 4 || t.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    int value = std::stoi(t);
    if (value < 1 || value > DEST_CONCURRENCY_MAX)
        return 0;
    *limit = value;
    return 1;
}

/* parse_destination_limits - comma-separated "pattern limit" pairs. */
int parse_destination_limits(const std::string &text, std::vector<DestinationLimit> *limits)
{
    std::vector<DestinationLimit> out;
    for (const std::string &item : split(text, ',')) {
        std::string t = trim(item);
        if (t.empty())
            continue;
        size_t blank = t.find_last_of(" \t");
        DestinationLimit rule;
        if (blank == std::string::npos || !parse_limit(t.substr(blank + 1), &rule.limit))
            return 0;
        rule.pattern = trim(t.substr(0, blank));
        if (rule.pattern.empty() || rule.pattern.find_first_of(" \t") != std::string::npos)
            return 0;
        out.push_back(rule);
    }
    *limits = out;
    return 1;
}

/* valid_host_id - a short name of letters, digits and -_. */
int valid_host_id(const std::string &id)
{
    if (id.empty() || id.size() > 64)
        return 0;
    // unsigned char keeps bytes above 127 in the range isalnum accepts. Dots pass too, so a full
    // host name can be used.
    for (unsigned char c : id)
        if (!isalnum(c) && c != '-' && c != '_' && c != '.')
            return 0;
    return 1;
}

/* section_name - the name of a "[name]" line, or "" when it is none. */
static std::string section_name(const std::string &line)
{
    std::string t = trim(line);
    if (t.size() < 2 || t[0] != '[')
        return "";
    size_t close = t.find(']');
    if (close == std::string::npos)
        return "";
    // Text after the bracket is ignored: for "[Host] x" close is 5, and the 4 characters from
    // index 1 give "Host".
    return trim(t.substr(1, close - 1));
}

/* ini_has_section - [name] present. */
int ini_has_section(const std::string &text, const char *name)
{
    // Lines that are no header compare as "", so name must not be empty.
    for (const std::string &line : split_lines(text))
        if (iequals(section_name(line), name))
            return 1;
    return 0;
}

/* host_read_settings - [GENERAL] MYNAME and the [Host] keys. */
int host_read_settings(const std::string &base, HostSettings *settings, std::string *error)
{
    host_settings_defaults(settings, base);
    std::string text;
    if (!read_file(base + "/TOLVANE.INI", &text)) {
        *error = "cannot read " + base + "/TOLVANE.INI";
        return 0;
    }
    std::string section;
    int line_no = 0;
    for (const std::string &line : split_lines(text)) {
        line_no++;
        std::string t = trim(line);
        if (t.empty() || t[0] == ';' || t[0] == '#')
            continue;
        if (t[0] == '[') {
            section = section_name(t);
            continue;
        }
        size_t colon = t.find(':');
        if (colon == std::string::npos)
            continue;
        std::string key = trim(t.substr(0, colon));
        const std::string &key_of_line = key;
        std::string value = trim(t.substr(colon + 1));
        if (iequals(section, "GENERAL")) {
            if (iequals(key, "MYNAME"))
                settings->myname = value;
            continue;
        }
        if (iequals(section, "TolvaneE")) {
            /* the module's port, read as the module reads it (its leading number) */
            if (iequals(key, "SERVER_PORT") && !value.empty() && isdigit((unsigned char)value[0]))
                settings->module_server_port = atoi(value.c_str());
            continue;
        }
        std::string where = "TOLVANE.INI line " + std::to_string(line_no) + ": ";
        if (iequals(section, "DKIM")) {
            DkimKeySetting key;
            std::string why;
            if (!dkim_parse_setting(key_of_line, value, &key, &why)) {
                *error = where + why;
                return 0;
            }
            settings->dkim_keys.push_back(key);
            continue;
        }
        if (!iequals(section, "Host"))
            continue;
        const HostSettingRow *row = find_host_setting(key);
        if (!row) {
            *error = where + "unknown [Host] keyword '" + key + "'";
            return 0;
        }
        std::string why;
        if (!row->read(value, settings, &why)) {
            *error = where + why;
            return 0;
        }
    }
    return 1;
}

/* mail_host_name - MYNAME or localhost. */
std::string mail_host_name(const HostSettings &settings)
{
    return settings.myname.empty() ? "localhost" : settings.myname;
}

/* mail_origin - MYORIGIN, /etc/mailname or MYNAME. */
std::string mail_origin(const HostSettings &settings)
{
    if (!settings.local_mail.myorigin.empty())
        return settings.local_mail.myorigin;
    std::string from_file = mailname_origin(MAILNAME_FILE);
    return from_file.empty() ? mail_host_name(settings) : from_file;
}

/* report_sender - POSTMASTER or postmaster@MYNAME. */
std::string report_sender(const HostSettings &settings)
{
    // A configured POSTMASTER is used as written; without one and without MYNAME the result is
    // postmaster@localhost.
    return settings.postmaster.empty() ? "postmaster@" + mail_host_name(settings)
                                       : settings.postmaster;
}

} // namespace tolvane::host
