/*
 * fuzz_reencoding.cpp - libFuzzer target for the host's making of a message
 * fit for SMTP at queueing (system/host/queue/long_lines.cpp on the reader
 * of MIME fields, mime_fields.cpp).
 *
 * Input: the message, any bytes. Checked after fit_long_lines: when nothing
 * was left as it stands, no line of the result is over 998 characters and it
 * holds no NUL and no CR without LF after it; the result has the message's
 * tree (multiparts and attached messages, walked as the reader cuts them)
 * and every leaf decodes (quoted-printable when its field says so) to the
 * bytes of the leaf it came from; unsendable names a reason exactly when a
 * NUL, a bare CR or a line over 2048 characters is left. A violation aborts.
 */
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "system/host/queue/long_lines.h"
#include "system/host/queue/message_headers.h"
#include "system/host/queue/mime_fields.h"

using namespace tolvane::host;

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

/* decode_qp - quoted-printable decoded: "=XX" a byte, "=" before a line end
 * a soft break, anything else as it stands. */
std::string decode_qp(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '=') {
            out += text[i];
        } else if (text.substr(i + 1, 2) == "\r\n") {
            i += 2;
        } else if (text.substr(i + 1, 1) == "\n") {
            i += 1;
        } else if (i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out += (char)(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += '=';
        }
    }
    return out;
}

/* leaves - the decoded leaves of an entity, in order, "[" and "]" around the
 * leaves of each multipart and attached message. */
void leaves(std::string_view entity, std::string_view default_type, int depth,
            std::vector<std::string> *out)
{
    Line first = line_at(entity, 0);
    bool headed = first.content.empty() || !field_name(first.content).empty();
    size_t body_at = headed ? header_end(entity) : 0;
    EntityMime mime = read_entity_mime(fields_of(entity.substr(0, body_at)));
    std::string_view body = entity.substr(body_at);
    std::string type = mime.has_type ? mime.type : std::string(default_type);
    bool identity = mime.encoding.empty() || mime.encoding == "7bit" || mime.encoding == "8bit" ||
                    mime.encoding == "binary";
    if (depth < 16 && type.compare(0, 10, "multipart/") == 0 && !mime.boundary.empty()) {
        out->push_back("[");
        std::string_view part_type = type == "multipart/digest" ? "message/rfc822" : "text/plain";
        for (const BodyPiece &p : multipart_pieces(body, mime.boundary))
            if (p.kind == BodyPiece::part)
                leaves(p.text, part_type, depth + 1, out);
            else
                out->push_back(std::string(p.text));
        out->push_back("]");
    } else if (depth < 16 && identity && (type == "message/rfc822" || type == "message/global")) {
        out->push_back("[");
        leaves(body, "text/plain", depth + 1, out);
        out->push_back("]");
    } else {
        out->push_back(mime.encoding == "quoted-printable" ? decode_qp(body) : std::string(body));
    }
}

/* Where a text has what SMTP cannot carry: the longest line (its CRs before
 * the line end left out) and on the wire (a stuffing dot in), NUL, a CR
 * without LF. */
struct Worst {
    size_t longest = 0, longest_sent = 0;
    bool nul = false, bare_cr = false;
};

Worst worst_of(std::string_view text)
{
    Worst w;
    for (size_t pos = 0; pos < text.size();) {
        Line line = line_at(text, pos);
        std::string_view c = line.content;
        w.nul = w.nul || c.find('\0') != std::string_view::npos;
        size_t n = c.size();
        while (n > 0 && c[n - 1] == '\r')
            n--;
        w.bare_cr =
            w.bare_cr || c.substr(0, n).find('\r') != std::string_view::npos || n < c.size();
        w.longest = std::max(w.longest, n);
        w.longest_sent = std::max(w.longest_sent, n + (n > 0 && c[0] == '.' ? 1 : 0));
        pos = after(line, text);
    }
    return w;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string message(reinterpret_cast<const char *>(data), size);
    std::string fitted;
    LineFit fit;
    bool changed = fit_long_lines(message, &fitted, &fit);
    const std::string &result = changed ? fitted : message;
    Worst w = worst_of(result);
    if (!changed && (w.longest > SMTP_LINE_MAX || w.nul || w.bare_cr))
        std::abort(); /* called fit when it was not */
    if (fit.left == 0 && (w.longest > SMTP_LINE_MAX || w.nul || w.bare_cr))
        std::abort(); /* nothing left, and still not fit */
    bool unsendable_left = w.longest_sent > WIRE_LINE_MAX || w.nul || w.bare_cr;
    if (unsendable(message).empty() == unsendable_left)
        std::abort(); /* a refusal without cause, or a cause without refusal */
    if (!changed)
        return 0;
    std::vector<std::string> before, now;
    leaves(message, "text/plain", 0, &before);
    leaves(fitted, "text/plain", 0, &now);
    if (before != now)
        std::abort(); /* a leaf that does not decode to what it was */
    return 0;
}
