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

#include "platform/settings_table.h"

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

/* Every setting with its default, one member per row of
 * platform/settings_table.h that the module keeps itself (the session-log
 * settings live in the network library, SWITCH nowhere): a new setting is one
 * row there and nothing here. */
#define TV_SETTING_MEMBER_Text(member, row) TextSetting member;
#define TV_SETTING_MEMBER_Int(member, row)  std::atomic<int32_t> member{(row).fallback};
#define TV_SETTING_MEMBER_Byte(member, row)                                                        \
    std::atomic<int8_t> member{static_cast<int8_t>((row).fallback)};
#define TV_SETTING_MEMBER_Unsigned(member, row)                                                    \
    std::atomic<uint32_t> member{static_cast<uint32_t>((row).fallback)};
#define TV_SETTING_MEMBER_Held(member, row)
#define TV_MODULE_MEMBER(KEYWORD, member, STORAGE, ...)                                            \
    TV_SETTING_MEMBER_##STORAGE(member, kModuleSettingRows[KW_##KEYWORD])
#define TV_GENERAL_MEMBER(KEYWORD, member, STORAGE, ...)                                           \
    TV_SETTING_MEMBER_##STORAGE(member, kGeneralSettingRows[GK_##KEYWORD])

struct ModuleSettings {
    TV_TOLVANEE_SETTINGS(TV_MODULE_MEMBER) /* [TolvaneE] */
    TV_GENERAL_SETTINGS(TV_GENERAL_MEMBER) /* [GENERAL] */
};

/* Where a row's setting is kept in ModuleSettings: one of the member pointers
 * (none for a setting held elsewhere). */
struct SettingPlace {
    TextSetting ModuleSettings::*text = nullptr;
    std::atomic<int32_t> ModuleSettings::*number = nullptr;
    std::atomic<int8_t> ModuleSettings::*byte = nullptr;
    std::atomic<uint32_t> ModuleSettings::*unsigned_number = nullptr;
};
#define TV_SETTING_PLACE_Text(member)                   SettingPlace{.text = &ModuleSettings::member},
#define TV_SETTING_PLACE_Int(member)                    SettingPlace{.number = &ModuleSettings::member},
#define TV_SETTING_PLACE_Byte(member)                   SettingPlace{.byte = &ModuleSettings::member},
#define TV_SETTING_PLACE_Unsigned(member)               SettingPlace{.unsigned_number = &ModuleSettings::member},
#define TV_SETTING_PLACE_Held(member)                   SettingPlace{},
#define TV_SETTING_PLACE(KEYWORD, member, STORAGE, ...) TV_SETTING_PLACE_##STORAGE(member)

/* The places by keyword index, beside kModuleSettingRows and kGeneralSettingRows. */
inline constexpr SettingPlace kModuleSettingPlaces[] = {TV_TOLVANEE_SETTINGS(TV_SETTING_PLACE)};
inline constexpr SettingPlace kGeneralSettingPlaces[] = {TV_GENERAL_SETTINGS(TV_SETTING_PLACE)};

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
/* setting_number - a number setting of g_settings as a 32-bit value (a byte
 * widened with its sign, an unsigned number as its bits); 0 for a text. */
int32_t setting_number(const SettingPlace &place);
/* store_setting_number - value kept in a number setting by its row's rules: at
 * least the row's floor, 0 or 1 for a flag, the low byte of a byte. */
void store_setting_number(const SettingRow &row, const SettingPlace &place, int32_t value);
/* text_setting - the text setting of a place (a place that keeps a text). */
TextSetting &text_setting(const SettingPlace &place);

#endif
