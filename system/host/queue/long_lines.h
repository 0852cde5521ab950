/*
 * long_lines.h - a message that SMTP cannot carry as it stands made fit for
 * sending, in ways a reader undoes. What SMTP cannot carry: lines longer than
 * it allows (998 characters before the line end, RFC 5321 4.5.3.1.6), NUL
 * (the delivery module's lines end at one) and a CR without LF after it
 * (RFC 5321 2.3.8; receivers make it a line end, a space or keep it). A
 * header line too long is folded at white space (removing the inserted line
 * ends gives it back); a body with any of these is re-encoded as
 * quoted-printable (RFC 2045 6.7; decoding gives its bytes back) with the
 * MIME fields that say so.
 *
 * - A message without a Content-Type gets MIME-Version (when it has none),
 *   Content-Type text/plain with the charset its bytes have (us-ascii,
 *   utf-8, else unknown-8bit) and the Content-Transfer-Encoding.
 * - A single-part body of 7bit, 8bit or binary (or no encoding) gets its
 *   Content-Transfer-Encoding changed.
 * - A multipart body: each part with such lines is treated the same way
 *   (multiparts inside it too, 16 deep at most; a part without Content-Type
 *   gets one as a message does, but in a digest it is a message);
 *   preamble, epilogue and boundaries stay.
 * - The MIME fields are read by mime_fields.h (comments, case, quoting,
 *   folding, RFC 2231 parameter sections).
 * - A message/rfc822 body (not encoded) is a message: it is treated as one.
 * - What may not be re-encoded stays as it is: another message/... body, a
 *   body in base64 or quoted-printable already, a multipart's preamble and
 *   epilogue, a header line without white space to fold at. Where that
 *   leaves a NUL, a bare CR or a line over WIRE_LINE_MAX, the message cannot
 *   be sent at all: unsendable says why, and submission refuses it.
 *
 * Serves queue_message (every way a message enters the queue).
 */
#ifndef TV_SYSTEM_HOST_QUEUE_LONG_LINES_H
#define TV_SYSTEM_HOST_QUEUE_LONG_LINES_H

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvane::host {

/* The longest line SMTP carries, without its line end. */
inline constexpr size_t SMTP_LINE_MAX = 998;
/* The longest line the delivery module sends, a stuffing dot included; it
 * gives up a message with a longer one. */
inline constexpr size_t WIRE_LINE_MAX = 2048;

/* What fit_long_lines did. */
struct LineFit {
    int folded = 0;      /* header lines folded */
    int encoded = 0;     /* bodies re-encoded as quoted-printable */
    int left = 0;        /* header lines and bodies left that SMTP cannot carry as they are */
    std::string refusal; /* the first of them that cannot be sent at all, "" none */
};

/* fit_long_lines - when SMTP cannot carry message as it stands: *fitted is
 * the message made fit as far as it can be, *fit says what was done, and the
 * result is true; false (nothing set) when it can. */
bool fit_long_lines(const std::string &message, std::string *fitted, LineFit *fit);
/* unsendable - why the message cannot be sent even once made fit (a sentence
 * without final stop, naming the header field or the body), "" when it can. */
std::string unsendable(const std::string &message);
/* quoted_printable_body - text (LF or CR LF line ends, kept as they are) in
 * quoted-printable, lines of at most 76 characters; a last line without a
 * line end stays without one. */
std::string quoted_printable_body(std::string_view text);

} // namespace tolvane::host

#endif
