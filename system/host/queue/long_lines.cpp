/*
 * long_lines.cpp - lines longer than SMTP allows made fit at submission:
 * header lines folded, bodies re-encoded as quoted-printable (see
 * long_lines.h).
 *
 * An entity (the message, or a part of a multipart body) is its header block
 * and its body. Only what holds a long line changes; every other byte is
 * copied as it stands, with the line ends it has (LF or CR LF). Serves
 * queue_message. Pure text work.
 */
#include "system/host/queue/long_lines.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

#include "system/host/queue/message_headers.h"
#include "system/host/queue/mime_fields.h"
#include "system/host/util/text.h"

namespace tolvane::host {

namespace {

/* The longest line of quoted-printable, a soft line break's "=" included. */
constexpr size_t QP_LINE_MAX = 76;
/* Multiparts inside multiparts looked into at most; a deeper one stays. */
constexpr int MULTIPART_DEPTH_MAX = 16;

/* has_long_line - a line of text over SMTP_LINE_MAX (its CRs before the line
 * end not counted: the module does not send them). */
bool has_long_line(std::string_view text)
{
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = std::min(text.find('\n', pos), text.size());
        size_t length = end - pos;
        while (length > 0 && text[pos + length - 1] == '\r')
            length--;
        if (length > SMTP_LINE_MAX)
            return true;
        pos = end + 1;
    }
    return false;
}

/* line_end_of - the line end the text uses (that of its first line; LF when
 * it has none). */
std::string_view line_end_of(std::string_view text)
{
    Line first = line_at(text, 0);
    return first.end.empty() ? std::string_view("\n") : first.end;
}

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

/* fold_line - a header line over SMTP_LINE_MAX folded before white space, so
 * that every piece fits and none is white space alone; false (the line as it
 * stands) when that cannot be done. */
bool fold_line(const Line &line, std::string *out)
{
    std::string_view text = line.content;
    size_t last_text = text.size(); /* the last character that is no white space */
    while (last_text > 0 && blank(text[last_text - 1]))
        last_text--;
    std::string folded;
    size_t begin = 0; /* the piece in hand: text[begin, ...) */
    while (text.size() - begin > SMTP_LINE_MAX) {
        size_t first_text = begin;
        while (first_text < text.size() && blank(text[first_text]))
            first_text++;
        /* the last white space that fits, with text before it on its line
         * and after it on the next */
        size_t fold = 0;
        for (size_t p = begin + SMTP_LINE_MAX; p > first_text && fold == 0; p--)
            if (blank(text[p]) && p < last_text)
                fold = p;
        if (fold == 0) {
            out->append(text).append(line.end);
            return false;
        }
        folded.append(text.substr(begin, fold - begin));
        folded.append(line.end.empty() ? std::string_view("\r\n") : line.end);
        begin = fold;
    }
    out->append(folded).append(text.substr(begin)).append(line.end);
    return true;
}

/* fold_fields - the fields, each long line folded (a line of no field as it
 * stands). */
std::string fold_fields(const std::vector<Field> &fields, LineFit *fit)
{
    std::string out;
    for (const Field &f : fields) {
        size_t pos = 0;
        while (pos < f.raw.size()) {
            Line line = line_at(f.raw, pos);
            pos = after(line, f.raw);
            if (line.content.size() <= SMTP_LINE_MAX) {
                out.append(line.content).append(line.end);
            } else if (f.name.empty()) {
                out.append(line.content).append(line.end);
                fit->left++;
            } else if (fold_line(line, &out)) {
                fit->folded++;
            } else {
                fit->left++;
            }
        }
    }
    return out;
}

/* valid_utf8 - the bytes are UTF-8 throughout (no overlong forms checked:
 * this only names a charset). */
bool valid_utf8(std::string_view text)
{
    for (size_t i = 0; i < text.size();) {
        unsigned char c = (unsigned char)text[i];
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > text.size())
            return false;
        for (size_t k = 1; k < n; k++)
            if (((unsigned char)text[i + k] >> 6) != 2)
                return false;
        i += n;
    }
    return true;
}

std::string charset_of(std::string_view body)
{
    bool ascii = true;
    for (char c : body)
        ascii = ascii && (unsigned char)c < 128;
    return ascii ? "us-ascii" : valid_utf8(body) ? "utf-8" : "unknown-8bit";
}

void fit_entity(std::string_view entity, int depth, std::string_view default_type, std::string *out,
                LineFit *fit);

/* delimiter_line - whether the line is a boundary line of the multipart:
 * "--boundary", "--boundary--" for the last, white space after either. */
bool delimiter_line(std::string_view content, const std::string &boundary, bool *last)
{
    if (content.size() < boundary.size() + 2 || content.substr(0, 2) != "--" ||
        content.substr(2, boundary.size()) != boundary)
        return false;
    std::string_view rest = content.substr(boundary.size() + 2);
    *last = rest.substr(0, 2) == "--";
    if (*last)
        rest.remove_prefix(2);
    for (char c : rest)
        if (!blank(c))
            return false;
    return true;
}

/* fit_multipart - the parts of a multipart body, each fitted; what lies
 * before the first boundary and after the last stays. The line end before a
 * boundary line belongs to the boundary (RFC 2046 5.1.1). */
