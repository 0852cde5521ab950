/*
 * settings_formats.h - the formats of the settings writer's lines, string
 * resources 200 to 222 of the module's string table in the order of their ids,
 * made from the format columns of the settings rows (platform/settings_table.h)
 * and the three formats that name no setting. A format whose "Keyword : " part
 * does not name its row's keyword stops the build there, so the writer can
 * never print one setting under another's name.
 *
 * Serves config/settings_writer.cpp (the lines it writes, in their order) and
 * ui/resources.cpp (the texts). Header only: constexpr data.
 */
#ifndef TV_CONFIG_SETTINGS_FORMATS_H
#define TV_CONFIG_SETTINGS_FORMATS_H

#include <array>
#include <cstddef>

#include "platform/settings_table.h"

/* One format of the string table: its id and its text. */
struct SettingsFormatRow {
    int id;
    const char *text;
};

constexpr std::size_t kSettingsFormatCount = SETTINGS_FORMAT_LAST - SETTINGS_FORMAT_FIRST + 1;

// settings_formats - the formats by id, from the rows and kFormatsOfNoSetting.
constexpr std::array<SettingsFormatRow, kSettingsFormatCount> settings_formats()
{
    std::array<SettingsFormatRow, kSettingsFormatCount> formats{};
    for (const SettingRow &row : kModuleSettingRows)
        if (row.format != 0)
            formats[static_cast<std::size_t>(row.format - SETTINGS_FORMAT_FIRST)] = {
                row.format, row.format_text};
    for (const FormatOfNoSetting &f : kFormatsOfNoSetting)
        formats[static_cast<std::size_t>(f.id - SETTINGS_FORMAT_FIRST)] = {f.id, f.text};
    return formats;
}
inline constexpr std::array<SettingsFormatRow, kSettingsFormatCount> kSettingsFormats =
    settings_formats();

/* The writer's lines: the [TolvaneE] keyword index of each, in the order written. */
constexpr int kWriterLineCount = 13;
constexpr std::array<int, kWriterLineCount> writer_lines()
{
    std::array<int, kWriterLineCount> lines{};
    for (const SettingRow &row : kModuleSettingRows)
        if (row.writer_line > 0)
            lines[static_cast<std::size_t>(row.writer_line - 1)] = row.index;
    return lines;
}
inline constexpr std::array<int, kWriterLineCount> kWriterLines = writer_lines();

// writer_lines_hold - as many lines as the rows give positions.
constexpr bool writer_lines_hold()
{
    int count = 0;
    for (const SettingRow &row : kModuleSettingRows)
        count += row.writer_line > 0 ? 1 : 0;
    return count == kWriterLineCount;
}
static_assert(writer_lines_hold(), "the settings writer writes thirteen lines");

/* The conversion of a format: 's' a text, 'l' a long, 'u' an unsigned, 'd' an int. */
constexpr char format_conversion(const char *text)
{
    for (; *text; text++)
        if (*text == '%')
            return text[1] == 'l' ? 'l' : text[1];
    return '\0';
}

// writes_text - whether a row's line carries a text.
constexpr bool writes_text(const SettingRow &row)
{
    return row.storage == SettingStorage::Text || row.network == NetworkHandOff::LogDirectory;
}

// conversions_fit - every written format converts what its row keeps.
constexpr bool conversions_fit()
{
    for (const SettingRow &row : kModuleSettingRows)
        if (row.writer_line > 0 && writes_text(row) != (format_conversion(row.format_text) == 's'))
            return false;
    return true;
}
static_assert(conversions_fit(), "a written format does not convert what its setting keeps");

#endif
