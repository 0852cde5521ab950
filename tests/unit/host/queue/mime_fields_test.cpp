/*
 * mime_fields_test.cpp - the reader of MIME fields: Content-Transfer-Encoding
 * and Content-Type values with comments, case, quoting, loose values and
 * RFC 2231 sections and escapes (a table each), a folded header block read
 * whole, and multipart bodies cut into their pieces.
 */
#include <gtest/gtest.h>

#include <string>

#include "system/host/queue/mime_fields.h"

using namespace tolvane::host;

namespace {

// Feeds literal header values and bodies to the readers and compares the result with expected
// text. The tables keep one case per row and attach the input or its title to each failure, so a
// broken row names itself. The header block test goes through the steps in turn: fields_of splits
// the block, field_value unfolds one field, and read_entity_mime reduces the fields to type,
// boundary and encoding.
TEST(MimeFields, TransferEncodingsReadAsTheirMechanism)
{
    // The mechanism is expected in lower case with comments gone. In the nested row the escaped
    // parenthesis closes nothing, so the depth goes 1, 2, 1, 0 and the whole tail is one comment.
    // An unended comment swallows the rest and leaves an empty mechanism.
    struct Case {
        const char *value;
        const char *mechanism;
    } cases[] = {
        {"7bit", "7bit"},
        {"7bit (c)", "7bit"},
        {" (comment first) Base64 ", "base64"},
        {"QUOTED-PRINTABLE(a (nested \\) comment) here)", "quoted-printable"},
        {"8bit;", "8bit"},
        {"(only a comment)", ""},
        {"(an unended comment 7bit", ""},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(read_transfer_encoding(c.value), c.mechanism) << c.value;
}

TEST(MimeFields, ContentTypesReadWithTheirParameters)
{
    // Numbered sections join by their number, not by their place, so cd as section 1 before ab as
    // section 0 still gives abcd. Escapes are decoded only in sections whose name ends in a star:
    // a%20b becomes "a b", while %20c in the plain section 1 stays as written.
    struct Case {
        const char *value;
        const char *type;
        const char *name; /* the parameter looked at */
        const char *parameter;
    } cases[] = {
        {"text/plain", "text/plain", "charset", ""},
        {"Text/HTML; Charset=\"UTF-8\"", "text/html", "charset", "UTF-8"},
        {" text / plain (c) ; (c) charset (c) = (c) utf-8 (c)", "text/plain", "charset", "utf-8"},
        {"multipart/mixed; boundary=\"a b\\\"c;d\"", "multipart/mixed", "boundary", "a b\"c;d"},
        {"multipart/mixed; boundary=----=_Part_1.2", "multipart/mixed", "BOUNDARY",
         "----=_Part_1.2"},
        {"multipart/mixed; boundary*0=\"ab\"; boundary*1=cd", "multipart/mixed", "boundary",
         "abcd"},
        {"multipart/mixed; boundary*1=cd; boundary*0=ab", "multipart/mixed", "boundary", "abcd"},
        {"text/plain; title*=us-ascii'en'%41%42%zz", "text/plain", "title", "AB%zz"},
        {"multipart/mixed; boundary*0*=utf-8''a%20b; boundary*1=%20c", "multipart/mixed",
         "boundary", "a b%20c"},
        {"multipart/mixed; boundary=first; boundary=second", "multipart/mixed", "boundary",
         "first"},
        {"multipart/mixed; =x; junk; boundary=y;", "multipart/mixed", "boundary", "y"},
        {"multipart/mixed; boundary=\"unended", "multipart/mixed", "boundary", "unended"},
        {"text", "", "charset", ""},
        {"; boundary=x", "", "boundary", "x"},
        {"text/plain; charset=\"a;b\" (c; d); format=flowed", "text/plain", "format", "flowed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        ContentType type = read_content_type(c.value);
        EXPECT_EQ(type.type, c.type);
        // An absent parameter reads as an empty string. Type and parameters stand apart: ";
        // boundary=x" has no type but still yields x.
        EXPECT_EQ(parameter_of(type, c.name), c.parameter);
    }
}

TEST(MimeFields, AFoldedHeaderBlockReadsWhole)
{
    std::string block = "Subject: s\r\n"
                        "content-type: multipart/mixed;\r\n"
                        " boundary=\"a\r\n\tb\"\r\n"
                        "Content-Transfer-Encoding: 7BIT (c)\r\n"
                        "Content-Type: text/plain\r\n"
                        "MIME-Version: 1.0 (generated)\r\n\r\n";
    std::vector<Field> fields = fields_of(block);
    ASSERT_EQ(fields.size(), 5u);
    EXPECT_EQ(fields[1].raw, "content-type: multipart/mixed;\r\n boundary=\"a\r\n\tb\"\r\n");
    // Unfolding removes just the CR LF, so the tab that began the continuation line stays inside
    // the quoted boundary; raw keeps every byte.
    EXPECT_EQ(field_value(fields[1]), " multipart/mixed; boundary=\"a\tb\"");
    EntityMime mime = read_entity_mime(fields);
    EXPECT_TRUE(mime.has_version);
    EXPECT_TRUE(mime.has_type);
    EXPECT_EQ(mime.type, "multipart/mixed"); /* the first Content-Type counts */
    EXPECT_EQ(mime.boundary, "a\tb");
    EXPECT_EQ(mime.encoding, "7bit");
    /* a line that is no field ends the fields: the rest is one of no name */
    fields = fields_of("A: 1\nno field here\nB: 2\n\nbody\n");
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields[1].name, "");
    // The nameless field takes in "B: 2" although that line alone would be a field, and stops
    // before the blank line.
    EXPECT_EQ(fields[1].raw, "no field here\nB: 2\n");
}

TEST(MimeFields, MultipartBodiesCutIntoTheirPieces)
{
    struct Case {
        const char *what;
        std::string body;
        // The texts of a row, joined without letters and bars, give the body back byte for byte.
        // The line break before a delimiter belongs to the delimiter, which is why the first part
        // is "A" and not "A\r\n".
        const char *pieces; /* kind letter and text of each, "|" between */
    } cases[] = {
        {"preamble, two parts, epilogue", "pre\r\n--b\r\nA\r\n--b \t\nB\n--b--\nepi\n",
         "P:pre|D:\r\n--b\r\n|p:A|D:\r\n--b \t\n|p:B|D:\n--b--\n|E:epi\n"},
        {"no preamble, an empty part", "--b\n--b\nx\n--b--",
         "P:|D:--b\n|B:|D:--b\n|p:x|D:\n--b--|E:"},
        {"no closing delimiter", "--b\nrest\n--bx\n", "P:|D:--b\n|p:rest\n--bx\n"},
        {"no delimiter at all", "text\n--c\n", "P:text\n--c\n"},
    };
    for (const Case &c : cases) {
        std::string got;
        for (const BodyPiece &p : multipart_pieces(c.body, "b")) {
            // Indexed by the numeric value of p.kind, so the letters must stay in the order of
            // that enumeration.
            const char *kind = "PpDBE";
            got += std::string(got.empty() ? "" : "|") + kind[p.kind] + ":" + std::string(p.text);
        }
        EXPECT_EQ(got, c.pieces) << c.what;
    }
}

} // namespace
