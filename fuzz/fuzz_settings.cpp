/*
 * fuzz_settings.cpp - libFuzzer target for the settings reader. An input that
 * begins with "A\n" is split at line feeds into section, keyword and value for
 * apply_setting (the last field may hold anything); any other input is written
 * as TOLVANE.INI and read with read_settings, then searched with find_section.
 * The console history must stay whole lines afterwards.
 */
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/settings.h"
#include "core/module_state.h"
#include "diag/console_history.h"
#include "platform/baselib.h"

void fuzz_init_console_lock();

namespace {

std::string g_base;

// check_history - abort when the history breaks its own rules.
void check_history()
{
    if (g_console_history.count > CONSOLE_HISTORY_LINES)
        std::abort();
    for (ListNode *n = g_console_history.first; n; n = n->next) {
        const char *line = static_cast<const char *>(n->data);
        if (!line || std::strlen(line) > CONSOLE_LINE_MAX || std::strpbrk(line, "\r\n"))
            std::abort();
    }
}

// field - the next line-feed-ended field of text from pos.
std::string field(const std::string &text, size_t &pos)
{
    size_t lf = text.find('\n', pos);
    std::string out = text.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
    pos = lf == std::string::npos ? text.size() : lf + 1;
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char dir[] = "/tmp/tv_fuzz_settings_XXXXXX";
    if (!mkdtemp(dir))
        std::abort();
    g_base = dir;
    pth_set_base_directory(dir);
    fuzz_init_console_lock();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);
    if (input.compare(0, 2, "A\n") == 0) {
        size_t pos = 2;
        std::string section = field(input, pos);
        std::string keyword = field(input, pos);
        std::string value = input.substr(pos);
        apply_setting(section.c_str(), keyword.c_str(), value.c_str());
        apply_setting(section.c_str(), keyword.c_str(), nullptr);
    } else {
        std::string path = g_base + "/TOLVANE.INI";
        FILE *file = std::fopen(path.c_str(), "wb");
        if (!file)
            return 0;
        std::fwrite(input.data(), 1, input.size(), file);
        std::fclose(file);
        read_settings();
        file = std::fopen(path.c_str(), "r");
        if (file) {
            find_section(file, "TolvaneE");
            find_section(file, "");
            std::fclose(file);
        }
    }
    check_history();
    console_reset();
    reset_settings();
    free_retired_settings();
    return 0;
}
