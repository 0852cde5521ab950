/*
 * parsing_test.cpp - what the listener parses: endpoints and trusted networks,
 * the paths and parameters of MAIL and RCPT, base64 and the PLAIN message, the
 * users file and its hashes, and the Received header it composes.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "system/host/listener/net.h"
#include "system/host/listener/path.h"
#include "system/host/listener/received.h"
#include "system/host/listener/sasl.h"
#include "system/host/listener/users.h"
#include "tests/support/process_helpers.h"

namespace {

namespace ls = tolvane::host::listener;

TEST(ListenerParsing, EndpointsAndNetworks)
{
    struct Case {
        const char *text;
        bool ok;
        const char *shown; /* Endpoint::text() when ok */
    };
    // An IPv6 address needs brackets, since in "::1:25" the port could not be told from the
    // address. Host names are not accepted. Port 0 is valid, 65536 is one past the top, and "2x"
    // shows that the whole port text must be digits.
    const Case endpoints[] = {
        {"127.0.0.1:25", true, "127.0.0.1:25"},
        {"[::1]:587", true, "[::1]:587"},
        {"0.0.0.0:0", true, "0.0.0.0:0"},
        {"127.0.0.1", false, ""},
        {"::1:25", false, ""},
        {"localhost:25", false, ""},
        {"127.0.0.1:65536", false, ""},
        {"127.0.0.1:2x", false, ""},
        {"[::1]25", false, ""},
    };
    for (const Case &c : endpoints) {
        ls::Endpoint e;
        std::string why;
        EXPECT_EQ(ls::Endpoint::parse(c.text, &e, &why), c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ(e.text(), c.shown);
        else
            EXPECT_FALSE(why.empty()) << c.text;
    }
    std::vector<ls::Endpoint> list;
    std::string why;
    // Commas, spaces or both separate the entries. One bad entry fails the whole list, and the
    // message quotes it.
    ASSERT_TRUE(ls::parse_endpoints("127.0.0.1:25, [::1]:25 127.0.0.2:2525", &list, &why));
    EXPECT_EQ(list.size(), 3u);
    EXPECT_FALSE(ls::parse_endpoints("127.0.0.1:25,nonsense", &list, &why));
    EXPECT_NE(why.find("nonsense"), std::string::npos);

    struct Match {
        const char *network;
        const char *address;
        bool inside;
    };
    // The /9 rows test a prefix that ends inside a byte: 127 is 01111111 and 128 is 10000000, so
    // they differ in the ninth bit. A network without a length matches just that address, and an
    // IPv4-mapped IPv6 address is not inside an IPv4 network.
    const Match matches[] = {
        {"192.0.2.0/24", "192.0.2.200", true},   {"192.0.2.0/24", "192.0.3.1", false},
        {"10.0.0.0/9", "10.127.255.255", true},  {"10.0.0.0/9", "10.128.0.0", false},
        {"0.0.0.0/0", "203.0.113.5", true},      {"198.51.100.7", "198.51.100.7", true},
        {"198.51.100.7", "198.51.100.8", false}, {"2001:db8::/32", "2001:db8:1::5", true},
        {"2001:db8::/32", "2001:db9::1", false}, {"192.0.2.0/24", "::ffff:192.0.2.1", false},
    };
    for (const Match &m : matches) {
        ls::Network n;
        ls::IpAddress a;
        ASSERT_TRUE(ls::Network::parse(m.network, &n, &why)) << m.network;
        ASSERT_TRUE(ls::IpAddress::from_text(m.address, &a)) << m.address;
        EXPECT_EQ(n.contains(a), m.inside) << m.network << " " << m.address;
    }
    ls::Network n;
    // Prefix lengths one past 32 and one past 128 bits, a slash with no length, and text that is
    // no address.
    for (const char *bad : {"192.0.2.0/33", "2001:db8::/129", "192.0.2.0/", "net/8"})
        EXPECT_FALSE(ls::Network::parse(bad, &n, &why)) << bad;

    ls::IpAddress a;
    for (const char *loop : {"127.0.0.1", "127.255.0.9", "::1"}) {
        ASSERT_TRUE(ls::IpAddress::from_text(loop, &a));
        EXPECT_TRUE(a.loopback()) << loop;
    }
    for (const char *other : {"128.0.0.1", "::2", "10.0.0.1"}) {
        ASSERT_TRUE(ls::IpAddress::from_text(other, &a));
        EXPECT_FALSE(a.loopback()) << other;
    }
}

