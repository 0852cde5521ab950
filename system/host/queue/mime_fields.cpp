/*
 * mime_fields.cpp - reading the header section of a MIME entity and the
 * values of its MIME fields (see mime_fields.h).
 *
 * A value is read with a cursor that steps over white space and comments
 * (RFC 822 comments: nested, with quoted pairs) between its tokens. What
 * does not read is skipped, never refused: this reader decides how a body
 * may be re-encoded, and an unreadable field leaves it as it stands.
 *
 * Serves long_lines.cpp. Pure text work.
 */
#include "system/host/queue/mime_fields.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "system/host/util/text.h"

namespace tolvane::host {

Line line_at(std::string_view text, size_t pos)
{
    size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos)
        return {text.substr(pos), {}};
    size_t content_end = lf > pos && text[lf - 1] == '\r' ? lf - 1 : lf;
    return {text.substr(pos, content_end - pos), text.substr(content_end, lf + 1 - content_end)};
}

size_t after(const Line &line, std::string_view text)
{
    return (size_t)(line.content.data() - text.data()) + line.content.size() + line.end.size();
}

namespace {

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

/* token_char - a character of an RFC 2045 token (bytes above 127 taken too:
 * mail in the wild has them). */
bool token_char(char c)
{
    unsigned char u = (unsigned char)c;
    return u > 32 && u != 127 && strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

std::string lower(std::string text)
{
    for (char &c : text)
        c = (char)tolower((unsigned char)c);
    return text;
}

/* A position in an unfolded field value. */
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return at_end() ? '\0' : text_[pos_]; }
    void step() { pos_++; }

    /* skip_cfws - white space and comments. */
    void skip_cfws()
    {
        while (!at_end()) {
            char c = text_[pos_];
            if (blank(c) || c == '\r' || c == '\n') {
                pos_++;
            } else if (c == '(') {
                skip_comment();
            } else {
                return;
            }
        }
    }

    /* token - the token here ("" when none). */
    std::string token()
    {
        size_t begin = pos_;
        while (!at_end() && token_char(text_[pos_]))
            pos_++;
        return std::string(text_.substr(begin, pos_ - begin));
    }

    /* quoted_string - the quoted string here, its quoted pairs undone (an
     * unended one runs to the end of the value). */
    std::string quoted_string()
    {
        std::string out;
        for (pos_++; !at_end() && text_[pos_] != '"'; pos_++) {
            if (text_[pos_] == '\\' && pos_ + 1 < text_.size())
                pos_++;
            out += text_[pos_];
        }
        pos_ = std::min(pos_ + 1, text_.size());
        return out;
    }

    /* loose_value - a parameter value that is neither token nor quoted
     * string as RFC 2045 has them ("----=_Part" is common): up to a
     * separator. */
    std::string loose_value()
    {
        size_t begin = pos_;
        while (!at_end() && !blank(text_[pos_]) && strchr(";(\"\r\n", text_[pos_]) == nullptr)
            pos_++;
        return std::string(text_.substr(begin, pos_ - begin));
    }

    /* skip_to - just after the next c outside quoted strings and comments,
     * or the end. */
    void skip_to(char c)
    {
        while (!at_end()) {
            char here = text_[pos_];
            if (here == '"') {
                quoted_string();
            } else if (here == '(') {
                skip_comment();
            } else {
                pos_++;
                if (here == c)
                    return;
            }
        }
    }

private:
    void skip_comment()
    {
        int depth = 0;
        for (; !at_end(); pos_++) {
            char c = text_[pos_];
            if (c == '\\') {
                pos_++;
            } else if (c == '(') {
                depth++;
            } else if (c == ')' && --depth == 0) {
                pos_++;
                return;
            }
        }
    }

    std::string_view text_;
    size_t pos_ = 0;
};

/* A parameter as written, before RFC 2231 sections are joined. */
struct RawParameter {
    std::string base;      /* the name without "*..." */
    int section = -1;      /* "name*N": N; -1 none */
    bool extended = false; /* a trailing "*": charset'language'percent-encoded */
    std::string value;
};

