/*
 * mime_fields.h - the header section of a MIME entity (a message, or a part
 * of a multipart body) read as RFC 2045 and RFC 2231 say: its lines, its
 * fields with the bytes each covers, and the values of the MIME fields
 * (Content-Type with its parameters, Content-Transfer-Encoding) with folding
 * and comments taken away, tokens in lower case, quoted strings unquoted and
 * parameter continuations joined and decoded.
 *
 * Also the pieces of a multipart body: preamble, parts, delimiter lines,
 * epilogue.
 *
 * Serves the queueing of messages: the re-encoding of what SMTP cannot carry
 * (long_lines.h). Pure text work; nothing here throws but bad_alloc.
 */
#ifndef TV_SYSTEM_HOST_QUEUE_MIME_FIELDS_H
#define TV_SYSTEM_HOST_QUEUE_MIME_FIELDS_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::host {

/* One line of a text: its content and the line end after it ("\n", "\r\n",
 * or none for a last line without one). */
struct Line {
    std::string_view content;
    std::string_view end;
};

/* line_at - the line of text that begins at pos. */
Line line_at(std::string_view text, size_t pos);
/* after - the position in text after one of its lines. */
size_t after(const Line &line, std::string_view text);

/* A header field as it stands: its lines (line ends included) and its name;
 * a name of "" covers lines that are no header section (see fields_of). */
struct Field {
    std::string_view raw;
    std::string name;
};

/* field_name - the name of a line that begins a field (printable ASCII up to
 * the colon, white space before it allowed), "" for any other line. */
std::string field_name(std::string_view line);
/* fields_of - the fields of a header block (the empty line that ends it not
 * among them). From a line that is neither a field nor a continuation on,
 * the rest of the block is one field of no name. */
std::vector<Field> fields_of(std::string_view block);
/* field_value - what follows the colon, unfolded (every line end taken
 * away, RFC 5322 2.2.3). */
std::string field_value(const Field &field);

/* A parameter of a Content-Type value: its name in lower case, its value
 * unquoted (RFC 2231 sections joined, percent escapes decoded, the charset
 * and language of an extended value left out). */
struct MimeParameter {
    std::string name;
    std::string value;
};

/* A Content-Type value: "type/subtype" in lower case ("" when it does not
 * read as one) and its parameters, the first of each name only. */
struct ContentType {
    std::string type;
    std::vector<MimeParameter> parameters;
};

/* read_content_type - an unfolded Content-Type value; a parameter that does
 * not read is skipped up to the next ";". */
ContentType read_content_type(std::string_view value);
/* parameter_of - the value of a parameter (name in any case), "" when the
 * type has none of that name. */
std::string parameter_of(const ContentType &type, std::string_view name);
/* read_transfer_encoding - the mechanism of an unfolded
 * Content-Transfer-Encoding value in lower case: "7bit (c)" is "7bit"; ""
 * when it holds no token. */
std::string read_transfer_encoding(std::string_view value);

/* What the MIME fields of one header block say. */
struct EntityMime {
    bool has_version = false; /* MIME-Version */
    bool has_type = false;    /* Content-Type */
    std::string type;         /* "text/plain", lower case; "" none or unreadable */
    std::string boundary;     /* of a multipart, "" none */
    std::string encoding;     /* of Content-Transfer-Encoding, lower case; "" none */
};

/* read_entity_mime - the MIME fields of the fields of a header block (the
 * first of each name counts). */
EntityMime read_entity_mime(const std::vector<Field> &fields);

/* One piece of a multipart body. */
struct BodyPiece {
    enum Kind {
        preamble,  /* before the first delimiter line */
        part,      /* a body part (without the line end before the next delimiter) */
        delimiter, /* a delimiter line with the line end before it (RFC 2046 5.1.1) */
        between,   /* nothing, where two delimiter lines follow each other */
        epilogue,  /* after the closing delimiter */
    } kind;
    std::string_view text;
};

/* multipart_pieces - a multipart body cut at its delimiter lines ("--"
 * boundary, "--" after it on the closing one, white space after either):
 * every byte in one piece, in order. A last part without closing delimiter
 * runs to the end. */
std::vector<BodyPiece> multipart_pieces(std::string_view body, const std::string &boundary);

} // namespace tolvane::host

#endif