void fit_multipart(std::string_view body, const EntityMime &mime, int depth, std::string *out,
                   LineFit *fit)
{
    const std::string &boundary = mime.boundary;
    /* RFC 2046 5.1.5: the parts of a digest are messages unless they say otherwise */
    std::string_view part_type = mime.type == "multipart/digest" ? "message/rfc822" : "text/plain";
    size_t part_begin = std::string_view::npos; /* the part in hand begins here */
    size_t copied = 0;                          /* body[0, copied) is in out */
    size_t pos = 0;
    while (pos < body.size()) {
        Line line = line_at(body, pos);
        size_t next = after(line, body);
        bool last = false;
        if (delimiter_line(line.content, boundary, &last)) {
            /* the line end before the boundary line */
            size_t cut = pos;
            if (cut > 0 && body[cut - 1] == '\n')
                cut -= cut > 1 && body[cut - 2] == '\r' ? 2 : 1;
            if (part_begin != std::string_view::npos && cut >= part_begin) {
                fit_entity(body.substr(part_begin, cut - part_begin), depth + 1, part_type, out,
                           fit);
            } else { /* the text before the first boundary (or an empty part) */
                std::string_view before = body.substr(copied, cut > copied ? cut - copied : 0);
                if (has_long_line(before))
                    fit->left++;
                out->append(before);
            }
            out->append(body.substr(std::max(cut, copied), next - std::max(cut, copied)));
            copied = next;
            part_begin = last ? std::string_view::npos : next;
            if (last)
                break;
        }
        pos = next;
    }
    if (part_begin != std::string_view::npos && copied < body.size()) {
        /* no closing boundary */
        fit_entity(body.substr(part_begin), depth + 1, part_type, out, fit);
        return;
    }
    std::string_view rest = body.substr(copied);
    if (has_long_line(rest))
        fit->left++;
    out->append(rest);
}

/* fit_entity - one entity fitted into out: the message at depth 0, a part of
 * a multipart one deeper than that; default_type is its type when it has no
 * Content-Type (RFC 2045 5.2, RFC 2046 5.1.5). */
void fit_entity(std::string_view entity, int depth, std::string_view default_type, std::string *out,
                LineFit *fit)
{
    bool top = depth == 0;
    /* an entity that begins with neither a field nor the empty line has no
     * header section: all of it is body */
    Line first = line_at(entity, 0);
    bool headed = first.content.empty() || !field_name(first.content).empty();
    size_t body_at = headed ? header_end(entity) : 0;
    std::string_view block = entity.substr(0, body_at);
    std::string_view body = entity.substr(body_at);
    std::vector<Field> fields = fields_of(block);
    size_t fields_end = fields.empty() ? 0
                                       : (size_t)(fields.back().raw.data() - block.data()) +
                                             fields.back().raw.size();
    std::string_view separator = block.substr(fields_end); /* the empty line, if any */
    if (!has_long_line(body)) {
        out->append(fold_fields(fields, fit)).append(separator).append(body);
        return;
    }
    EntityMime mime = read_entity_mime(fields);
    if (mime.type.compare(0, 10, "multipart/") == 0 && !mime.boundary.empty() &&
        depth < MULTIPART_DEPTH_MAX) {
        out->append(fold_fields(fields, fit)).append(separator);
        fit_multipart(body, mime, depth, out, fit);
        return;
    }
    bool identity = mime.encoding.empty() || mime.encoding == "7bit" || mime.encoding == "8bit" ||
                    mime.encoding == "binary";
    std::string type = mime.has_type ? mime.type : std::string(default_type);
    if (!identity || type.compare(0, 8, "message/") == 0 ||
        type.compare(0, 10, "multipart/") == 0) {
        out->append(fold_fields(fields, fit)).append(separator).append(body);
        fit->left++;
        return;
    }
    std::vector<Field> kept;
    for (const Field &f : fields)
        if (!iequals(f.name, "Content-Transfer-Encoding"))
            kept.push_back(f);
    std::string eol(line_end_of(entity));
    out->append(fold_fields(kept, fit));
    if (top && !mime.has_version)
        out->append("MIME-Version: 1.0" + eol);
    if (!mime.has_type)
        out->append("Content-Type: text/plain; charset=" + charset_of(body) + eol);
    out->append("Content-Transfer-Encoding: quoted-printable" + eol);
    out->append(separator.empty() ? std::string_view(eol) : separator);
    out->append(quoted_printable_body(body));
    fit->encoded++;
}

} // namespace

std::string quoted_printable_body(std::string_view text)
{
    static const char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    std::string_view eol = line_end_of(text);
    size_t pos = 0;
    while (pos < text.size()) {
        Line line = line_at(text, pos);
        pos = after(line, text);
        size_t column = 0;
        for (size_t i = 0; i < line.content.size(); i++) {
            unsigned char c = (unsigned char)line.content[i];
            bool at_end = i + 1 == line.content.size();
            bool literal = (c >= 33 && c <= 126 && c != '=') || (blank((char)c) && !at_end);
            size_t width = literal ? 1 : 3;
            /* a soft break leaves room for its "=" */
            if (column + width > QP_LINE_MAX - 1 && !(at_end && column + width <= QP_LINE_MAX)) {
                out += '=';
                out.append(line.end.empty() ? eol : line.end);
                column = 0;
            }
            if (literal) {
                out += (char)c;
            } else {
                out += '=';
                out += HEX[c >> 4];
                out += HEX[c & 15];
            }
            column += width;
        }
        out.append(line.end);
    }
    return out;
}

bool fit_long_lines(const std::string &message, std::string *fitted, LineFit *fit)
{
    if (!has_long_line(message))
        return false;
    *fit = LineFit();
    fitted->clear();
    fitted->reserve(message.size() + message.size() / 8);
    fit_entity(message, 0, "text/plain", fitted, fit);
    return true;
}

} // namespace tolvane::host
