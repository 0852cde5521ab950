/*
 * settings_table.h - every setting of the delivery module's two sections of
 * TOLVANE.INI, [TolvaneE] and [GENERAL], as one row: its keyword and index,
 * where the module keeps it, how a value text becomes it, its default and
 * range, its management variable (and whether a new value counts before the
 * module's next start, for `tolvane reload`), its line of the settings
 * writer, its field on the configuration sheet and what `tolvane init` writes
 * for it.
 *
 * The module makes from these rows its keyword tables, its settings record
 * (config/settings.h), the reading rules (config/settings.cpp), the management
 * variables (config/management.cpp), the writer's formats and lines
 * (config/settings_formats.h, config/settings_writer.cpp) and the sheet's
 * fields (ui/config_sheet.cpp). The host makes from them the rules of `tolvane
 * check` for these sections and the sections of the TOLVANE.INI that `init`
 * writes. The file describes the INI file that both read, as host_interface.h
 * describes the table both share: it includes nothing of either side, and the
 * module's member and storage columns are tokens the host never expands.
 *
 * The keyword texts, their order (the index) and the format ids are fixed by
 * the module's interface; the static_asserts below stop a build whose rows
 * break them. Header only: constexpr data.
 */
#ifndef TV_PLATFORM_SETTINGS_TABLE_H
#define TV_PLATFORM_SETTINGS_TABLE_H

#include <cstddef>
#include <cstdint>

/* Where the module keeps a setting: a text, a 32-bit number, a byte (its low
 * byte, widened with its sign when read), an unsigned 32-bit number, or held
 * elsewhere (by the network library, or by nothing at all). */
enum class SettingStorage : uint8_t { Text, Int, Byte, Unsigned, Held };

/* What a value must be for `tolvane check`. */
enum class SettingValue : uint8_t {
    Text,        /* anything */
    Number,      /* the leading decimal number, within [min, max] */
    HostName,    /* letters, digits, '-' and '.' (HELO also [address]) */
    NameServers, /* address[:port], [v6]:port, bare v6; at most 8 */
    LogFile,     /* a log file whose directory must exist */
    Directory,   /* a directory that must exist */
};

/* What an empty value text does to a text setting. */
enum class EmptyValue : uint8_t {
    Kept,           /* an empty, set text */
    Unsets,         /* unset, from the file and through the variable */
    UnsetsWhenRead, /* unset from the file; an empty, set text through the variable */
};

/* What the network library is handed. */
enum class NetworkHandOff : uint8_t { None, LogDirectory, LogMode, Timeout };

/* The management variable's type (its number is the interface's). */
enum class VariableType : uint8_t { None = 0, Text = 1, Int = 4, File = 13 };

/* When the settings writer writes the line. */
enum class WriterCondition : uint8_t {
    Always,
    WhenSet,          /* the text is set (an empty, set text too) */
    WhenNotEmpty,     /* the text is set and not empty */
    WithLogDirectory, /* the network library has a session-log directory */
};

/* The field of the configuration sheet's page "General". */
enum class SheetControl : uint8_t {
    None,
    Text,   /* shown as text, written as text */
    Number, /* shown in decimal, written as text */
    Count,  /* shown in decimal, written as the integer of its leading number */
    Check,  /* checked when not 0, written as 0 or 1 */
};

/* What `tolvane init` writes for the setting. */
enum class IniLine : uint8_t {
    None,        /* nothing */
    Default,     /* its comment and "KEY: default" */
    Value,       /* its comment and "KEY: ini_value" */
    CommentOnly, /* its comment alone: the setting stays absent */
    GivenByInit, /* its comment and "KEY: " with the value init is given */
};

struct SettingRow {
    const char *keyword;
    int index;
    SettingStorage storage;
    /* reading a value text (and writing the variable) */
    int32_t fallback = 0;      /* the default of a number */
    int32_t floor = INT32_MIN; /* a number below it is kept as it */
    bool flag = false;         /* a number is kept as 0 or 1 */
    EmptyValue empty = EmptyValue::Kept;
    bool upper = false; /* a text is kept in upper case */
    int max_chars = 0;  /* a text is cut to this many characters (0: no cut) */
    NetworkHandOff network = NetworkHandOff::None;
    /* `tolvane check` */
    SettingValue value = SettingValue::Text;
    int32_t min = 0;
    int32_t max = 0;
    /* the management variable "Config." and the keyword */
    VariableType variable = VariableType::None;
    uint32_t variable_floor = 0; /* written below it (compared as unsigned): kept as it */
    bool read_at_start = false;  /* a new value counts only from the module's next start */
    /* the settings writer: string resource format, and line (0: never written) */
    int format = 0;
    const char *format_text = nullptr;
    int writer_line = 0;
    WriterCondition written = WriterCondition::Always;
    /* the configuration sheet: control id, position when filled and when applied */
    int sheet_item = 0;
    SheetControl control = SheetControl::None;
    int sheet_fill = 0;
    int sheet_apply = 0;
    /* `tolvane init`: position in the section (0: not written) and the comment
     * above the line (lines apart by '\n', without the "; "; nullptr: none) */
    int ini_line = 0;
    IniLine ini = IniLine::None;
    const char *ini_value = nullptr;
    const char *comment = nullptr;
};

