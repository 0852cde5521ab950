/*
 * long_lines_test.cpp - lines longer than SMTP carries, made fit at
 * submission: bodies re-encoded as quoted-printable decode to their bytes
 * again (a table of bodies: plain, 8-bit, CR LF, white space at line ends,
 * binary), the MIME fields a message gets or keeps, the parts of a multipart
 * re-encoded one by one (no soft break making a boundary), header lines folded at white space, and what stays
 * as it is for the delivery module's refusal.
 */
#include <gtest/gtest.h>

#include <string>

#include "system/host/queue/long_lines.h"
#include "system/host/queue/message_headers.h"

using namespace tolvane::host;
using namespace std::string_literals;

namespace {

/* decode_qp - quoted-printable text decoded (soft line breaks removed). */
std::string decode_qp(const std::string &text)
{
    // Takes digits and upper-case letters only, the form quoted-printable prescribes: 'C' gives
    // 12. A lower-case digit would decode to a wrong byte and fail the comparison.
    auto hex = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '=') {
            out += text[i];
        } else if (text.compare(i + 1, 2, "\r\n") == 0) {
            // Moves on to the LF; the loop's own step then passes it. The case below does the same
            // for a break made of LF alone.
            i += 2;
        } else if (text.compare(i + 1, 1, "\n") == 0) {
            i += 1;
        } else {
            // Two hex digits make one byte: "=3D" is 3 * 16 + 13 = 61, the equals sign itself. Two
            // characters must follow the "=", so the text has to be well formed.
            out += (char)(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        }
    }
    return out;
}

/* longest_line - the longest line of text, its line end not counted. */
size_t longest_line(const std::string &text)
{
    size_t longest = 0, begin = 0;
    // Runs one step past the last byte, so that a last line without LF is measured too.
    for (size_t i = 0; i <= text.size(); i++) {
        if (i == text.size() || text[i] == '\n') {
            // "ab\r\n" counts as 2: the CR belongs to the line end. The test i > begin keeps an
            // empty line from looking at the byte before it, which at the start of the text does
            // not exist.
            size_t n = i - begin - (i > begin && text[i - 1] == '\r' ? 1 : 0);
            longest = std::max(longest, n);
            begin = i + 1;
        }
    }
    return longest;
}

// The header block with the empty line that closes it. body_of returns the rest, so the two
// together are the whole message.
std::string headers_of(const std::string &m)
{
    return m.substr(0, header_end(m));
}
std::string body_of(const std::string &m)
{
    return m.substr(header_end(m));
}

// For messages in which something is too long or has to be re-encoded. fit_long_lines returns true
// even when it can only count such a line as left and out equals the message; false means there
// was nothing to do.
std::string fitted(const std::string &message, LineFit *fit)
{
    std::string out;
    EXPECT_TRUE(fit_long_lines(message, &out, fit));
    return out;
}

