/*
 * sasl.h - what AUTH PLAIN and AUTH LOGIN carry: base64 (RFC 4648, strict)
 * and the PLAIN message "authzid NUL authcid NUL password" (RFC 4616).
 *
 * Serves session.cpp. Decoders give false on any malformed input.
 */
#ifndef TV_SYSTEM_HOST_LISTENER_SASL_H
#define TV_SYSTEM_HOST_LISTENER_SASL_H

#include <string>

namespace tolvane::host::listener {

/* Credentials a client offered. */
struct Credentials {
    std::string user;
    std::string password;
};

std::string base64_encode(const std::string &bytes);
/* base64_decode - padded base64 without white space. */
bool base64_decode(const std::string &text, std::string *bytes);
/* decode_plain - the PLAIN response (still in base64); an authorisation
 * identity other than the user's own is refused. */
bool decode_plain(const std::string &response, Credentials *out);

} // namespace tolvane::host::listener

#endif
