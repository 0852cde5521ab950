/*
 * path.h - the arguments of MAIL FROM and RCPT TO: the reverse or forward
 * path in angle brackets (RFC 5321 section 4.1.2, with its length limits of
 * section 4.5.3.1) and the ESMTP parameters after it; a forward path may also
 * be the bare <postmaster>.
 *
 * Serves session.cpp. parse_path_argument gives true, or false with the reply
 * code and text that tell the client what was wrong.
 */
#ifndef TV_SYSTEM_HOST_LISTENER_PATH_H
#define TV_SYSTEM_HOST_LISTENER_PATH_H

#include <string>
#include <utility>
#include <vector>

namespace tolvane::host::listener {

/* The longest parts of a path that RFC 5321 allows. */
inline constexpr std::size_t LOCAL_PART_MAX = 64;
inline constexpr std::size_t DOMAIN_MAX = 255;
inline constexpr std::size_t PATH_MAX_OCTETS = 256;

/* One MAIL or RCPT argument, parsed. */
struct PathArgument {
    std::string mailbox; /* local@domain; "" for the null path <> */
    /* keyword in upper case, value as given ("" when the keyword has none) */
    std::vector<std::pair<std::string, std::string>> parameters;
};

/* parse_path_argument - the text after the verb ("FROM:<a@b> SIZE=10" with
 * keyword "FROM:"). allow_null: <> is allowed (a reverse path). On false,
 * *reply holds the whole reply line without CR LF. */
bool parse_path_argument(const std::string &text, const char *keyword, bool allow_null,
                         PathArgument *out, std::string *reply);

/* is_bare_postmaster - "postmaster" without a domain, in any case: a forward
 * path every server takes (RFC 5321 section 4.5.1). */
bool is_bare_postmaster(const std::string &path);
/* valid_mailbox - local@domain as RFC 5321 spells a mailbox, ASCII only. */
bool valid_mailbox(const std::string &mailbox);

} // namespace tolvane::host::listener

#endif
