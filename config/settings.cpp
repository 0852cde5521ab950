/*
 * settings.cpp - the module's settings (g_settings), their reading from the
 * [GENERAL] and [TolvaneE] sections of TOLVANE.INI, and apply_setting, the one
 * place where a keyword and its value text become a setting.
 *
 * Conversion rules, each a column of the setting's row in
 * platform/settings_table.h: a number is the leading decimal number of the
 * value text (0 when there is none; out-of-range values saturate at the 32-bit
 * limits); the byte settings ESMTP, LOG_VERBOSE and FILE_API keep its low
 * byte; MAXTHREADS is at least 1 (the row's floor). A text is a heap copy of
 * the value (in upper case, or cut, where the row says so). The session-log
 * settings and TIMEOUT are handed to the network library; TIMEOUT only when the
 * file names it, so that the library otherwise keeps its own default.
 *
 * Text settings are replaced while the poller and the delivery threads read
 * them: a replaced text is retired onto a list that lives until the end of the
 * process, never freed while the module runs, and the pointer is swapped
 * atomically. A reader that took setting_text() once may keep using the text.
 * The retired texts cost memory only when the administrator changes a text,
 * and each change retires one copy.
 *
 * Serves _tpmi_init (read_settings), the management variables (apply rules,
 * replace_text_setting) and every reader of g_settings.
 * Return contract: read_settings 1 when both sections were read, else 0 after a
 * fatal message in the console history; apply_setting 1 applied, 0 unknown
 * keyword or section, -1 no section; find_section 1 found (the file positioned
 * after the header), else 0. Talks to the base library (pth_make_path,
 * parse_line, trim_newline, bounded formatting), the network library through
 * g_net, and the console history.
 */
#include "config/settings.h"

#include <strings.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/network_library.h"
#include "core/text_util.h"
#include "diag/console_history.h"
#include "platform/baselib.h"

namespace {

/* ---- retired texts ------------------------------------------------------------ */

struct RetiredText {
    RetiredText *next;
    const char *text;
};

std::mutex g_retired_mutex;
RetiredText *g_retired = nullptr;

// retire_text - keep an old text alive until the end of the process.
void retire_text(const char *text)
{
    if (!text)
        return;
    RetiredText *node = static_cast<RetiredText *>(std::malloc(sizeof(RetiredText)));
    if (!node)
        return; /* without memory the text is simply never freed */
    node->text = text;
    std::lock_guard<std::mutex> guard(g_retired_mutex);
    node->next = g_retired;
    g_retired = node;
}

} // namespace

/* Defined after the retired list it hands its texts to when it is destroyed. */
ModuleSettings g_settings;

// ~TextSetting - the text in hand is retired, never freed while the module runs.
TextSetting::~TextSetting()
{
    retire_text(value.load(std::memory_order_acquire));
}

namespace {

/* ---- keyword lookup and the rules of a row ---------------------------------- */

// keyword_index - the index of keyword in a table of rows, case ignored; -1
// when absent.
template <std::size_t N>
int keyword_index(const SettingRow (&rows)[N], const char *keyword)
{
    for (const SettingRow &row : rows)
        if (strcasecmp(row.keyword, keyword) == 0)
            return row.index;
    return -1;
}

// apply_row - a value text turned into the setting of its row: handed to the
// network library, copied as a text, or converted to its leading number.
void apply_row(const SettingRow &row, const SettingPlace &place, const char *value)
{
    switch (row.network) {
    case NetworkHandOff::LogDirectory:
        g_net.tcp_set_global_logging(g_tcp_instance, value, "TE", -1);
        return;
    case NetworkHandOff::LogMode:
        g_net.tcp_set_global_logging(g_tcp_instance, nullptr, "TE", leading_number(value));
        return;
    default:
        break;
    }
    if (row.storage == SettingStorage::Held)
        return; /* SWITCH: accepted, used by nothing */
    if (row.storage == SettingStorage::Text) {
        bool unset = row.empty != EmptyValue::Kept && value[0] == '\0';
        replace_text_setting(text_setting(place), unset ? nullptr : value, row.upper,
                             row.max_chars);
        return;
    }
    store_setting_number(row, place, leading_number(value));
    if (row.network == NetworkHandOff::Timeout)
        g_net.tcp_set_global(g_tcp_instance, TCP_OPT_TIMEOUT, setting_number(place));
}

// apply_in - one keyword of a section's rows; 0 when it is not among them.
template <std::size_t N>
int apply_in(const SettingRow (&rows)[N], const SettingPlace (&places)[N], const char *keyword,
             const char *value)
{
    int index = keyword_index(rows, keyword);
    if (index < 0)
        return 0;
    apply_row(rows[index], places[index], value);
    return 1;
}

// read_section_lines - apply every "keyword: value" line up to the next
// section header; warn about keywords the section does not know when asked.
void read_section_lines(FILE *file, const char *section, bool warn_unknown)
{
    char line[SETTINGS_LINE_CHARS + 1];
    char keyword[SETTINGS_LINE_CHARS + 1];
    char value[SETTINGS_LINE_CHARS + 1];
    while (std::fgets(line, sizeof line, file)) {
        if (line[0] == '[')
            break;
        if (!parse_line(line, keyword, sizeof keyword, value, sizeof value, ':'))
            continue;
        if (apply_setting(section, keyword, value) <= 0 && warn_unknown)
            format_message("Warning: unknown keyword '%s' in TOLVANE.INI.\n", keyword);
    }
}

} // namespace

