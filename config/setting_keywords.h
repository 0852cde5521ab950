/*
 * setting_keywords.h - the keyword tables of the module's two sections of
 * TOLVANE.INI, each keyword as one row that carries its index's name: [TolvaneE]
 * (KW_*) and [GENERAL] (GK_*). The texts and their order are fixed by the
 * module's interface; a row that does not stand at the index of its name stops
 * the build, so code names a keyword by KW_* and never by its position.
 *
 * Serves config/settings.cpp (apply_setting's lookup and switch), the
 * management variables and the settings writer (which check their own rows
 * against these keywords at compile time). Header only: the tables are
 * constexpr data.
 */
#ifndef TV_CONFIG_SETTING_KEYWORDS_H
#define TV_CONFIG_SETTING_KEYWORDS_H

#include <cstddef>

/* The [TolvaneE] keywords, by index. */
enum ModuleKeyword {
    KW_SESSION_LOGGING,
    KW_SESSION_LOGMODE,
    KW_FAILFILE,
    KW_HELO,
    KW_HOST,
    KW_POLL,
    KW_SCRATCH,
    KW_RETURNLINES,
    KW_SWITCH,
    KW_TIMEOUT,
    KW_ESMTP,
    KW_SERVER_PORT,
    KW_NAMESERVERS,
    KW_LOGFILE,
    KW_LOG_VERBOSE,
    KW_DNS_TIMEOUT,
    KW_DNS_RETRIES,
    KW_TRANSCRIPTS,
    KW_MAXTHREADS,
    KW_SSLMODE,
    KW_PIPELINING, /* ours, after the interface's own */
    KW_MODULE_COUNT
};

/* The [GENERAL] keywords, by index. */
enum GeneralKeyword {
    GK_DEBUG,
    GK_FILE_API,
    GK_MYNAME,
    GK_MAILQUEUE,
    GK_TIMEZONE,
    GK_SMTPQUEUE,
    GK_GENERAL_COUNT
};

/* One keyword: the name of its index and its text. */
struct KeywordRow {
    int index;
    const char *text;
};

inline constexpr KeywordRow kModuleKeywords[] = {
    {KW_SESSION_LOGGING, "SESSION_LOGGING"},
    {KW_SESSION_LOGMODE, "SESSION_LOGMODE"},
    {KW_FAILFILE, "FAILFILE"},
    {KW_HELO, "HELO"},
    {KW_HOST, "HOST"},
    {KW_POLL, "POLL"},
    {KW_SCRATCH, "SCRATCH"},
    {KW_RETURNLINES, "RETURNLINES"},
    {KW_SWITCH, "SWITCH"},
    {KW_TIMEOUT, "TIMEOUT"},
    {KW_ESMTP, "ESMTP"},
    {KW_SERVER_PORT, "SERVER_PORT"},
    {KW_NAMESERVERS, "NAMESERVERS"},
    {KW_LOGFILE, "LOGFILE"},
    {KW_LOG_VERBOSE, "LOG_VERBOSE"},
    {KW_DNS_TIMEOUT, "DNS_TIMEOUT"},
    {KW_DNS_RETRIES, "DNS_RETRIES"},
    {KW_TRANSCRIPTS, "TRANSCRIPTS"},
    {KW_MAXTHREADS, "MAXTHREADS"},
    {KW_SSLMODE, "SSLMODE"},
    {KW_PIPELINING, "PIPELINING"},
};

inline constexpr KeywordRow kGeneralKeywords[] = {
    {GK_DEBUG, "DEBUG"},         {GK_FILE_API, "FILE_API"}, {GK_MYNAME, "MYNAME"},
    {GK_MAILQUEUE, "MAILQUEUE"}, {GK_TIMEZONE, "TIMEZONE"}, {GK_SMTPQUEUE, "SMTPQUEUE"},
};

/* rows_stand_at_their_index - every row of a table whose rows carry the name of
 * their index (an `index` member) stands at that index, and there are count. */
template <typename Row, std::size_t N>
constexpr bool rows_stand_at_their_index(const Row (&rows)[N], std::size_t count)
{
    if (N != count)
        return false;
    for (std::size_t i = 0; i < N; i++)
        if (rows[i].index != static_cast<int>(i))
            return false;
    return true;
}

static_assert(rows_stand_at_their_index(kModuleKeywords, KW_MODULE_COUNT),
              "a [TolvaneE] keyword row stands away from its index");
static_assert(rows_stand_at_their_index(kGeneralKeywords, GK_GENERAL_COUNT),
              "a [GENERAL] keyword row stands away from its index");

/* upper_ascii - a letter in upper case, as the keyword comparisons fold case. */
constexpr char upper_ascii(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

/* same_keyword - whether two texts are equal, case ignored (as apply_setting and
 * the management variables compare names). */
constexpr bool same_keyword(const char *a, const char *b)
{
    for (; *a && *b; a++, b++)
        if (upper_ascii(*a) != upper_ascii(*b))
            return false;
    return *a == *b;
}

/* module_keyword - the text of a [TolvaneE] keyword. */
constexpr const char *module_keyword(int index)
{
    return kModuleKeywords[index].text;
}

/* is_module_keyword - whether a text is one of the [TolvaneE] keywords. */
constexpr bool is_module_keyword(const char *text)
{
    for (const KeywordRow &row : kModuleKeywords)
        if (same_keyword(row.text, text))
            return true;
    return false;
}

#endif
