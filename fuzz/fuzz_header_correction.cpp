/*
 * fuzz_header_correction.cpp - libFuzzer target for the completion of From
 * and Reply-To addresses: the input is handed to correct_address_header as a
 * header text and, as message data, to scan_sender_headers.
 *
 * Input: byte 0 chooses the header kind and, with byte 1, the size of the
 * output (1 to 1100 bytes); the rest is the text. The scripted host parses the
 * addresses.
 *
 * Checked: the results are the documented ones; an output never holds more than
 * size-1 characters and, when not empty, begins with the Comment line and
 * carries no line end that is not followed by the blank of a fold; every
 * address copy is freed.
 */
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/host_interface.h"
#include "core/module_state.h"
#include "smtp/header_correction.h"
#include "tests/support/scripted_host.h"

/* Module state the fuzzed file uses and that lives in files not linked here. */
HostInterface *g_host = nullptr;

namespace {

// sound_output - the output obeys its rules: within size-1, the Comment line
// first, every later line end the start of a fold.
bool sound_output(const char *out, int size)
{
    size_t n = strnlen(out, static_cast<size_t>(size));
    if (n >= static_cast<size_t>(size))
        return false;
    if (n == 0)
        return true;
    if (std::strncmp(out, "Comment: '", 10) != 0)
        return false;
    const char *first_end = std::strstr(out, "\r\n");
    if (!first_end)
        return false;
    for (const char *p = std::strstr(first_end + 2, "\r\n"); p; p = std::strstr(p + 2, "\r\n"))
        if (p[2] != ' ')
            return false;
    return out[n - 1] != '\n' && out[n - 1] != '\r';
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    scripted_host_reset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const int kind = (data[0] & 1) ? HEADER_REPLY_TO : HEADER_FROM;
    const int out_size = 1 + ((data[0] >> 1) << 8 | data[1]) % 1100;
    std::string text(reinterpret_cast<const char *>(data + 2), size - 2);

    /* one header: the text behind the header name, cut at a NUL as a C text is */
    std::string value(text.c_str());
    for (char &c : value)
        if (c == '\r' || c == '\n')
            c = ' '; /* a collected header holds no line ends */
    std::string header = (kind == HEADER_FROM ? "From: " : "Reply-To: ") + value;
    std::vector<char> out(static_cast<size_t>(out_size), 'z');
    int result = correct_address_header(header.c_str(), kind, out.data(), out_size);
    if ((result != 0 && result != 1) || !sound_output(out.data(), out_size))
        std::abort();
    if (result == 0 && out[0] != '\0')
        std::abort();

    /* the whole text as the message's data */
    ScriptedHost &host = scripted_host();
    host.jobs.clear();
    ScriptedJob &job = scripted_add_job("a@b.test", {"r@x.test"}, text);
    std::vector<char> from(static_cast<size_t>(out_size), 'z');
    std::vector<char> reply(static_cast<size_t>(out_size), 'z');
    if (scan_sender_headers(job.handle, from.data(), reply.data(), out_size) != 1)
        std::abort();
    if (!sound_output(from.data(), out_size) || !sound_output(reply.data(), out_size))
        std::abort();
    if (list_allocation_count(ALLOC_HEADER_ADDRESS) != 0)
        std::abort();
    return 0;
}
