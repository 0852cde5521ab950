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
/* Multiparts and messages inside each other looked into at most; a deeper
 * one stays. */
constexpr int NESTING_MAX = 16;

/* wire_length - the characters a line takes on the wire: its CRs before the
 * line end left out (the module does not send them), a stuffing dot in. */
size_t wire_length(std::string_view content)
{
    size_t length = content.size();
    while (length > 0 && content[length - 1] == '\r')
        length--;
    return length + (length > 0 && content[0] == '.' ? 1 : 0);
}

/* What keeps a text from going over SMTP as it stands. */
struct Faults {
    bool long_line = false; /* a line over SMTP_LINE_MAX */
    bool too_long = false;  /* a line over WIRE_LINE_MAX on the wire: never sent */
    bool nul = false;       /* the module's lines end at a NUL */
    bool bare_cr = false;   /* a CR without LF after it (RFC 5321 2.3.8) */
    bool any() const { return long_line || nul || bare_cr; }
};

Faults faults_of(std::string_view text)
{
    Faults f;
    for (size_t pos = 0; pos < text.size();) {
        size_t lf = std::min(text.find('\n', pos), text.size());
        std::string_view content = text.substr(pos, lf - pos);
        if (!content.empty() && content.back() == '\r' && lf < text.size())
            content.remove_suffix(1);
        size_t length = content.size();
        while (length > 0 && content[length - 1] == '\r')
            length--;
        f.long_line = f.long_line || length > SMTP_LINE_MAX;
        f.too_long = f.too_long || wire_length(content) > WIRE_LINE_MAX;
        f.nul = f.nul || content.find('\0') != std::string_view::npos;
        f.bare_cr = f.bare_cr || content.find('\r') != std::string_view::npos;
        pos = lf + 1;
    }
    return f;
}

/* fault_text - what keeps the text from being sent at all, "" when nothing
 * does (lines of 999 to WIRE_LINE_MAX characters go out as they are). */
std::string fault_text(const Faults &f)
{
    if (f.nul)
        return "holds a NUL character";
    if (f.bare_cr)
        return "holds a CR without LF after it";
    if (f.too_long)
        return "has a line longer than the " + std::to_string(WIRE_LINE_MAX) +
               " characters a line may have";
    return "";
}

/* left_as_it_stands - a text that may not be re-encoded (what says why):
 * counted when SMTP cannot carry it as it stands, and the first fault that
 * keeps the message from being sent noted. */
