/*
 * fuzz_addresses.cpp - libFuzzer target for the host's RFC 5322 address
 * parsing (system/host/services/address.cpp): parse_address and
 * parse_full_name with a limit from the input, and next_address walked over
 * the whole text as a header's address list.
 *
 * Input: the first byte is the limit (0..255), the rest the text (cut at a
 * NUL). Every output buffer is exactly as large as the contract says, so any
 * write past it is caught; checked after each call: the output ends within its
 * bounds, a result of 1 stored something, and the walk of a list moves forward
 * on every call and ends within one call per character.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "system/host/services/address.h"

using namespace tolvane::host;

namespace {

// check_text - abort unless out is a terminated text of at most size - 1 bytes.
void check_text(const char *out, size_t size)
{
    if (memchr(out, '\0', size) == nullptr)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int32_t limit = data[0];
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    text = text.substr(0, text.find('\0'));

    for (int kind = 0; kind < 2; kind++) {
        std::unique_ptr<char[]> out(new char[(size_t)limit + 1]);
        memset(out.get(), 'z', (size_t)limit + 1);
        int r = kind == 0 ? host_parse_address(out.get(), text.c_str(), limit)
                          : host_parse_full_name(out.get(), text.c_str(), limit);
        if (limit >= 1) {
            check_text(out.get(), (size_t)limit + 1);
            if (r == 1 && out[0] == '\0')
                std::abort();
        }
    }

    std::unique_ptr<char[]> item(new char[HOST_ADDRESS_TEXT_SIZE]);
    intptr_t state = 0;
    for (size_t calls = 0;; calls++) {
        if (calls > text.size() + 1)
            std::abort(); /* the walk does not end */
        intptr_t next = host_next_address(item.get(), text.c_str(), state);
        check_text(item.get(), HOST_ADDRESS_TEXT_SIZE);
        if (item[0] == '\0')
            break;
        if (next <= state || next > (intptr_t)text.size())
            std::abort();
        std::string why;
        valid_mailbox(bare_address(item.get()), &why);
        state = next;
    }
    return 0;
}