TEST(ListenerParsing, MailAndRcptArguments)
{
    // A null mailbox marks a case that must be refused. An empty one is a valid result, the null
    // sender of "<>".
    struct Case {
        const char *keyword;
        std::string text;
        const char *mailbox;     /* when parsed */
        const char *reply_start; /* when refused */
    };
    // One over the 64 octets that SMTP allows for a local part. long_path has 257 characters
    // before its brackets (2 + 250 + 5), over the limit of 256 for a path, and gets 501 where a
    // malformed address gets 553.
    const std::string long_local(65, 'l');
    const std::string long_path = "x@" + std::string(250, 'd') + ".test";
    // The expected code tells the kinds of failure apart: 501 5.5.4 for a malformed argument or
    // parameter, 553 5.1.7 for a bad sender and 553 5.1.3 for a bad recipient. A source route is
    // dropped from the result, a ">" within quotes does not end the path, and a bare postmaster is
    // accepted as a recipient but not as a sender.
    const Case cases[] = {
        {"FROM:", "FROM:<a@b.test>", "a@b.test", nullptr},
        {"FROM:", "from:<a@b.test>", "a@b.test", nullptr},
        {"FROM:", "FROM: <a@b.test>", "a@b.test", nullptr},
        {"FROM:", "FROM:<>", "", nullptr},
        {"FROM:", "FROM:<@relay.test,@r2.test:a@b.test>", "a@b.test", nullptr},
        {"FROM:", "FROM:<\"john doe\"@b.test>", "\"john doe\"@b.test", nullptr},
        {"FROM:", "FROM:<\"a>b\"@b.test>", "\"a>b\"@b.test", nullptr},
        {"TO:", "TO:<user@[192.0.2.1]>", "user@[192.0.2.1]", nullptr},
        {"TO:", "TO:<user@[IPv6:2001:db8::1]>", "user@[IPv6:2001:db8::1]", nullptr},
        {"TO:", "TO:<first.last+tag@sub-domain.example.test>",
         "first.last+tag@sub-domain.example.test", nullptr},
        {"TO:", "TO:<>", nullptr, "553 5.1.3"},
        {"TO:", "TO:<PostMaster>", "PostMaster", nullptr}, /* RFC 5321 4.5.1 */
        {"FROM:", "FROM:<postmaster>", nullptr, "553 5.1.7"},
        {"FROM:", "FROM:a@b.test", nullptr, "501 5.5.4"},
        {"FROM:", "FROM:<a@b.test", nullptr, "501 5.5.4"},
        {"FROM:", "TO:<a@b.test>", nullptr, "501 5.5.4"},
        {"FROM:", "FROM:<a@b.test>SIZE=1", nullptr, "501 5.5.4"},
        {"FROM:", "FROM:<a..b@b.test>", nullptr, "553 5.1.7"},
        {"FROM:", "FROM:<.a@b.test>", nullptr, "553 5.1.7"},
        {"FROM:", "FROM:<a b@b.test>", nullptr, "553 5.1.7"},
        {"TO:", "TO:<a@-b.test>", nullptr, "553 5.1.3"},
        {"TO:", "TO:<a@b-.test>", nullptr, "553 5.1.3"},
        {"TO:", "TO:<a@b..test>", nullptr, "553 5.1.3"},
        {"TO:", "TO:<a@[300.1.1.1]>", nullptr, "553 5.1.3"},
        {"TO:", "TO:<a@b\xc3\xa9.test>", nullptr, "553 5.1.3"},
        {"TO:", "TO:<" + long_local + "@b.test>", nullptr, "553 5.1.3"},
        {"TO:", "TO:<" + long_path + ">", nullptr, "501 5.1.3"},
        {"FROM:", "FROM:<a@b.test> =x", nullptr, "501 5.5.4"},
        {"FROM:", "FROM:<a@b.test> SIZE=", nullptr, "501 5.5.4"},
    };
    for (const Case &c : cases) {
        ls::PathArgument a;
        std::string reply;
        // The flag is true for MAIL and false for RCPT; the table accepts "<>" with the first and
        // refuses it with the second.
        bool ok = ls::parse_path_argument(c.text, c.keyword, std::string(c.keyword) == "FROM:", &a,
                                          &reply);
        if (c.mailbox) {
            EXPECT_TRUE(ok) << c.text << ": " << reply;
            EXPECT_EQ(a.mailbox, c.mailbox) << c.text;
        } else {
            EXPECT_FALSE(ok) << c.text;
            // rfind with position 0 can match only at the start, so this is a prefix test.
            EXPECT_EQ(reply.rfind(c.reply_start, 0), 0u) << c.text << ": " << reply;
        }
    }
    ls::PathArgument a;
    std::string reply;
    ASSERT_TRUE(ls::parse_path_argument("FROM:<a@b.test>  size=100 body=8BITMIME AUTH=<>",
                                        "FROM:", true, &a, &reply));
    using Parameters = std::vector<std::pair<std::string, std::string>>;
    // Keywords come back in upper case and in the order given, values as they were written, and
    // the double space adds no empty parameter.
    EXPECT_EQ(a.parameters, (Parameters{{"SIZE", "100"}, {"BODY", "8BITMIME"}, {"AUTH", "<>"}}));
}