/*
 * The rows. X(KEYWORD, member, Storage, fields...): KEYWORD is the keyword and
 * the name of its index (KW_KEYWORD, GK_KEYWORD), member the ModuleSettings
 * member that keeps it, Storage a SettingStorage, the fields the rest of the
 * row by name, in the order SettingRow declares them.
 */
// clang-format off
#define TV_INT32_MAX 2147483647
#define TV_TOLVANEE_SETTINGS(X)                                                                   \
    X(SESSION_LOGGING, session_logging, Held,                                                     \
      .network = NetworkHandOff::LogDirectory, .value = SettingValue::Directory,                  \
      .variable = VariableType::Text,                                                             \
      .format = 213, .format_text = "Session_logging : %s\n", .writer_line = 2,                   \
      .written = WriterCondition::WithLogDirectory,                                               \
      .sheet_item = 108, .control = SheetControl::Text, .sheet_fill = 8, .sheet_apply = 11)       \
    X(SESSION_LOGMODE, session_logmode, Held,                                                     \
      .network = NetworkHandOff::LogMode, .value = SettingValue::Number, .min = 0, .max = 1,      \
      .variable = VariableType::Int,                                                              \
      .format = 214, .format_text = "Session_logmode : %d\n", .writer_line = 3,                   \
      .written = WriterCondition::WithLogDirectory,                                               \
      .sheet_item = 109, .control = SheetControl::Check, .sheet_fill = 7, .sheet_apply = 12)      \
    X(FAILFILE, failfile, Text,                                                                   \
      .variable = VariableType::File, .format = 201, .format_text = "Failfile : %s\n")            \
    X(HELO, helo, Text,                                                                           \
      .empty = EmptyValue::Unsets, .value = SettingValue::HostName,                               \
      .variable = VariableType::Text,                                                             \
      .format = 202, .format_text = "HELO : %s\n", .writer_line = 1,                              \
      .written = WriterCondition::WhenNotEmpty,                                                   \
      .sheet_item = 114, .control = SheetControl::Text, .sheet_fill = 1, .sheet_apply = 5,        \
      .ini_line = 13, .ini = IniLine::CommentOnly,                                                \
      .comment = "HELO - the name given in EHLO and HELO; without it MYNAME is given.")           \
    X(HOST, host, Text,                                                                           \
      .empty = EmptyValue::UnsetsWhenRead,                                                        \
      .variable = VariableType::Text, .format = 200, .format_text = "Host : %s\n")                \
    X(POLL, poll, Unsigned,                                                                       \
      .fallback = 30, .value = SettingValue::Number, .min = 0, .max = TV_INT32_MAX,               \
      .variable = VariableType::Int, .variable_floor = 5,                                         \
      .format = 203, .format_text = "Poll : %ld\n", .writer_line = 4,                             \
      .sheet_item = 101, .control = SheetControl::Number, .sheet_fill = 2, .sheet_apply = 1,     \
      .ini_line = 1, .ini = IniLine::Default,                                                     \
      .comment = "POLL - seconds between scans of the queue.")                                    \
    X(SCRATCH, scratch, Text,                                                                     \
      .variable = VariableType::Text, .format = 204, .format_text = "Scratch : %s\n")             \
    X(RETURNLINES, return_lines, Int,                                                             \
      .fallback = 20, .value = SettingValue::Number, .min = 0, .max = TV_INT32_MAX,               \
      .variable = VariableType::Int, .format = 205, .format_text = "ReturnLines : %d\n")          \
    X(SWITCH, none, Held,                                                                         \
      .format = 206, .format_text = "Switch : %d\n")                                              \
    X(TIMEOUT, timeout, Int,                                                                      \
      .fallback = 30, .network = NetworkHandOff::Timeout,                                         \
      .value = SettingValue::Number, .min = 1, .max = TV_INT32_MAX,                               \
      .variable = VariableType::Int,                                                              \
      .format = 207, .format_text = "Timeout : %u\n", .writer_line = 5,                           \
      .sheet_item = 103, .control = SheetControl::Number, .sheet_fill = 3, .sheet_apply = 2,      \
      .ini_line = 2, .ini = IniLine::Default,                                                     \
      .comment = "TIMEOUT - seconds the network waits for a server before it gives up.")          \
    X(ESMTP, esmtp, Byte,                                                                         \
      .fallback = 1, .value = SettingValue::Number, .min = 0, .max = 1,                           \
      .variable = VariableType::Int, .format = 211, .format_text = "ESMTP : %d\n",                \
      .ini_line = 4, .ini = IniLine::Default,                                                     \
      .comment = "ESMTP - 1 introduces the client with EHLO, 0 with HELO only.")                  \
    X(SERVER_PORT, server_port, Int,                                                              \
      .fallback = 25, .value = SettingValue::Number, .min = 1, .max = 65535,                      \
      .format = 212, .format_text = "Server_Port : %d\n",                                         \
      .ini_line = 5, .ini = IniLine::Default,                                                     \
      .comment = "SERVER_PORT - the port of the mail servers.")                                   \
    X(NAMESERVERS, nameservers, Text,                                                             \
      .empty = EmptyValue::UnsetsWhenRead, .value = SettingValue::NameServers,                    \
      .variable = VariableType::Text,                                                             \
      .format = 215, .format_text = "Nameservers : %s\n", .writer_line = 6,                       \
      .written = WriterCondition::WhenSet,                                                        \
      .sheet_item = 102, .control = SheetControl::Text, .sheet_fill = 6, .sheet_apply = 6,        \
      .ini_line = 10, .ini = IniLine::CommentOnly,                                                \
      .comment = "NAMESERVERS - name servers to ask, separated by commas, each an address with\n" \
                 "an optional port behind a colon; without it the system's resolvers are used.")  \
    X(LOGFILE, logfile, Text,                                                                     \
      .value = SettingValue::LogFile, .variable = VariableType::File,                             \
      .format = 216, .format_text = "Logfile : %s\n", .writer_line = 7,                           \
      .written = WriterCondition::WhenSet,                                                        \
      .sheet_item = 110, .control = SheetControl::Text, .sheet_fill = 9, .sheet_apply = 7,        \
      .ini_line = 11, .ini = IniLine::Value, .ini_value = "logs/tolvanee.log",                    \
      .comment = "LOGFILE - the module's general log, relative to this directory; strftime\n"     \
                 "date fields may be used.")                                                      \
    X(LOG_VERBOSE, log_verbose, Byte,                                                             \
      .fallback = 0, .value = SettingValue::Number, .min = 0, .max = 1,                           \
      .variable = VariableType::Int,                                                              \
      .format = 217, .format_text = "Log_Verbose : %d\n", .writer_line = 8,                       \
      .sheet_item = 111, .control = SheetControl::Check, .sheet_fill = 10, .sheet_apply = 8,      \
      .ini_line = 12, .ini = IniLine::Default,                                                    \
      .comment = "LOG_VERBOSE - 1 writes the SMTP dialogue into the general log.")                \
    X(DNS_TIMEOUT, dns_timeout, Int,                                                              \
      .fallback = 20, .value = SettingValue::Number, .min = 1, .max = 600,                        \
      .variable = VariableType::Int, .read_at_start = true,                                       \
      .format = 218, .format_text = "DNS_Timeout : %d\n", .writer_line = 9,                       \
      .sheet_item = 112, .control = SheetControl::Number, .sheet_fill = 4, .sheet_apply = 3,      \
      .ini_line = 8, .ini = IniLine::Default,                                                     \
      .comment = "DNS_TIMEOUT and DNS_RETRIES - seconds and tries of each name server query.")    \
    X(DNS_RETRIES, dns_retries, Int, /* under the comment of DNS_TIMEOUT */                       \
      .fallback = 4, .value = SettingValue::Number, .min = 1, .max = 20,                          \
      .variable = VariableType::Int, .read_at_start = true,                                       \
      .format = 219, .format_text = "DNS_Retries : %d\n", .writer_line = 10,                      \
      .sheet_item = 113, .control = SheetControl::Number, .sheet_fill = 5, .sheet_apply = 4,      \
      .ini_line = 9, .ini = IniLine::Default)                                                     \
    X(TRANSCRIPTS, transcripts, Int,                                                              \
      .fallback = 1, .value = SettingValue::Number, .min = 0, .max = 1,                           \
      .variable = VariableType::Int,                                                              \
      .format = 220, .format_text = "Transcripts : %d\n", .writer_line = 11,                      \
      .sheet_item = 115, .control = SheetControl::Check, .sheet_fill = 11, .sheet_apply = 9,      \
      .ini_line = 7, .ini = IniLine::Default,                                                     \
      .comment = "TRANSCRIPTS - 1 honours X-Transcript-To requests of senders, 0 ignores them.")  \
    X(MAXTHREADS, max_threads, Int,                                                               \
      .fallback = 10, .floor = 1, .value = SettingValue::Number, .min = 1, .max = TV_INT32_MAX,   \
      .variable = VariableType::Int,                                                              \
      .format = 221, .format_text = "MaxThreads : %d\n", .writer_line = 12,                       \
      .sheet_item = 116, .control = SheetControl::Count, .sheet_fill = 12, .sheet_apply = 10,     \
      .ini_line = 3, .ini = IniLine::Default,                                                     \
      .comment = "MAXTHREADS - deliveries running at the same time.")                             \
    X(SSLMODE, ssl_mode, Int,                                                                     \
      .fallback = 0, .value = SettingValue::Number, .min = 0, .max = 3,                           \
      .variable = VariableType::Int,                                                              \
      .format = 222, .format_text = "SSLMode : %d\n", .writer_line = 13,                          \
      .ini_line = 6, .ini = IniLine::Value, .ini_value = "2",                                     \
      .comment = "SSLMODE - 0 never uses STARTTLS, 1 only where the access list permits or\n"     \
                 "requires it, 2 whenever the server offers it (unless the list forbids it).\n"   \
                 "A new installation encrypts whenever the server can (2) - opportunistic\n"      \
                 "STARTTLS, as mail between servers is sent today; a server without STARTTLS\n"   \
                 "still gets its mail in the clear. Where STARTTLS fails, the server is left\n"   \
                 "alone for ten minutes and its mail goes to another exchanger or waits for\n"    \
                 "the next try. Certificates are not verified (the module knows only the\n"       \
                 "server's address), so this keeps mail from being read on the wire, not from\n"  \
                 "a server that pretends. Without this line the module's default is 0.")          \
    X(PIPELINING, pipelining, Int, /* ours, after the interface's own */                          \
      .fallback = 0, .flag = true, .value = SettingValue::Number, .min = 0, .max = 1)

