/*
 * settings_writer.cpp - writes the module's current settings back into the
 * [TolvaneE] section of TOLVANE.INI, through the host.
 *
 * The module never edits TOLVANE.INI itself: write_settings prints up to
 * thirteen "Keyword : value" lines, each with a format of the module's string
 * table (200 to 222), into TECONFIG.$$$ in the base directory, asks the host to
 * merge that file into the section, and deletes the file again. In order:
 * HELO (when set and not empty), Session_logging and Session_logmode (when the
 * network library has a session-log directory), Poll, Timeout, Nameservers
 * (when set), Logfile (when set), Log_Verbose, DNS_Timeout, DNS_Retries,
 * Transcripts, MaxThreads, SSLMode - the writer columns of the settings rows
 * (platform/settings_table.h). HOST, FAILFILE, SCRATCH, RETURNLINES, SWITCH,
 * ESMTP, SERVER_PORT, PIPELINING and [GENERAL] are never written.
 *
 * A text value is written up to its first line break, so that one setting can
 * never become a second line (and a second key) in the section.
 *
 * Serves the command "Config.Save" of the management variables. Runs on the
 * host thread that delivers the command and reads the settings without a lock.
 * Return contract: none; a temporary file that cannot be created (or written
 * in full) skips the save silently, and the host's merge result is not looked
 * at; the temporary file is deleted in any case. Talks to the
 * base library (pth_make_path), the network library (tcp_get_global_logging),
 * the host (merge_config_section), the string table and the runtime layer
 * (wr_delete_file).
 */
#include "config/settings_writer.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "config/settings.h"
#include "config/settings_formats.h"
#include "core/host_interface.h"
#include "core/network_library.h"
#include "core/text_util.h"
#include "platform/baselib.h"
#include "platform/winrt.h"
#include "ui/resources.h"

namespace {

#define WRITER_FORMAT_SIZE 256

// write_text_line - a text setting's line, the value cut at its first line break.
void write_text_line(FILE *file, int string_id, const char *text)
{
    size_t n = std::strcspn(text, "\r\n");
    if (text[n] == '\0') {
        write_resource_line(file, string_id, text);
        return;
    }
    char *cut = heap_text(text, n);
    if (!cut)
        return;
    write_resource_line(file, string_id, cut);
    std::free(cut);
}

} // namespace

// write_resource_line - print the value with the format of string resource id.
void write_resource_line(FILE *file, int string_id, ...)
{
    if (!file)
        return;
    char format[WRITER_FORMAT_SIZE];
    if (load_module_string(string_id, format, sizeof format) <= 0)
        return;
    va_list args;
    va_start(args, string_id);
    std::vfprintf(file, format, args);
    va_end(args);
}

namespace {

// write_row - one line of the writer: its condition, its value and the
// conversion its format takes.
void write_row(FILE *file, const SettingRow &row, const char *log_dir, int log_mode)
{
    const SettingPlace &place = kModuleSettingPlaces[row.index];
    if (row.written == WriterCondition::WithLogDirectory && !log_dir[0])
        return;
    if (writes_text(row)) {
        const char *text = row.network == NetworkHandOff::LogDirectory
                               ? log_dir
                               : setting_text(text_setting(place));
        if (text && (text[0] || row.written != WriterCondition::WhenNotEmpty))
            write_text_line(file, row.format, text);
        return;
    }
    int32_t number = row.network == NetworkHandOff::LogMode ? log_mode : setting_number(place);
    switch (format_conversion(row.format_text)) {
    case 'l': /* as a signed 32-bit number, so that every value reads back as it was */
        write_resource_line(file, row.format, static_cast<long>(number));
        break;
    case 'u':
        write_resource_line(file, row.format, static_cast<unsigned>(number));
        break;
    default:
        write_resource_line(file, row.format, static_cast<int>(number));
        break;
    }
}

} // namespace

// write_settings - write the section's lines and have the host merge them.
void write_settings()
{
    char path[TV_PATH_MAX];
    if (!pth_make_path(path, "base:", "TECONFIG.$$$"))
        return;
    FILE *file = std::fopen(path, "w");
    if (!file)
        return;

    char log_dir[TV_PATH_MAX];
    log_dir[0] = '\0';
    int log_mode = g_net.tcp_get_global_logging(g_tcp_instance, log_dir);
    log_dir[sizeof log_dir - 1] = '\0';
    for (int keyword : kWriterLines)
        write_row(file, kModuleSettingRows[keyword], log_dir, log_mode);
    bool written = !std::ferror(file);
    written = std::fclose(file) == 0 && written;

    /* A file cut short by a failed write is not merged: it could carry a
     * partial value into TOLVANE.INI. */
    if (written && g_host && g_host->merge_config_section)
        g_host->merge_config_section("[TolvaneE]", path);
    wr_delete_file(path);
}