TEST(ListenerParsing, Base64AndPlain)
{
    // Lengths 0 to 3 cover the kinds of padding: one byte ends in "==", two in "=", three in none.
    // The last string needs its explicit length of 11 because it contains NUL bytes.
    for (const std::string &s : {std::string(""), std::string("a"), std::string("ab"),
                                 std::string("abc"), std::string("\0user\0pass\xff", 11)}) {
        std::string back;
        ASSERT_TRUE(ls::base64_decode(ls::base64_encode(s), &back));
        EXPECT_EQ(back, s);
    }
    EXPECT_EQ(ls::base64_encode("Username:"), "VXNlcm5hbWU6");
    std::string out;
    // Wrong length, data after padding, nothing but padding, a lone character that holds only six
    // bits, a line break, and a character outside the alphabet. "YQ==YQ==" is two valid encodings
    // in a row, which must not pass as one.
    for (const char *bad : {"abc", "ab=c", "====", "a===", "ab\ncd", "abc!", "YQ==YQ=="})
        EXPECT_FALSE(ls::base64_decode(bad, &out)) << bad;

    using R = ls::PlainResult;
    struct Case {
        std::string message;
        R result;
        const char *user;
        const char *password;
    };
    // The fields are the identity to act as, the user and the password, with a NUL between them.
    // The first must be empty or equal to the user; "mallory" for "alice" is other_identity. An
    // empty password decodes well here and is left to UserTable::verify to refuse. The lengths are
    // spelled out since a plain literal would end at its first NUL.
    const Case cases[] = {
        {std::string("\0alice\0secret", 13), R::ok, "alice", "secret"},
        {std::string("alice\0alice\0secret", 18), R::ok, "alice", "secret"},
        {std::string("\0alice\0", 7), R::ok, "alice", ""},
        {std::string("mallory\0alice\0secret", 20), R::other_identity, "", ""},
        {std::string("\0\0secret", 8), R::malformed, "", ""},
        {std::string("\0alice", 6), R::malformed, "", ""},
        {std::string("\0alice\0se\0cret", 14), R::malformed, "", ""},
    };
    for (const Case &c : cases) {
        ls::Credentials cr;
        EXPECT_EQ(ls::decode_plain(ls::base64_encode(c.message), &cr), c.result);
        if (c.result == R::ok) {
            EXPECT_EQ(cr.user, c.user);
            EXPECT_EQ(cr.password, c.password);
        }
    }
}