#define TV_GENERAL_SETTINGS(X)                                                                    \
    X(DEBUG, debug, Int,                                                                          \
      .value = SettingValue::Number, .min = -TV_INT32_MAX - 1, .max = TV_INT32_MAX)               \
    X(FILE_API, file_api, Byte, .value = SettingValue::Number, .min = 0, .max = 255)              \
    X(MYNAME, myname, Text,                                                                       \
      .value = SettingValue::HostName, .ini_line = 1, .ini = IniLine::GivenByInit,                \
      .comment = "MYNAME is the name of this mail host. It introduces the host to other\n"        \
                 "servers when HELO is not set, completes sender addresses without a domain\n"    \
                 "and names the host in its reports.")                                            \
    X(MAILQUEUE, mailqueue, Text, .upper = true)                                                  \
    X(TIMEZONE, timezone, Text, .max_chars = 14)                                                  \
    X(SMTPQUEUE, smtpqueue, Text, .upper = true)
// clang-format on

/* The [TolvaneE] keywords, by index. */
enum ModuleKeyword {
#define TV_KEYWORD_INDEX(KEYWORD, ...) KW_##KEYWORD,
    TV_TOLVANEE_SETTINGS(TV_KEYWORD_INDEX) KW_MODULE_COUNT
};
/* The [GENERAL] keywords, by index. */
enum GeneralKeyword {
#undef TV_KEYWORD_INDEX
#define TV_KEYWORD_INDEX(KEYWORD, ...) GK_##KEYWORD,
    TV_GENERAL_SETTINGS(TV_KEYWORD_INDEX) GK_GENERAL_COUNT
};
#undef TV_KEYWORD_INDEX

