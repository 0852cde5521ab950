/*
 * message_headers.h - the header section of a message as the queueing code
 * sees it: where it ends, its fields (folded lines joined) with the bytes each
 * covers, and the fields a submitted message must carry (From, Date,
 * Message-ID), added when they are missing.
 *
 * Serves the submit and sendmail commands and the queueing of submitted
 * messages (queue/submission.cpp). Nothing here throws but bad_alloc.
 */
#ifndef TV_SYSTEM_HOST_QUEUE_MESSAGE_HEADERS_H
#define TV_SYSTEM_HOST_QUEUE_MESSAGE_HEADERS_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::host {

struct Header {
    std::string name;          /* as written */
    std::string value;         /* folds joined, without line ends */
    size_t begin = 0, end = 0; /* bytes of the message it covers */
};

/* header_end - the index just after the empty line that ends the headers
 * (the size when there is none). */
size_t header_end(std::string_view message);
/* parse_headers - the header fields of the block ending at limit. */
std::vector<Header> parse_headers(std::string_view message, size_t limit);
/* has_header - whether a field of that name (case ignored) is among them. */
bool has_header(const std::vector<Header> &headers, const char *name);
/* missing_headers - the From:, Date: and Message-ID: fields (LF ended) that the
 * message lacks: From names the sender (with its full name when given; the
 * null sender becomes MAILER-DAEMON at host), Message-ID is unique at host. */
std::string missing_headers(const std::string &message, const std::string &sender,
                            const std::string &sender_name, const std::string &host);

} // namespace tolvane::host

#endif
