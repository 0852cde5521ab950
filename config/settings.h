/*
 * settings.h - the module's settings (ModuleSettings), their reading from
 * TOLVANE.INI and the single place where a keyword and a value become a setting.
 * Owned by config/settings.cpp.
 *
 * Text settings may be replaced by the management variables while the poller and
 * delivery threads read them. A replaced text is never freed while the module
 * runs: it is retired onto a list that is freed at the end of the process, and the
 * pointer itself is atomic. Readers therefore take setting_text() once and may use
 * the text for as long as they like. Integer settings are atomic 32-bit or 8-bit
 * values.
 */
#ifndef TV_CONFIG_SETTINGS_H
#define TV_CONFIG_SETTINGS_H

#include <atomic>
#include <cstdint>
#include <cstdio>

struct TextSetting {
    std::atomic<const char *> value{nullptr}; /* nullptr: unset */
    ~TextSetting();                           /* retires the text */
};

/* setting_text - the text, or nullptr when unset. */
inline const char *setting_text(const TextSetting &setting)
{
    return setting.value.load(std::memory_order_acquire);
}
/* setting_is_set_nonempty - set and not empty. */
inline bool setting_is_set_nonempty(const TextSetting &setting)
{
    const char *text = setting_text(setting);
    return text != nullptr && text[0] != '\0';
}
/* replace_text_setting - a heap copy of text (nullptr: unset) takes the place of
 * the old text, which is retired, not freed. upper: copy in upper case;
 * max_chars: cut the copy (0: no cut). */
void replace_text_setting(TextSetting &setting, const char *text, bool upper = false,
                          int max_chars = 0);
/* free_retired_settings - free every retired text; only where no reader can be
 * left (tests, fuzzing): the running module never calls it. */
void free_retired_settings();

/* Every setting with its default; a new setting is one member here, one row of
 * the keyword table (config/setting_keywords.h) and its case in apply_setting,
 * and, where it has them, its variable row and its writer line. */
struct ModuleSettings {
    /* [TolvaneE]; SESSION_LOGGING and SESSION_LOGMODE live in the network library */
    TextSetting failfile;
    TextSetting helo;
    TextSetting host;
    std::atomic<uint32_t> poll{30}; /* seconds, unsigned: -1 is the longest interval */
    TextSetting scratch;
    std::atomic<int32_t> return_lines{20};
    std::atomic<int32_t> timeout{30};
    std::atomic<int8_t> esmtp{1};
    std::atomic<int32_t> server_port{25};
    TextSetting nameservers;
    TextSetting logfile;
    std::atomic<int8_t> log_verbose{0};
    std::atomic<int32_t> dns_timeout{20};
    std::atomic<int32_t> dns_retries{4};
    std::atomic<int32_t> transcripts{1};
    std::atomic<int32_t> max_threads{10};
    std::atomic<int32_t> ssl_mode{0};
    std::atomic<int32_t> pipelining{0}; /* MAIL, RCPTs and DATA in one write where offered */
    /* [GENERAL] */
    std::atomic<int32_t> debug{0};
    std::atomic<int8_t> file_api{0};
    TextSetting myname;
    TextSetting mailqueue;
    TextSetting timezone;
    TextSetting smtpqueue;
};

extern ModuleSettings g_settings;

#define SETTINGS_LINE_CHARS 179

int read_settings();
int apply_setting(const char *section, const char *keyword, const char *value);
int find_section(FILE *file, const char *name);
/* reset_settings - every setting back to its default (tests, and a new start). */
void reset_settings();
/* leading_number - the leading decimal number of text (0 when there is none),
 * saturated at the 32-bit limits. low_byte - the low byte, as the byte settings
 * keep it. */
int32_t leading_number(const char *text);
int8_t low_byte(int32_t value);

#endif