#define TV_TOLVANEE_ROW(KEYWORD, member, STORAGE, ...)                                             \
    SettingRow{.keyword = #KEYWORD,                                                                \
               .index = KW_##KEYWORD,                                                              \
               .storage = SettingStorage::STORAGE,                                                 \
               __VA_ARGS__},
#define TV_GENERAL_ROW(KEYWORD, member, STORAGE, ...)                                              \
    SettingRow{.keyword = #KEYWORD,                                                                \
               .index = GK_##KEYWORD,                                                              \
               .storage = SettingStorage::STORAGE,                                                 \
               __VA_ARGS__},
inline constexpr SettingRow kModuleSettingRows[] = {TV_TOLVANEE_SETTINGS(TV_TOLVANEE_ROW)};
inline constexpr SettingRow kGeneralSettingRows[] = {TV_GENERAL_SETTINGS(TV_GENERAL_ROW)};
#undef TV_TOLVANEE_ROW
#undef TV_GENERAL_ROW

/* The settings formats 200 to 222 that name no keyword, and the last id. */
#define SETTINGS_FORMAT_FIRST 200
#define SETTINGS_FORMAT_LAST  222
struct FormatOfNoSetting {
    int id;
    const char *text;
};
inline constexpr FormatOfNoSetting kFormatsOfNoSetting[] = {
    {208, "Form1 : %d\n"},
    {209, "Form2 : %d\n"},
    {210, "Form3 : %d\n"},
};

