/*
 * dkim_test.cpp - the parts of DKIM signing an end-to-end verification does
 * not single out: the relaxed canonical forms (RFC 6376 3.4.5's example and
 * the edges of a body), the messages left unsigned and why, the Date put in
 * before signing, and key files: made 0600, refused when others may read them.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "system/host/queue/dkim.h"
#include "tests/unit/host/support/host_test_base.h"

using namespace tolvane::host;

namespace {

// The fixture's base directory holds the key files the tests make and is the directory that key
// names in the settings are resolved against.
class Dkim : public HostBase {};

TEST_F(Dkim, RelaxedCanonicalForms)
{
    // Names become lower case and lose the white space around the colon; folds and runs of white
    // space shrink to one space, and trailing white space goes. The third case shows that a bare
    // LF unfolds too and that a missing line end is added.
    EXPECT_EQ(dkim_relaxed_header("A: X\r\n"), "a:X\r\n");
    EXPECT_EQ(dkim_relaxed_header("B : Y\t\r\n\tZ  \r\n"), "b:Y Z\r\n");
    EXPECT_EQ(dkim_relaxed_header("Subject:\tso  \n far"), "subject:so far\r\n");
    // Empty lines at the end of a body vanish, so "\n\n" becomes nothing at all, while text
    // without a line end gets CR LF.
    struct {
        const char *body, *canonical;
    } bodies[] = {
        {" C \r\nD \t E\r\n\r\n\r\n", " C\r\nD E\r\n"},
        {"", ""},
        {"\n\n", ""},
        {"no line end", "no line end\r\n"},
        {"lf\nends \n", "lf\r\nends\r\n"},
    };
    for (const auto &b : bodies)
        EXPECT_EQ(dkim_relaxed_body(b.body), b.canonical) << b.body;
}

TEST_F(Dkim, WhatIsSignedAndWhatIsNot)
{
    std::string why;
    ASSERT_NE(dkim_generate_key("ed25519", base + "/k.key", &why), "") << why;
    struct stat st {};
    ASSERT_EQ(stat((base + "/k.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // An empty result means failure, both for a path that is taken and for an algorithm that is
    // not supported.
    EXPECT_EQ(dkim_generate_key("ed25519", base + "/k.key", &why), "") << "never over a file";
    EXPECT_EQ(dkim_generate_key("dsa", base + "/d.key", &why), "");

    std::vector<DkimKeySetting> keys(1);
    // The value is a selector and a key file; with the file missing, as below, the result is 0.
    // The domain is kept in lower case.
    ASSERT_EQ(dkim_parse_setting("Example.ORG", "sel k.key", &keys[0], &why), 1) << why;
    EXPECT_EQ(keys[0].domain, "example.org");
    DkimKeySetting bad;
    EXPECT_EQ(dkim_parse_setting("example.org", "sel", &bad, &why), 0);

    struct Case {
        const char *what, *message;
        int signed_;
        const char *note; /* the start of the note, "" for none */
    } cases[] = {
        {"another domain", "From: a@other.test\n\nx\n", 0, ""},
        {"signed, Date put in", "From: A <a@example.org>\nSubject: s\n\nx\n", 1, ""},
        {"an address delivery would complete", "From: a@example.org\nReply-To: bob\n\nx\n", 0,
         "not signed for example.org: Reply-To holds an address without a domain"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string data = c.message, note;
        // data is changed in place when the message is signed and must stay untouched when it is
        // not.
        EXPECT_EQ(dkim_sign_message(base, keys, &data, &note), c.signed_);
        EXPECT_EQ(note.rfind(c.note, 0), 0u) << note;
        if (c.signed_) {
            EXPECT_EQ(data.rfind("DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed; "
                                 "d=example.org; s=sel;\n",
                                 0),
                      0u)
                << data;
            // The message came without a Date, yet the signature covers one: it has to be added,
            // after the last field, before the signature is made.
            EXPECT_NE(data.find("h=From:Subject:Date;"), std::string::npos) << data;
            EXPECT_NE(data.find("\nSubject: s\nDate: "), std::string::npos) << data;
        } else {
            EXPECT_EQ(data, c.message);
        }
    }

    // The group may now read the key, so the same settings that signed above must refuse. This
    // comes last because it spoils the key for the cases before it.
    chmod((base + "/k.key").c_str(), 0640);
    std::string data = "From: a@example.org\n\nx\n", note;
    EXPECT_EQ(dkim_sign_message(base, keys, &data, &note), 0);
    EXPECT_NE(note.find("may be read by others"), std::string::npos) << note;
    EXPECT_NE(dkim_key_problem(base, keys[0]), "");
}

} // namespace