// leading_number - the leading decimal number of text (0 when there is none),
// saturated at the 32-bit limits.
int32_t leading_number(const char *text)
{
    if (!text)
        return 0;
    char *end = nullptr;
    long long n = std::strtoll(text, &end, 10);
    if (end == text)
        return 0;
    if (n > INT32_MAX)
        return INT32_MAX;
    if (n < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(n);
}

// low_byte - the low byte of a number, as the signed byte settings keep it.
int8_t low_byte(int32_t value)
{
    return static_cast<int8_t>(static_cast<uint8_t>(value & 0xff));
}

// setting_number - a number setting as a 32-bit value.
int32_t setting_number(const SettingPlace &place)
{
    const ModuleSettings &s = g_settings;
    if (place.number)
        return (s.*place.number).load();
    if (place.byte)
        return (s.*place.byte).load();
    if (place.unsigned_number)
        return static_cast<int32_t>((s.*place.unsigned_number).load());
    return 0;
}

// store_setting_number - value by the row's rules into its number setting.
void store_setting_number(const SettingRow &row, const SettingPlace &place, int32_t value)
{
    ModuleSettings &s = g_settings;
    if (value < row.floor)
        value = row.floor;
    if (row.flag)
        value = value != 0 ? 1 : 0;
    if (place.number)
        (s.*place.number).store(value);
    else if (place.byte)
        (s.*place.byte).store(low_byte(value));
    else if (place.unsigned_number)
        (s.*place.unsigned_number).store(static_cast<uint32_t>(value));
}

// text_setting - the text setting a place names.
TextSetting &text_setting(const SettingPlace &place)
{
    return g_settings.*place.text;
}

// replace_text_setting - a fresh copy takes the old text's place; the old text
// is retired, never freed while the module runs.
void replace_text_setting(TextSetting &setting, const char *text, bool upper, int max_chars)
{
    char *copy = nullptr;
    if (text) {
        size_t n = std::strlen(text);
        if (max_chars > 0 && n > static_cast<size_t>(max_chars))
            n = static_cast<size_t>(max_chars);
        copy = heap_text(text, n);
        if (!copy)
            return; /* without memory the setting keeps its old text */
        for (size_t i = 0; upper && i < n; i++)
            copy[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(copy[i])));
    }
    const char *old = setting.value.exchange(copy, std::memory_order_acq_rel);
    retire_text(old);
}

// free_retired_settings - free every retired text; only when no reader is left.
void free_retired_settings()
{
    RetiredText *list;
    {
        std::lock_guard<std::mutex> guard(g_retired_mutex);
        list = g_retired;
        g_retired = nullptr;
    }
    while (list) {
        RetiredText *next = list->next;
        std::free(const_cast<char *>(list->text));
        std::free(list);
        list = next;
    }
}

// reset_settings - every setting back to the default its member gives it;
// the texts in hand are retired by their destructors.
void reset_settings()
{
    std::destroy_at(&g_settings);
    std::construct_at(&g_settings);
}

// apply_setting - turn a keyword and its value text into a setting of section.
int apply_setting(const char *section, const char *keyword, const char *value)
{
    if (!section)
        return -1;
    if (!keyword)
        return 0;
    if (!value)
        value = "";
    char bracketed[64];
    if (section[0] != '[') {
        bounded_format(bracketed, sizeof bracketed, nullptr, "[%.50s]", section);
        section = bracketed;
    }
    if (strcasecmp(section, "[TolvaneE]") == 0)
        return apply_in(kModuleSettingRows, kModuleSettingPlaces, keyword, value);
    if (strcasecmp(section, "[GENERAL]") == 0)
        return apply_in(kGeneralSettingRows, kGeneralSettingPlaces, keyword, value);
    return 0;
}

// find_section - position the file after the first "[name]" line, case ignored.
int find_section(FILE *file, const char *name)
{
    if (!file || !name)
        return 0;
    std::rewind(file);
    char line[SETTINGS_LINE_CHARS + 1];
    while (std::fgets(line, sizeof line, file)) {
        if (line[0] != '[')
            continue;
        trim_newline(line);
        size_t n = std::strlen(line);
        if (n > 0)
            line[n - 1] = '\0'; /* the closing bracket */
        const char *inside = n > 1 ? line + 1 : "";
        if (strcasecmp(inside, name) == 0)
            return 1;
    }
    return 0;
}

// read_settings - read [GENERAL] and [TolvaneE] from TOLVANE.INI.
int read_settings()
{
    char path[TV_PATH_MAX];
    FILE *file = nullptr;
    if (pth_make_path(path, "base:", "TOLVANE.INI"))
        file = std::fopen(path, "r");
    if (!file) {
        format_message("\n\nFatal error: unable to open TOLVANE.INI\n");
        return 0;
    }

    if (!find_section(file, "GENERAL")) {
        format_message("\n\nFatal error: no GENERAL section in TOLVANE.INI.\n");
        std::fclose(file);
        return 0;
    }
    read_section_lines(file, "GENERAL", false);
    if (!setting_text(g_settings.smtpqueue) && setting_text(g_settings.mailqueue))
        replace_text_setting(g_settings.smtpqueue, setting_text(g_settings.mailqueue), true);

    if (!find_section(file, "TolvaneE")) {
        format_message("\nFatal error: no TOLVANEE section in TOLVANE.INI\n");
        std::fclose(file);
        return 0;
    }
    read_section_lines(file, "TOLVANEE", true);

    std::fclose(file);
    return 1;
}