/* ---- compile-time rules of the rows ----------------------------------------- */

/* upper_ascii - a letter in upper case, as the keyword comparisons fold case. */
constexpr char upper_ascii(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

/* same_keyword - whether two texts are equal, case ignored (as the INI reader
 * and the management variables compare names). */
constexpr bool same_keyword(const char *a, const char *b)
{
    for (; *a && *b; a++, b++)
        if (upper_ascii(*a) != upper_ascii(*b))
            return false;
    return *a == *b;
}

/* format_names_keyword - whether a format's text begins with the keyword (case
 * ignored) and " : ", so that the INI reader reads its line back as that keyword. */
constexpr bool format_names_keyword(const char *text, const char *keyword)
{
    for (; *keyword; text++, keyword++)
        if (upper_ascii(*text) != upper_ascii(*keyword))
            return false;
    return text[0] == ' ' && text[1] == ':' && text[2] == ' ';
}

/* positions_are_dense - the rows' non-zero values of a position column are 1 to
 * n, each once. */
template <std::size_t N>
constexpr bool positions_are_dense(const SettingRow (&rows)[N], int SettingRow::*position)
{
    int highest = 0, count = 0;
    for (const SettingRow &row : rows)
        if (row.*position > 0) {
            count++;
            highest = row.*position > highest ? row.*position : highest;
            for (const SettingRow &other : rows)
                if (&other != &row && other.*position == row.*position)
                    return false;
        }
    return highest == count;
}

/* rows_hold - every row stands at its index; numbers have a range that holds
 * their default; a format names its keyword; a sheet field has a variable. */
template <std::size_t N>
constexpr bool rows_hold(const SettingRow (&rows)[N])
{
    for (std::size_t i = 0; i < N; i++) {
        const SettingRow &row = rows[i];
        if (row.index != static_cast<int>(i))
            return false;
        if (row.value == SettingValue::Number && row.storage != SettingStorage::Held &&
            (row.fallback < row.min || row.fallback > row.max || row.min > row.max))
            return false;
        if (row.format != 0 && !format_names_keyword(row.format_text, row.keyword))
            return false;
        if (row.writer_line != 0 && row.format == 0)
            return false;
        if (row.control != SheetControl::None && row.variable == VariableType::None)
            return false;
        if ((row.ini == IniLine::Value) != (row.ini_value != nullptr) ||
            (row.ini == IniLine::None) != (row.ini_line == 0))
            return false;
    }
    return positions_are_dense(rows, &SettingRow::writer_line) &&
           positions_are_dense(rows, &SettingRow::sheet_fill) &&
           positions_are_dense(rows, &SettingRow::sheet_apply) &&
           positions_are_dense(rows, &SettingRow::ini_line);
}

/* formats_cover_their_ids - every id of 200 to 222 is a format of one row or
 * of kFormatsOfNoSetting, once. */
constexpr bool formats_cover_their_ids()
{
    for (int id = SETTINGS_FORMAT_FIRST; id <= SETTINGS_FORMAT_LAST; id++) {
        int found = 0;
        for (const SettingRow &row : kModuleSettingRows)
            found += row.format == id ? 1 : 0;
        for (const FormatOfNoSetting &f : kFormatsOfNoSetting)
            found += f.id == id ? 1 : 0;
        if (found != 1)
            return false;
    }
    return true;
}

static_assert(KW_MODULE_COUNT == 21 && GK_GENERAL_COUNT == 6, "the interface's keyword count");
static_assert(rows_hold(kModuleSettingRows), "a [TolvaneE] row breaks a rule of the table");
static_assert(rows_hold(kGeneralSettingRows), "a [GENERAL] row breaks a rule of the table");
static_assert(formats_cover_their_ids(), "a settings format id is missing or stands twice");

/* module_keyword - the text of a [TolvaneE] keyword. */
constexpr const char *module_keyword(int index)
{
    return kModuleSettingRows[index].keyword;
}

#endif
