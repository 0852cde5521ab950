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
/* What was wrong with a PLAIN response, if anything. */
enum class PlainResult {
    ok,
    not_base64,     /* the response is not base64 */
    malformed,      /* not "authzid NUL user NUL password", or no user */
    other_identity, /* an authorisation identity other than the user's own */
};
/* decode_plain - the PLAIN response (still in base64); an authorisation
 * identity other than the user's own is refused. */
PlainResult decode_plain(const std::string &response, Credentials *out);

} // namespace tolvane::host::listener

#endif