void left_as_it_stands(std::string_view text, const std::string &what, LineFit *fit)
{
    Faults f = faults_of(text);
    if (!f.any())
        return;
    fit->left++;
    std::string fault = fault_text(f);
    if (fit->refusal.empty() && !fault.empty())
        fit->refusal = what + " " + fault + ", which cannot be re-encoded there";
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
 * stands); a line that no fold makes sendable is noted (whose: "the header
 * field" of the message or of a part). */
std::string fold_fields(const std::vector<Field> &fields, const char *whose, LineFit *fit)
{
    std::string out;
    for (const Field &f : fields) {
        /* the name as far as a reply line has room for it */
        std::string name = f.name.size() > 76 ? f.name.substr(0, 73) + "..." : f.name;
        std::string what = f.name.empty() ? std::string("a line of the header section that is no "
                                                        "field")
                                          : std::string(whose) + " " + name;
        size_t pos = 0;
        while (pos < f.raw.size()) {
            Line line = line_at(f.raw, pos);
            pos = after(line, f.raw);
            Faults faults = faults_of(line.content);
            bool long_line = line.content.size() > SMTP_LINE_MAX;
            bool folded = false;
            if (long_line && !f.name.empty())
                folded = fold_line(line, &out); /* the line as it stands when it cannot */
            else
                out.append(line.content).append(line.end);
            fit->folded += folded ? 1 : 0;
            if ((long_line && !folded) || faults.nul || faults.bare_cr)
                fit->left++;
            if (!fit->refusal.empty())
                continue;
            if (faults.nul || faults.bare_cr)
                fit->refusal = what + " " + fault_text(faults);
            else if (!folded && faults.too_long)
                fit->refusal = what + " has a line of " +
                               std::to_string(wire_length(line.content)) +
                               " characters without white space to fold at (" +
                               std::to_string(WIRE_LINE_MAX) + " at most)";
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

void fit_entity(std::string_view entity, int depth, bool message, std::string_view default_type,
                std::string *out, LineFit *fit);

/* fit_multipart - the parts of a multipart body, each fitted; what lies
 * before the first boundary and after the last, and the delimiter lines,
 * stay. */
void fit_multipart(std::string_view body, const EntityMime &mime, int depth, std::string *out,
                   LineFit *fit)
{
    /* RFC 2046 5.1.5: the parts of a digest are messages unless they say otherwise */
    std::string_view part_type = mime.type == "multipart/digest" ? "message/rfc822" : "text/plain";
    for (const BodyPiece &piece : multipart_pieces(body, mime.boundary)) {
        switch (piece.kind) {
        case BodyPiece::part:
            fit_entity(piece.text, depth + 1, false, part_type, out, fit);
            continue;
        case BodyPiece::preamble:
            left_as_it_stands(piece.text, "the text before the first boundary of a multipart", fit);
            break;
        case BodyPiece::epilogue:
            left_as_it_stands(piece.text, "the text after the last boundary of a multipart", fit);
            break;
        case BodyPiece::delimiter:
        case BodyPiece::between:
            left_as_it_stands(piece.text, "a boundary line of a multipart", fit);
            break;
        }
        out->append(piece.text);
    }
}

/* fit_entity - one entity fitted into out: the message at depth 0, a part of
 * a multipart or the message of a message/rfc822 body one deeper than its
 * parent; message: it is a message (the whole, or one in such a body), so
 * that it gets MIME-Version when it has none; default_type is its type when
 * it has no Content-Type (RFC 2045 5.2, RFC 2046 5.1.5). */
void fit_entity(std::string_view entity, int depth, bool message, std::string_view default_type,
                std::string *out, LineFit *fit)
{
    const char *whose = depth == 0 ? "the header field" : "the header field of a part";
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
    if (!faults_of(body).any()) {
        out->append(fold_fields(fields, whose, fit)).append(separator).append(body);
        return;
    }
    EntityMime mime = read_entity_mime(fields);
    bool identity = mime.encoding.empty() || mime.encoding == "7bit" || mime.encoding == "8bit" ||
                    mime.encoding == "binary";
    std::string type = mime.has_type ? mime.type : std::string(default_type);
    bool deep = depth >= NESTING_MAX;
    if (type.compare(0, 10, "multipart/") == 0 && !mime.boundary.empty() && !deep) {
        out->append(fold_fields(fields, whose, fit)).append(separator);
        fit_multipart(body, mime, depth, out, fit);
        return;
    }
    if ((type == "message/rfc822" || type == "message/global") && identity && !deep) {
        /* a digest's part without header section gets an empty one, so that
         * fields put into the message it holds stay the message's */
        out->append(fold_fields(fields, whose, fit))
            .append(headed ? separator : line_end_of(entity));
        fit_entity(body, depth + 1, true, "text/plain", out, fit);
        return;
    }
    if (!identity || type.compare(0, 8, "message/") == 0 ||
        type.compare(0, 10, "multipart/") == 0) {
        out->append(fold_fields(fields, whose, fit)).append(separator).append(body);
        std::string what = deep ? "a body nested more than " + std::to_string(NESTING_MAX) + " deep"
                           : !identity ? "a body in " + mime.encoding
                           : mime.boundary.empty() && type.compare(0, 10, "multipart/") == 0
                               ? "a multipart body without boundary"
                               : "a body of type " + type;
        left_as_it_stands(body, what, fit);
        return;
    }
    /* the fields put in go before lines that are no field (the last of the
     * fields, if any), where every reader finds them */
    std::vector<Field> kept, no_field;
    for (const Field &f : fields)
        if (!iequals(f.name, "Content-Transfer-Encoding"))
            (f.name.empty() ? no_field : kept).push_back(f);
    std::string eol(line_end_of(entity));
    out->append(fold_fields(kept, whose, fit));
    if (message && !mime.has_version)
        out->append("MIME-Version: 1.0" + eol);
    if (!mime.has_type)
        out->append("Content-Type: text/plain; charset=" + charset_of(body) + eol);
    out->append("Content-Transfer-Encoding: quoted-printable" + eol);
    out->append(fold_fields(no_field, whose, fit));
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
                /* a line the break begins never starts with "-": text that
                 * follows it could otherwise read as the multipart's boundary */
                if (c == '-') {
                    literal = false;
                    width = 3;
                }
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
    if (!faults_of(message).any())
        return false;
    *fit = LineFit();
    fitted->clear();
    fitted->reserve(message.size() + message.size() / 8);
    fit_entity(message, 0, true, "text/plain", fitted, fit);
    return true;
}

std::string unsendable(const std::string &message)
{
    std::string fitted;
    LineFit fit;
    fit_long_lines(message, &fitted, &fit);
    return fit.refusal;
}

} // namespace tolvane::host
