/*
 * sasl.cpp - base64 and the PLAIN mechanism's message for the listener's AUTH.
 *
 * Serves session.cpp. Return contract in sasl.h; nothing is logged here, so a
 * password never leaves this file but to the caller.
 */
#include "system/host/listener/sasl.h"

#include <cstring>

namespace tolvane::host::listener {

namespace {

// The index of a character is its 6-bit value ('A' 0, 'a' 26, '0' 52, '/' 63), so the one table
// serves encoding and decoding.
const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* sextet - the value of a base64 character, -1 when it is none. */
int sextet(char c)
{
    // strchr also matches the terminating NUL of ALPHABET, which would pass as the value 64; a NUL
    // character is therefore ruled out first.
    const char *p = c ? strchr(ALPHABET, c) : nullptr;
    return p ? (int)(p - ALPHABET) : -1;
}

} // namespace

std::string base64_encode(const std::string &bytes)
{
    std::string out;
    // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        unsigned v = (unsigned char)bytes[i] << 16;
        if (i + 1 < bytes.size())
            v |= (unsigned char)bytes[i + 1] << 8;
        if (i + 2 < bytes.size())
            v |= (unsigned char)bytes[i + 2];
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? ALPHABET[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? ALPHABET[v & 63] : '=';
    }
    return out;
}

bool base64_decode(const std::string &text, std::string *bytes)
{
    if (text.size() % 4 != 0)
        return false;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        // '=' counts as padding only in the third or fourth place of the last group; a character
        // after it is refused. "TQ==" has pad 2 and yields the single byte "M". Empty text decodes
        // to no bytes and is valid.
        bool last = i + 4 == text.size();
        int pad = 0;
        unsigned v = 0;
        for (std::size_t j = 0; j < 4; j++) {
            char c = text[i + j];
            int s = sextet(c);
            if (c == '=' && last && j >= 2) {
                pad++;
                s = 0;
            } else if (s < 0 || pad > 0) {
                return false;
            }
            v = (v << 6) | (unsigned)s;
        }
        out += (char)((v >> 16) & 0xff);
        if (pad < 2)
            out += (char)((v >> 8) & 0xff);
        if (pad < 1)
            out += (char)(v & 0xff);
    }
    *bytes = out;
    return true;
}

PlainResult decode_plain(const std::string &response, Credentials *out)
{
    std::string message;
    if (!base64_decode(response, &message))
        return PlainResult::not_base64;
    std::size_t first = message.find('\0');
    // Without a first NUL, second becomes npos as well, so the test below covers both cases. A
    // third NUL is refused too, which means that a password cannot contain one.
    std::size_t second = first == std::string::npos ? first : message.find('\0', first + 1);
    if (second == std::string::npos || message.find('\0', second + 1) != std::string::npos)
        return PlainResult::malformed;
    std::string authzid = message.substr(0, first);
    Credentials c;
    c.user = message.substr(first + 1, second - first - 1);
    c.password = message.substr(second + 1);
    if (c.user.empty())
        return PlainResult::malformed;
    // An empty authzid means the user's own identity; a given one must equal the user name byte
    // for byte.
    if (!authzid.empty() && authzid != c.user)
        return PlainResult::other_identity;
    *out = c;
    return PlainResult::ok;
}

} // namespace tolvane::host::listener
