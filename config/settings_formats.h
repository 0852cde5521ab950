/*
 * settings_formats.h - the formats of the settings writer's lines, string
 * resources 200 to 222 of the module's string table, each with the name of its
 * id (FMT_*) and the keyword its line writes. The string table
 * (ui/resources.cpp) takes its rows 200 to 222 from here, and a format whose
 * "Keyword : " part does not name its keyword stops the build, so the writer can
 * never print one setting under another's name.
 *
 * Serves config/settings_writer.cpp (the ids it writes) and ui/resources.cpp
 * (the texts). Header only: constexpr data.
 */
#ifndef TV_CONFIG_SETTINGS_FORMATS_H
#define TV_CONFIG_SETTINGS_FORMATS_H

#include <cstddef>

#include "config/setting_keywords.h"
#include "platform/winrt.h"

/* The format ids, in the order of the string table. */
enum SettingsFormat {
    FMT_HOST = 200,
    FMT_FAILFILE,
    FMT_HELO,
    FMT_POLL,
    FMT_SCRATCH,
    FMT_RETURNLINES,
    FMT_SWITCH,
    FMT_TIMEOUT,
    FMT_FORM1,
    FMT_FORM2,
    FMT_FORM3,
    FMT_ESMTP,
    FMT_SERVER_PORT,
    FMT_SESSION_LOGGING,
    FMT_SESSION_LOGMODE,
    FMT_NAMESERVERS,
    FMT_LOGFILE,
    FMT_LOG_VERBOSE,
    FMT_DNS_TIMEOUT,
    FMT_DNS_RETRIES,
    FMT_TRANSCRIPTS,
    FMT_MAXTHREADS,
    FMT_SSLMODE,
    FMT_END
};

#define FMT_NO_KEYWORD (-1) /* a format that names no setting of the section */

/* One format: its id, its text and the keyword its line writes. */
struct SettingsFormatRow {
    int id;
    const char *text;
    int keyword;
};

inline constexpr SettingsFormatRow kSettingsFormats[] = {
    {FMT_HOST, "Host : %s\n", KW_HOST},
    {FMT_FAILFILE, "Failfile : %s\n", KW_FAILFILE},
    {FMT_HELO, "HELO : %s\n", KW_HELO},
    {FMT_POLL, "Poll : %ld\n", KW_POLL},
    {FMT_SCRATCH, "Scratch : %s\n", KW_SCRATCH},
    {FMT_RETURNLINES, "ReturnLines : %d\n", KW_RETURNLINES},
    {FMT_SWITCH, "Switch : %d\n", KW_SWITCH},
    {FMT_TIMEOUT, "Timeout : %u\n", KW_TIMEOUT},
    {FMT_FORM1, "Form1 : %d\n", FMT_NO_KEYWORD},
    {FMT_FORM2, "Form2 : %d\n", FMT_NO_KEYWORD},
    {FMT_FORM3, "Form3 : %d\n", FMT_NO_KEYWORD},
    {FMT_ESMTP, "ESMTP : %d\n", KW_ESMTP},
    {FMT_SERVER_PORT, "Server_Port : %d\n", KW_SERVER_PORT},
    {FMT_SESSION_LOGGING, "Session_logging : %s\n", KW_SESSION_LOGGING},
    {FMT_SESSION_LOGMODE, "Session_logmode : %d\n", KW_SESSION_LOGMODE},
    {FMT_NAMESERVERS, "Nameservers : %s\n", KW_NAMESERVERS},
    {FMT_LOGFILE, "Logfile : %s\n", KW_LOGFILE},
    {FMT_LOG_VERBOSE, "Log_Verbose : %d\n", KW_LOG_VERBOSE},
    {FMT_DNS_TIMEOUT, "DNS_Timeout : %d\n", KW_DNS_TIMEOUT},
    {FMT_DNS_RETRIES, "DNS_Retries : %d\n", KW_DNS_RETRIES},
    {FMT_TRANSCRIPTS, "Transcripts : %d\n", KW_TRANSCRIPTS},
    {FMT_MAXTHREADS, "MaxThreads : %d\n", KW_MAXTHREADS},
    {FMT_SSLMODE, "SSLMode : %d\n", KW_SSLMODE},
};
constexpr std::size_t kSettingsFormatCount = sizeof kSettingsFormats / sizeof kSettingsFormats[0];

// format_names_keyword - whether a format's text begins with the keyword (case
// ignored) and " : ", so that the INI reader reads its line back as that keyword.
constexpr bool format_names_keyword(const char *text, const char *keyword)
{
    for (; *keyword; text++, keyword++)
        if (upper_ascii(*text) != upper_ascii(*keyword))
            return false;
    return text[0] == ' ' && text[1] == ':' && text[2] == ' ';
}

// settings_formats_hold - every row stands at its id and names its keyword.
constexpr bool settings_formats_hold()
{
    if (kSettingsFormatCount != FMT_END - FMT_HOST)
        return false;
    for (std::size_t i = 0; i < kSettingsFormatCount; i++) {
        const SettingsFormatRow &row = kSettingsFormats[i];
        if (row.id != FMT_HOST + static_cast<int>(i))
            return false;
        if (row.keyword != FMT_NO_KEYWORD &&
            !format_names_keyword(row.text, module_keyword(row.keyword)))
            return false;
    }
    return true;
}
static_assert(settings_formats_hold(), "a settings format stands away from its id or keyword");

#endif
