/*
 * fuzz_console.cpp - libFuzzer target for format_message. The input is a
 * sequence of messages separated by NUL bytes; a message that begins with the
 * byte 0x02 first asks for a separator line. Each message is handed over as an
 * argument of "%s" and of a precision format, never as a format itself. After
 * every message the history must hold at most 100 lines of at most 255
 * characters, none with a line end in it.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/module_state.h"
#include "diag/console_history.h"

void fuzz_init_console_lock();

namespace {

// check_history - abort when the history breaks its own rules.
void check_history()
{
    if (g_console_history.count > CONSOLE_HISTORY_LINES)
        std::abort();
    int count = 0;
    for (ListNode *n = g_console_history.first; n; n = n->next, count++) {
        const char *line = static_cast<const char *>(n->data);
        if (!line || std::strlen(line) > CONSOLE_LINE_MAX || std::strpbrk(line, "\r\n"))
            std::abort();
    }
    if (count != g_console_history.count)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_init_console_lock();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);
    size_t pos = 0;
    int turn = 0;
    while (pos <= input.size()) {
        size_t end = input.find('\0', pos);
        if (end == std::string::npos)
            end = input.size();
        std::string message = input.substr(pos, end - pos);
        if (!message.empty() && message[0] == '\x02')
            console_set_separator_pending();
        if (turn++ % 2 == 0)
            format_message("%s", message.c_str());
        else
            format_message("%.*s|%d", static_cast<int>(message.size()), message.c_str(), turn);
        check_history();
        pos = end + 1;
    }
    console_reset();
    return 0;
}