TEST(LongLines, ABodyReencodedDecodesToItsBytes)
{
    /* a long run of bytes without LF, then every byte value once */
    std::string binary;
    for (int i = 0; i < 1200; i++)
        binary += i % 256 == '\n' ? '\r' : (char)(i % 256);
    for (int c = 0; c < 256; c++)
        binary += (char)c;
    // The charset follows from the bytes: us-ascii when none is above 127, utf-8 when those above
    // form valid UTF-8, unknown-8bit otherwise. A NUL or a bare CR leaves the body us-ascii.
    struct Case {
        const char *what;
        std::string body;
        const char *charset;
    } cases[] = {
        {"one long line", std::string(5000, 'x') + "\nshort\n", "us-ascii"},
        {"white space, equals signs and dots",
         ". " + std::string(1200, ' ') + "a=b\t \n" + std::string(999, '=') + "\t\n.\n",
         "us-ascii"},
        {"bytes that are not UTF-8", std::string(600, 'a') + std::string(600, '\xc3') + "\n",
         "unknown-8bit"},
        {"UTF-8 text",
         [] {
             std::string s;
             // Eight bytes a round, so 250 rounds reach 2000. The literal is split because the "e"
             // would otherwise be read as a further digit of the escape \x9f.
             while (s.size() < 2000)
                 s += "Gr\xc3\xbc\xc3\x9f"
                      "e ";
             return s + "\n";
         }(),
         "utf-8"},
        {"CR LF, a bare CR and CRs before the line end",
         std::string(1500, 'y') + "\ra\r\r\nnext\r\n", "us-ascii"},
        {"a last line without its end", "first\n" + std::string(2000, 'z'), "us-ascii"},
        {"binary", binary, "unknown-8bit"},
        /* short lines the module would cut or a receiver change */
        {"a NUL", "ab\0cd\nnext\n"s, "us-ascii"},
        {"a bare CR, CRs before the line end, a CR at the end", "ab\rcd\r\r\nnext\r", "us-ascii"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LineFit fit;
        std::string out = fitted("Subject: s\n\n" + c.body, &fit);
        EXPECT_EQ(fit.encoded, 1);
        EXPECT_EQ(fit.left, 0);
        // 76 is the most a line of quoted-printable may hold, its "=" for a soft break included.
        // The header lines, which are measured as well, are shorter.
        EXPECT_LE(longest_line(out), 76u);
        EXPECT_EQ(headers_of(out), std::string("Subject: s\nMIME-Version: 1.0\n"
                                               "Content-Type: text/plain; charset=") +
                                       c.charset +
                                       "\nContent-Transfer-Encoding: quoted-printable\n\n");
        // EXPECT_TRUE around the comparison prints only the short message on failure, not
        // thousands of raw bytes.
        EXPECT_TRUE(decode_qp(body_of(out)) == c.body) << "the decoded body differs";
    }
}

TEST(LongLines, WhatAMessageKeepsAndWhatStays)
{
    std::string long_line = std::string(1500, 'q') + "\n";
    // The new encoding field does not take the old one's place: the old one goes and the new one
    // stands after the other fields. A type that is there is kept, folds included, and a missing
    // MIME-Version is added. In the row with "no field" the new fields go before that line, since
    // it ends the fields.
    struct Case {
        const char *what;
        std::string headers;
        std::string expected; /* the header block after, "" when nothing may change */
    } cases[] = {
        {"single part in 8bit",
         "MIME-Version: 1.0\nContent-Type: text/html; charset=utf-8\n"
         "Content-Transfer-Encoding: 8bit\nSubject: s\n",
         "MIME-Version: 1.0\nContent-Type: text/html; charset=utf-8\nSubject: s\n"
         "Content-Transfer-Encoding: quoted-printable\n"},
        {"a type without MIME-Version", "Content-Type: text/plain; charset=utf-8\n",
         "Content-Type: text/plain; charset=utf-8\nMIME-Version: 1.0\n"
         "Content-Transfer-Encoding: quoted-printable\n"},
        {"7bit with a comment, the type folded",
         "Subject: t\nContent-Type: text/plain;\n charset=us-ascii\n"
         "Content-Transfer-Encoding: 7bit (c)\n",
         "Subject: t\nContent-Type: text/plain;\n charset=us-ascii\nMIME-Version: 1.0\n"
         "Content-Transfer-Encoding: quoted-printable\n"},
        {"a line that is no field among the fields", "Subject: t\nno field\n",
         "Subject: t\nMIME-Version: 1.0\nContent-Type: text/plain; charset=us-ascii\n"
         "Content-Transfer-Encoding: quoted-printable\nno field\n"},
        {"base64 already", "MIME-Version: 1.0\nContent-Transfer-Encoding: base64\n", ""},
        {"base64 with a comment", "MIME-Version: 1.0\nContent-Transfer-Encoding: BASE64 (c)\n", ""},
        {"a partial message", "MIME-Version: 1.0\nContent-Type: message/partial; id=x\n", ""},
        {"a multipart without boundary", "MIME-Version: 1.0\nContent-Type: multipart/mixed\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string message = c.headers + "\n" + long_line;
        LineFit fit;
        std::string out = fitted(message, &fit);
        // An empty std::string yields '\0' at index 0, so this picks the rows whose message must
        // come back unchanged with its long line counted as left.
        if (c.expected[0] == '\0') {
            EXPECT_EQ(out, message);
            EXPECT_EQ(fit.left, 1);
            continue;
        }
        EXPECT_EQ(headers_of(out), c.expected + "\n");
        EXPECT_EQ(decode_qp(body_of(out)), long_line);
    }
    /* every line fits: nothing to do */
    std::string out;
    LineFit fit;
    // 998 characters without the CR LF is the longest line that still fits, so nothing is done.
    EXPECT_FALSE(fit_long_lines("Subject: s\r\n\r\n" + std::string(998, 'a') + "\r\n", &out, &fit));
    /* a message without header section gets one */
    out = fitted(long_line, &fit);
    // The text's first line is no header field, so all of it is body: the new fields and an empty
    // line go in front and the line is encoded below them.
    EXPECT_EQ(headers_of(out), "MIME-Version: 1.0\nContent-Type: text/plain; charset=us-ascii\n"
                               "Content-Transfer-Encoding: quoted-printable\n\n");
    EXPECT_EQ(decode_qp(body_of(out)), long_line);
}

TEST(LongLines, OnlyThePartsWithLongLinesAreReencoded)
{
    std::string long_text = std::string(2500, 'w') + " end\r\n";
    // long_text ends in CR LF, and the closing boundary follows directly. That line end belongs to
    // the boundary and not to the part's text.
    std::string inner = "--in\r\nContent-Type: text/plain\r\n\r\n" + long_text + "--in--\r\n";
    // The boundary holds a space and so stands in quotes, and one of its lines has trailing
    // blanks, which do not stop it from being a boundary. Long text occurs twice: in the second
    // outer part and inside the nested multipart.
    std::string message =
        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"out b\"\r\n\r\n"
        "preamble\r\n"
        "--out b\r\nContent-Type: text/plain\r\n\r\nshort part\r\n"
        "--out b\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: 7bit\r\n\r\n" +
        long_text + "--out b  \r\nContent-Type: multipart/alternative; boundary=in\r\n\r\n" +
        inner + "\r\n--out b--\r\nepilogue\r\n";
    LineFit fit;
    std::string out = fitted(message, &fit);
    // The second outer part and the one inside the nested multipart; the short part is not
    // counted.
    EXPECT_EQ(fit.encoded, 2);
    EXPECT_EQ(fit.left, 0);
    EXPECT_LE(longest_line(out), 76u);
    // Both encoded parts begin alike: the 7bit field of the one is replaced, the other had none.
    // The existing type stays as it is, without a charset being added.
    std::string qp_part = "Content-Type: text/plain\r\nContent-Transfer-Encoding: "
                          "quoted-printable\r\n\r\n";
    /* the parts without long lines, the boundaries, preamble and epilogue stay */
    for (const std::string &kept :
         {std::string("boundary=\"out b\"\r\n\r\npreamble\r\n--out b\r\nContent-Type: "
                      "text/plain\r\n\r\nshort part\r\n--out b\r\n"),
          std::string("\r\n--out b  \r\nContent-Type: multipart/alternative; boundary=in\r\n\r\n"
                      "--in\r\n"),
          std::string("\r\n--in--\r\n\r\n--out b--\r\nepilogue\r\n")})
        EXPECT_NE(out.find(kept), std::string::npos) << kept;
    /* each long part decodes to its text; the line end before a boundary is the boundary's */
    size_t at = 0;
    for (int part = 0; part < 2; part++) {
        // at still points into the part found before, so the second round finds the nested one.
        at = out.find(qp_part, at);
        ASSERT_NE(at, std::string::npos) << "part " << part;
        at += qp_part.size();
        size_t end = out.find("\r\n--", at);
        // The search for the end stops before the CR LF ahead of the boundary, so it is added back
        // before comparing with long_text.
        EXPECT_EQ(decode_qp(out.substr(at, end - at)) + "\r\n", long_text) << "part " << part;
    }
    /* a part without Content-Type is text/plain and gets its charset, as a
     * message does; in a digest its body is a message, and gets what a message
     * gets */
    std::string e9(1000, '\xe9');
    // A run of 0xE9 bytes is not valid UTF-8, hence unknown-8bit. Unlike a whole message, the part
    // gets no MIME-Version.
    out = fitted("Content-Type: multipart/mixed; boundary=b\n\n--b\n\n" + e9 + "\n--b--\n", &fit);
    EXPECT_EQ(fit.encoded, 1);
    std::string head = "--b\nContent-Type: text/plain; charset=unknown-8bit\n"
                       "Content-Transfer-Encoding: quoted-printable\n\n";
    ASSERT_NE(out.find(head), std::string::npos) << out.substr(0, 200);
    size_t part = out.find(head) + head.size();
    EXPECT_TRUE(decode_qp(out.substr(part, out.find("\n--b--") - part)) == e9);
    for (const char *part_head : {"--b\n\n", "--b\n"}) { /* an empty header section, or none */
        out = fitted("Content-Type: multipart/digest; boundary=b\n\n" + std::string(part_head) +
                         e9 + "\n--b--\n",
                     &fit);
        // substr(4) drops "--b\n" from head. The empty line that now follows the boundary closes
        // the part's own header section, and the added fields belong to the message inside it.
        // Both ways of writing the part must end up the same.
        EXPECT_NE(out.find("--b\n\nMIME-Version: 1.0\n" + head.substr(4)), std::string::npos)
            << out.substr(0, 200);
    }
    /* a long line before the first boundary stays (and is counted) */
    out = fitted("Content-Type: multipart/mixed; boundary=b\n\n" + std::string(1100, 'p') +
                     "\n--b\n\nshort\n--b--\n",
                 &fit);
    // Text before the first boundary has no header that could name an encoding, so the line cannot
    // be re-encoded.
    EXPECT_EQ(fit.encoded, 0);
    EXPECT_EQ(fit.left, 1);
    /* multiparts are looked into 16 deep: a long line deeper than that stays */
    for (int depth : {16, 17}) {
        std::string nest = std::string(1200, 'n') + "\n";
        // Builds from the inside out, one multipart around the last. Only the innermost part needs
        // the extra "\n", an empty header section before the long line; further out the text
        // begins with its own Content-Type field, which serves as the part's header.
        for (int level = 0; level < depth; level++)
            nest = "Content-Type: multipart/mixed; boundary=b" + std::to_string(level) + "\n\n--b" +
                   std::to_string(level) + "\n" + (level == 0 ? "\n" : "") + nest + "\n--b" +
                   std::to_string(level) + "--\n";
        out = fitted(nest, &fit);
        // At depth 16 the long line is still reached and encoded; at 17 it is left and counted.
        EXPECT_EQ(fit.encoded, depth == 16 ? 1 : 0) << depth;
        EXPECT_EQ(fit.left, depth == 16 ? 0 : 1) << depth;
    }
}

TEST(LongLines, ASoftBreakNeverBeginsABoundaryLine)
{
    /* the second line's "--b" falls just after a soft break: the line that
     * break begins must not read as the multipart's boundary */
    std::string text = std::string(2000, 'y') + "\n" + std::string(75, 'x') + "--b\n";
    std::string message = "Content-Type: multipart/mixed; boundary=b\n\n--b\n\n" + text + "--b--\n";
    LineFit fit;
    std::string out = fitted(message, &fit);
    EXPECT_EQ(fit.encoded, 1);
    // The search starts at the new encoding field, past the real opening boundary. The closing
    // "--b--" does not match either, because the LF is expected right after the "b".
    EXPECT_EQ(out.find("\n--b\n", out.find("quoted-printable")), std::string::npos) << out;
    std::string head = "Content-Transfer-Encoding: quoted-printable\n\n";
    size_t part = out.find(head) + head.size();
    EXPECT_EQ(decode_qp(out.substr(part, out.find("\n--b--") - part)) + "\n", text);
}

// A message/rfc822 part is handled as a message of its own: the added fields go into the inner
// header after its Subject, while the header of the part around it stays as it was.
TEST(LongLines, AMessageInABodyIsFittedAsAMessage)
{
    std::string inner = "Subject: inner\n\n" + std::string(1200, 'i') + "\n";
    LineFit fit;
    std::string out = fitted("MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n"
                             "--b\nContent-Type: message/rfc822\n\n" +
                                 inner + "--b--\n",
                             &fit);
    EXPECT_EQ(fit.encoded, 1);
    EXPECT_LE(longest_line(out), 76u);
    std::string head = "--b\nContent-Type: message/rfc822\n\nSubject: inner\nMIME-Version: 1.0\n"
                       "Content-Type: text/plain; charset=us-ascii\n"
                       "Content-Transfer-Encoding: quoted-printable\n\n";
    size_t at = out.find(head);
    ASSERT_NE(at, std::string::npos) << out.substr(0, 300);
    at += head.size();
    // "Subject: inner" and its two line ends are 16 bytes, so substr(16) is the inner body. The
    // line end before the boundary is added back first.
    EXPECT_EQ(decode_qp(out.substr(at, out.find("\n--b--") - at)) + "\n", inner.substr(16));
}

/* What no re-encoding makes sendable is named, for submission to refuse. */
TEST(LongLines, WhatCannotBeSentIsNamed)
{
    // 2992 characters; the name says 3000 because "X-Long: " in front adds 8, the length the
    // refusal then reports.
    std::string x3000 = std::string(2992, 'x');
    // The limit is 2048 characters. "X-Long: " and 2040 x's make just that and pass, as does a
    // base64 line of 2048. The quoted-printable line is 2048 long too, but it begins with a dot,
    // which SMTP doubles on the wire, so it comes to 2049.
    struct Case {
        const char *what;
        // A std::string with the s suffix on the literals, because a plain C string would end at
        // the NUL the row is about.
        std::string message;
        const char *refusal; /* "" sendable */
    } cases[] = {
        {"a NUL in a header", "Subject: a\0b\n\nbody\n"s,
         "the header field Subject holds a NUL character"},
        {"a bare CR in a folded header", "To: a@b.test,\r\n c\rd@b.test\r\n\r\nbody\r\n",
         "the header field To holds a CR without LF after it"},
        {"a header line without white space", "X-Long: " + x3000 + "\n\nbody\n",
         "the header field X-Long has a line of 3000 characters without white space to fold at "
         "(2048 at most)"},
        {"a NUL in the header of a part",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\nX-A: \0\n\nx\n--b--\n"s,
         "the header field of a part X-A holds a NUL character"},
        {"a NUL in base64", "Content-Transfer-Encoding: base64\n\nQUJD\0RA==\n"s,
         "a body in base64 holds a NUL character, which cannot be re-encoded there"},
        {"a long line before the first boundary",
         "Content-Type: multipart/mixed; boundary=b\n\n" + x3000 + "\n--b\n\nx\n--b--\n",
         "the text before the first boundary of a multipart has a line longer than the 2048 "
         "characters a line may have, which cannot be re-encoded there"},
        {"a dot-stuffed line of 2048 in quoted-printable",
         "Content-Transfer-Encoding: quoted-printable\n\n." + std::string(2047, 'q') + "\n",
         "a body in quoted-printable has a line longer than the 2048 characters"},
        {"a header line of 2048", "X-Long: " + std::string(2040, 'x') + "\n\nbody\n", ""},
        {"a line of 2048 in base64",
         "Content-Transfer-Encoding: base64\n\n" + std::string(2048, 'Q') + "\n", ""},
        {"a NUL in a plain body", "Subject: s\n\na\0b\n"s, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string refusal = unsendable(c.message);
        // The sendable rows need a check of their own: every text begins with the empty string, so
        // the prefix comparison would let any refusal pass.
        if (*c.refusal == '\0')
            EXPECT_EQ(refusal, "");
        else
            EXPECT_EQ(refusal.rfind(c.refusal, 0), 0u) << refusal;
    }
}

TEST(LongLines, HeaderLinesFoldAtWhiteSpace)
{
    std::string words;
    // Each word carries its own offset, so the words differ and one lost or moved in folding shows
    // in the comparison.
    while (words.size() < 2500)
        words += "word" + std::to_string(words.size()) + " ";
    // White space right after the colon or at the end of the line is no place to fold: the long
    // run of t's would stay unbroken. Those rows keep their line, which counts as left.
    struct Case {
        const char *what;
        std::string field;
        bool folds;
    } cases[] = {
        {"a subject of words", "Subject: " + words + "end", true},
        {"a continuation line of words", "X-List: a,\r\n\t" + words + "end", true},
        {"white space only at the start", "X-Token: " + std::string(1200, 't'), false},
        {"white space only at the end", "X-Token:" + std::string(1200, 't') + "   ", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string message = c.field + "\r\nTo: a@b.test\r\n\r\nbody\r\n";
        LineFit fit;
        std::string out = fitted(message, &fit);
        EXPECT_EQ(fit.folded, c.folds ? 1 : 0);
        EXPECT_EQ(fit.left, c.folds ? 0 : 1);
        if (!c.folds) {
            EXPECT_EQ(out, message);
            continue;
        }
        EXPECT_LE(longest_line(out), 998u);
        /* unfolding gives the field back; no new line is white space alone */
        std::string unfolded = out;
        // Removes the CR LF but keeps the space after it, as unfolding does. The second row's own
        // fold is followed by a tab, so it is not matched here and must still be there when the
        // result is compared with the message.
        for (size_t at = unfolded.find("\r\n "); at != std::string::npos;
             at = unfolded.find("\r\n ", at))
            unfolded.erase(at, 2);
        EXPECT_EQ(unfolded, message);
        // A line of white space alone must not come out of folding, since it is easily taken for
        // the empty line that ends the header.
        EXPECT_EQ(out.find("\r\n \r\n"), std::string::npos);
    }
}

} // namespace