RawParameter raw_parameter(const std::string &name, std::string value)
{
    RawParameter p;
    p.value = std::move(value);
    size_t star = name.find('*');
    p.base = name.substr(0, star);
    if (star == std::string::npos)
        return p;
    std::string rest = name.substr(star + 1);
    if (!rest.empty() && rest.back() == '*') {
        p.extended = true;
        rest.pop_back();
    } else if (rest.empty()) {
        p.extended = true; /* "name*" */
        return p;
    }
    bool digits =
        !rest.empty() && rest.size() <= 4 &&
        std::all_of(rest.begin(), rest.end(), [](char c) { return isdigit((unsigned char)c); });
    if (digits && (rest == "0" || rest[0] != '0')) {
        p.section = std::stoi(rest);
    } else {
        p.base = name; /* "a*b": a name as it stands */
        p.extended = false;
    }
    return p;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = (char)tolower((unsigned char)c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

/* extended_value - an RFC 2231 value decoded: "%XX" escapes undone, the
 * "charset'language'" in front of the first section left out. */
std::string extended_value(const std::string &value, bool first)
{
    std::string_view text = value;
    if (first) {
        size_t q1 = text.find('\'');
        size_t q2 = q1 == std::string_view::npos ? q1 : text.find('\'', q1 + 1);
        if (q2 != std::string_view::npos)
            text.remove_prefix(q2 + 1);
    }
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        bool room = i + 2 < text.size();
        int high = room ? hex_digit(text[i + 1]) : -1;
        int low = room ? hex_digit(text[i + 2]) : -1;
        if (text[i] == '%' && high >= 0 && low >= 0) {
            out += (char)(high * 16 + low);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

/* joined - the parameters of one base name made one (sections in order from
 * 0 until one is missing). */
std::string joined(const std::vector<RawParameter> &raw, const std::string &base)
{
    const RawParameter *plain = nullptr;
    std::string out;
    for (int section = 0;; section++) {
        const RawParameter *found = nullptr;
        for (const RawParameter &p : raw) {
            if (p.base != base)
                continue;
            if (p.section < 0 && !plain)
                plain = &p;
            if (p.section == section && !found)
                found = &p;
        }
        if (!found)
            break;
        out += found->extended ? extended_value(found->value, section == 0) : found->value;
    }
    if (!out.empty() || !plain)
        return out;
    return plain->extended ? extended_value(plain->value, true) : plain->value;
}

} // namespace

std::string field_name(std::string_view line)
{
    size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return "";
    size_t end = colon;
    while (end > 0 && blank(line[end - 1]))
        end--;
    if (end == 0)
        return "";
    for (size_t i = 0; i < end; i++)
        if ((unsigned char)line[i] < 33 || (unsigned char)line[i] > 126)
            return "";
    return std::string(line.substr(0, end));
}

std::vector<Field> fields_of(std::string_view block)
{
    std::vector<Field> fields;
    size_t pos = 0;
    while (pos < block.size()) {
        Line line = line_at(block, pos);
        size_t next = after(line, block);
        if (line.content.empty())
            break;
        std::string name = field_name(line.content);
        if (blank(line.content[0]) && !fields.empty() && !fields.back().name.empty()) {
            Field &last = fields.back();
            size_t begin = (size_t)(last.raw.data() - block.data());
            last.raw = block.substr(begin, next - begin);
        } else if (name.empty()) {
            size_t end = pos;
            for (Line rest = line; !rest.content.empty() && end < block.size();
                 rest = line_at(block, end))
                end = after(rest, block);
            fields.push_back({block.substr(pos, end - pos), ""});
            break;
        } else {
            fields.push_back({block.substr(pos, next - pos), name});
        }
        pos = next;
    }
    return fields;
}

std::string field_value(const Field &field)
{
    size_t colon = field.raw.find(':');
    std::string out;
    if (colon == std::string_view::npos)
        return out;
    for (char c : field.raw.substr(colon + 1))
        if (c != '\r' && c != '\n')
            out += c;
    return out;
}

ContentType read_content_type(std::string_view value)
{
    ContentType result;
    Cursor at(value);
    at.skip_cfws();
    std::string type = at.token();
    at.skip_cfws();
    if (!type.empty() && at.peek() == '/') {
        at.step();
        at.skip_cfws();
        std::string subtype = at.token();
        if (!subtype.empty())
            result.type = lower(type + "/" + subtype);
    }
    std::vector<RawParameter> raw;
    at.skip_to(';');
    while (!at.at_end()) {
        at.skip_cfws();
        std::string name = lower(at.token());
        at.skip_cfws();
        if (name.empty() || at.peek() != '=') {
            at.skip_to(';');
            continue;
        }
        at.step();
        at.skip_cfws();
        std::string text = at.peek() == '"' ? at.quoted_string() : at.loose_value();
        raw.push_back(raw_parameter(name, std::move(text)));
        at.skip_to(';');
    }
    for (const RawParameter &p : raw) {
        bool seen = std::any_of(result.parameters.begin(), result.parameters.end(),
                                [&](const MimeParameter &m) { return m.name == p.base; });
        if (!seen)
            result.parameters.push_back({p.base, joined(raw, p.base)});
    }
    return result;
}

std::string parameter_of(const ContentType &type, std::string_view name)
{
    for (const MimeParameter &p : type.parameters)
        if (iequals(p.name, std::string(name)))
            return p.value;
    return "";
}

std::string read_transfer_encoding(std::string_view value)
{
    Cursor at(value);
    at.skip_cfws();
    return lower(at.token());
}

/* delimiter_line - whether the line is a delimiter line of the multipart;
 * *last: the closing one. */
static bool delimiter_line(std::string_view content, const std::string &boundary, bool *last)
{
    if (content.size() < boundary.size() + 2 || content.substr(0, 2) != "--" ||
        content.substr(2, boundary.size()) != boundary)
        return false;
    std::string_view rest = content.substr(boundary.size() + 2);
    *last = rest.substr(0, 2) == "--";
    if (*last)
        rest.remove_prefix(2);
    return std::all_of(rest.begin(), rest.end(), blank);
}

std::vector<BodyPiece> multipart_pieces(std::string_view body, const std::string &boundary)
{
    std::vector<BodyPiece> pieces;
    size_t part_begin = std::string_view::npos; /* the part in hand begins here */
    size_t cut_so_far = 0;                      /* body[0, cut_so_far) is in pieces */
    for (size_t pos = 0; pos < body.size();) {
        Line line = line_at(body, pos);
        size_t next = after(line, body);
        bool last = false;
        if (delimiter_line(line.content, boundary, &last)) {
            size_t cut = pos; /* the line end before the delimiter line is the delimiter's */
            if (cut > 0 && body[cut - 1] == '\n')
                cut -= cut > 1 && body[cut - 2] == '\r' ? 2 : 1;
            if (part_begin != std::string_view::npos && cut >= part_begin)
                pieces.push_back({BodyPiece::part, body.substr(part_begin, cut - part_begin)});
            else
                pieces.push_back(
                    {pieces.empty() ? BodyPiece::preamble : BodyPiece::between,
                     body.substr(cut_so_far, cut > cut_so_far ? cut - cut_so_far : 0)});
            size_t from = std::max(cut, cut_so_far);
            pieces.push_back({BodyPiece::delimiter, body.substr(from, next - from)});
            cut_so_far = next;
            if (last) {
                pieces.push_back({BodyPiece::epilogue, body.substr(next)});
                return pieces;
            }
            part_begin = next;
        }
        pos = next;
    }
    if (part_begin != std::string_view::npos && cut_so_far < body.size())
        pieces.push_back({BodyPiece::part, body.substr(part_begin)});
    else
        pieces.push_back(
            {pieces.empty() ? BodyPiece::preamble : BodyPiece::epilogue, body.substr(cut_so_far)});
    return pieces;
}

EntityMime read_entity_mime(const std::vector<Field> &fields)
{
    EntityMime m;
    bool has_encoding = false;
    for (const Field &f : fields) {
        if (iequals(f.name, "MIME-Version")) {
            m.has_version = true;
        } else if (iequals(f.name, "Content-Type") && !m.has_type) {
            m.has_type = true;
            ContentType type = read_content_type(field_value(f));
            m.type = type.type;
            m.boundary = parameter_of(type, "boundary");
        } else if (iequals(f.name, "Content-Transfer-Encoding") && !has_encoding) {
            has_encoding = true;
            m.encoding = read_transfer_encoding(field_value(f));
        }
    }
    return m;
}

} // namespace tolvane::host