TEST(ListenerParsing, UsersFileHashesAndReload)
{
    std::string dir = tvtest::make_temp_dir("/tmp/tv-listener-users-");
    ASSERT_FALSE(dir.empty());
    std::string path = dir + "/users";
    // The prefix picks the hash method: "$y$" (yescrypt) is what the default gives, "$6$" is
    // SHA-512 crypt.
    std::string yes = ls::hash_password("pw1"), sha = ls::hash_password("pw2", "$6$");
    ASSERT_EQ(yes.rfind("$y$", 0), 0u);
    ASSERT_EQ(sha.rfind("$6$", 0), 0u);
    // ann's line ends in CR LF and ben's in LF. If the CR stayed on the hash, ann's right password
    // would be refused below.
    ASSERT_TRUE(tvtest::write_file(path, "# comment\n\nann:" + yes + "\r\nben:" + sha + "\n"));
    ls::UserTable table(path);
    std::string why;
    ASSERT_TRUE(table.load(&why)) << why;
    EXPECT_EQ(table.verify("ann", "pw1"), ls::Verdict::accepted);
    EXPECT_EQ(table.verify("ben", "pw2"), ls::Verdict::accepted);
    EXPECT_EQ(table.verify("ann", "pw2"), ls::Verdict::refused);
    // An unknown user gets the same verdict as a wrong password.
    EXPECT_EQ(table.verify("nobody", "pw1"), ls::Verdict::refused);
    EXPECT_EQ(table.verify("ann", ""), ls::Verdict::refused);

    /* a changed file is read again: ann's password changes, ben goes */
    std::string yes2 = ls::hash_password("new password");
    // There is no load() call after this write: verify has to notice the change itself, and must
    // drop the entries that are gone.
    ASSERT_TRUE(tvtest::write_file(path, "ann:" + yes2 + "\n"));
    EXPECT_EQ(table.verify("ann", "new password"), ls::Verdict::accepted);
    EXPECT_EQ(table.verify("ben", "pw2"), ls::Verdict::refused);

    /* weak or malformed lines are refused with the line number */
    struct Bad {
        std::string content;
        const char *why_part;
    };
    const Bad bads[] = {
        {"ann:" + yes + "\ncarl:$1$abcdefgh$0123456789abcdefghijkl\n", "line 2"},
        {"dave:plaintext\n", "line 1"},
        {"no colon here\n", "line 1"},
        {":" + yes + "\n", "line 1"},
    };
    for (const Bad &b : bads) {
        ASSERT_TRUE(tvtest::write_file(path, b.content));
        ls::UserTable t(path);
        EXPECT_FALSE(t.load(&why)) << b.content;
        EXPECT_NE(why.find(b.why_part), std::string::npos) << why;
    }
    unlink(path.c_str());
    // The table had loaded this password, yet without its file it must not go on answering from
    // memory. The verdict is unavailable and not refused, so a lost file does not look like a
    // wrong password.
    EXPECT_EQ(table.verify("ann", "new password"), ls::Verdict::unavailable);
    ls::UserTable missing(path);
    EXPECT_FALSE(missing.load(&why));
    tvtest::remove_tree(dir);
}

TEST(ListenerParsing, ReceivedHeaderNamesTheClientAndStaysOnItsLines)
{
    ls::Origin o;
    o.helo = "client.test";
    o.client_address = "127.0.0.1";
    o.protocol = "ESMTPS";
    o.tls = "TLSv1.3 with cipher TLS_AES_256_GCM_SHA384";
    o.id = "65A.1";
    // The date is passed in, so the whole header can be compared exactly.
    const std::string date = "Mon, 1 Jan 2024 10:00:00 +0000";
    EXPECT_EQ(ls::received_header(o, "mx.test", {"b@example.test"}, date),
              "Received: from client.test ([127.0.0.1])\n"
              "\tby mx.test (Tolvane) with ESMTPS id 65A.1\n"
              "\t(TLSv1.3 with cipher TLS_AES_256_GCM_SHA384)\n"
              "\tfor <b@example.test>; Mon, 1 Jan 2024 10:00:00 +0000\n");

    ls::Origin v6;
    // Each CR, LF, space, parenthesis and semicolon of the helo becomes "?", so the text can
    // neither start a header line nor close the comment or clause around it. The colon and hyphen
    // stay.
    v6.helo = "evil\r\nX-Injected: yes (x); y";
    v6.client_address = "::1";
    v6.protocol = "ESMTP";
    // With two recipients there is no "for" clause, so neither is shown to the other. The empty id
    // and tls leave out their parts as well, and the IPv6 address gets its "IPv6:" tag.
    std::string h = ls::received_header(v6, "mx.test", {"a@x.test", "b@x.test"}, date);
    EXPECT_EQ(h, "Received: from evil??X-Injected:?yes??x???y ([IPv6:::1])\n"
                 "\tby mx.test (Tolvane) with ESMTP; Mon, 1 Jan 2024 10:00:00 +0000\n");

    ls::Origin local;
    local.protocol = "local";
    // A local submission names the uid where a network one names its client; the two origins above
    // leave local_uid unset and show none.
    local.local_uid = 1000;
    EXPECT_EQ(ls::received_header(local, "mx.test", {}, date),
              "Received: by mx.test (Tolvane) (uid 1000) with local; "
              "Mon, 1 Jan 2024 10:00:00 +0000\n");
}

} // namespace
