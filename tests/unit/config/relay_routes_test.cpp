// The relay routes: the ROUTE line reader (one table of lines), the
// credentials file (owner, mode, link, form), and the route table's choice of
// a route and of its fall-backs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "config/relay_route_line.h"
#include "delivery/relay_routes.h"
#include "tests/support/process_helpers.h"

namespace {

// The ROUTE line reader is driven by rows that give either the expected fields or a part of the
// refusal's reason, and the credentials reader runs on real files in a temporary directory. Both
// give 1 on success, or 0 with a reason in a buffer the caller owns. The route table has no
// handle: lines are added to shared state and looked up by their index, so the test that fills it
// clears it before and after.
struct LineCase {
    const char *value;
    const char *host; /* nullptr: the line is refused */
    int port;
    int tls;
    const char *auth;
    int verify;
    const char *why; /* part of the reason when refused */
};

// The accepted rows also fix the defaults: no TLS word gives ROUTE_TLS_POLICY, no auth= an empty
// name, no verify= 1. Tabs separate words as blanks do, TLS may be in capitals, and a bracketed
// address keeps its brackets in host. Ports 0 and 65536 stand just outside the range 1 to 65535.
const LineCase kLines[] = {
    {"*.corp.example  10.1.2.3:25", "10.1.2.3", 25, ROUTE_TLS_POLICY, "", 1, nullptr},
    {"* smtp.provider.example:587 starttls auth=/etc/tolvane/relay.auth", "smtp.provider.example",
     587, ROUTE_TLS_STARTTLS, "/etc/tolvane/relay.auth", 1, nullptr},
    {"*\tbackup.provider.example:465\tTLS\tauth=/a verify=no", "backup.provider.example", 465,
     ROUTE_TLS_ON_CONNECT, "/a", 0, nullptr},
    {"example.org [192.0.2.1]:2525 verify=yes", "[192.0.2.1]", 2525, ROUTE_TLS_POLICY, "", 1,
     nullptr},
    {"", nullptr, 0, 0, "", 0, "empty"},
    {"*", nullptr, 0, 0, "", 0, "no relay"},
    {"* relay.example", nullptr, 0, 0, "", 0, "not HOST:PORT"},
    {"* :25", nullptr, 0, 0, "", 0, "not HOST:PORT"},
    {"* relay.example:0", nullptr, 0, 0, "", 0, "not a port"},
    {"* relay.example:65536", nullptr, 0, 0, "", 0, "not a port"},
    {"* relay.example:25x", nullptr, 0, 0, "", 0, "not a port"},
    {"* relay..example:25", nullptr, 0, 0, "", 0, "not a host name"},
    {"* re/lay:25", nullptr, 0, 0, "", 0, "not a host name"},
    {"* relay.example:25 starttls tls", nullptr, 0, 0, "", 0, "may stand once"},
    {"* relay.example:25 auth=", nullptr, 0, 0, "", 0, "needs the name"},
    {"* relay.example:25 auth=/a auth=/b", nullptr, 0, 0, "", 0, "may stand once"},
    {"* relay.example:25 verify=maybe", nullptr, 0, 0, "", 0, "unknown option"},
    {"* relay.example:25 ssl", nullptr, 0, 0, "", 0, "unknown option"},
    {"* relay.example:25 tls auth=/a verify=no extra", nullptr, 0, 0, "", 0, "unknown option"},
};

TEST(RouteLine, TableOfLines)
{
    for (const LineCase &c : kLines) {
        RouteLine line;
        char why[ROUTE_WHY_SIZE];
        int ok = route_line_parse(c.value, &line, why, sizeof why);
        // After a refusal only the reason is compared; the fields of line are not looked at.
        if (!c.host) {
            EXPECT_EQ(ok, 0) << c.value;
            EXPECT_NE(std::string(why).find(c.why), std::string::npos) << c.value << ": " << why;
            continue;
        }
        ASSERT_EQ(ok, 1) << c.value << ": " << why;
        EXPECT_STREQ(line.host, c.host) << c.value;
        EXPECT_EQ(line.port, c.port) << c.value;
        EXPECT_EQ(line.tls, c.tls) << c.value;
        EXPECT_STREQ(line.auth_file, c.auth) << c.value;
        EXPECT_EQ(line.verify, c.verify) << c.value;
    }
}

// Each line has one overlong word in a different place: a host of 300 characters, a file name of
// 401, a pattern of 2000. A host or path cut to fit would name another relay or file, so the whole
// line has to fail.
TEST(RouteLine, LongWordsAreRefusedNotCut)
{
    RouteLine line;
    char why[ROUTE_WHY_SIZE];
    std::string host(300, 'a');
    EXPECT_EQ(route_line_parse(("* " + host + ":25").c_str(), &line, why, sizeof why), 0);
    EXPECT_EQ(
        route_line_parse(("* r:25 auth=/" + std::string(400, 'f')).c_str(), &line, why, sizeof why),
        0);
    EXPECT_EQ(route_line_parse((std::string(2000, 'p') + " r:25").c_str(), &line, why, sizeof why),
              0);
}

class Credentials : public ::testing::Test {
protected:
    void SetUp() override { dir_ = tvtest::make_temp_dir("/tmp/tv-credentials-"); }
    void TearDown() override { tvtest::remove_tree(dir_); }
    // The mode is set after the file is written, because the mode fopen creates a file with
    // depends on the umask. The default 0600 is the one the reader accepts.
    std::string file(const std::string &name, const std::string &text, mode_t mode = 0600)
    {
        std::string path = dir_ + "/" + name;
        FILE *f = std::fopen(path.c_str(), "w");
        std::fputs(text.c_str(), f);
        std::fclose(f);
        chmod(path.c_str(), mode);
        return path;
    }
    // Results go to the fixture's buffers, so each call replaces those of the call before; check
    // them before reading the next file.
    int read(const std::string &path)
    {
        return route_credentials_read(path.c_str(), user_, sizeof user_, password_,
                                      sizeof password_, why_, sizeof why_);
    }
    std::string dir_;
    char user_[ROUTE_USER_MAX + 1];
    char password_[ROUTE_PASSWORD_MAX + 1];
    char why_[ROUTE_WHY_SIZE];
};

TEST_F(Credentials, TheFirstLineGivesUserAndPassword)
{
    // Only the first colon separates: the second one and the blank stay in the password. The CR LF
    // is removed, and the second line has no effect.
    ASSERT_EQ(read(file("good", "me@example.org:pa:ss word\r\nignored:line\n")), 1) << why_;
    EXPECT_STREQ(user_, "me@example.org");
    EXPECT_STREQ(password_, "pa:ss word");
}

TEST_F(Credentials, WhatCannotServeIsRefusedWithItsReason)
{
    std::string good = file("target", "u:p");
    // The link's target would be accepted by itself, so the refusal comes from the link alone.
    std::string link = dir_ + "/link";
    ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
    // Modes 0640 and 0604 each add a single read bit, for the group and for others. The files are
    // made while this array is filled, before the first read.
    const std::pair<std::string, const char *> cases[] = {
        {file("wide", "u:p", 0640), "has mode 0640"},
        {file("world", "u:p", 0604), "has mode 0604"},
        {link, "cannot be read"},
        {dir_ + "/absent", "cannot be read"},
        {dir_, "not a plain file"},
        {file("nocolon", "user-only\n"), "user:password"},
        {file("nouser", ":p\n"), "user:password"},
        {file("nopassword", "u:\n"), "user:password"},
        {file("empty", ""), "user:password"},
        {file("long", "u:" + std::string(300, 'p')), "user:password"},
    };
    for (const auto &[path, why] : cases) {
        EXPECT_EQ(read(path), 0) << path;
        EXPECT_NE(std::string(why_).find(why), std::string::npos) << path << ": " << why_;
        // The fixture never sets the buffer, so an empty text here means the reader cleared it
        // itself, even when the file could not be opened.
        EXPECT_STREQ(password_, "") << path;
    }
}

TEST(RouteTable, FirstMatchDecidesAndItsPatternsLinesAreFallBacks)
{
    // Lines are numbered in the order they are added: 0 and 2 share the pattern *.corp.example, 1
    // and 3 share *. A lookup gives the first matching line's index, so 2 and 3 are never its
    // direct answer here. An empty domain gives -1 although * is in the table.
    relay_routes_clear();
    char why[ROUTE_WHY_SIZE];
    for (const char *v : {"*.corp.example 10.1.2.3:25", "* a.example:587 starttls",
                          "*.corp.example 10.1.2.4:25", "* b.example:465 tls"})
        ASSERT_EQ(relay_routes_add(v, why, sizeof why), 1) << why;
    EXPECT_EQ(relay_route_for("x.corp.example"), 0);
    EXPECT_EQ(relay_route_for("X.CORP.EXAMPLE"), 0) << "case is ignored";
    EXPECT_EQ(relay_route_for("corp.example"), 1) << "*.corp.example needs a label before it";
    EXPECT_EQ(relay_route_for("example.net"), 1);
    EXPECT_EQ(relay_route_for(""), -1);

    /* the fields of a route, taken in order: the same address may stand twice
     * (one relay on two ports), each with its own line */
    RelayFields fields{1, 3, {"10.0.0.1", "10.0.0.1", "10.0.0.2", ""}, {1, 3, 1, -1}};
    int cursor = 0;
    EXPECT_EQ(relay_line_of_field(&fields, "10.0.0.1", &cursor), 1);
    EXPECT_EQ(relay_line_of_field(&fields, "10.0.0.1", &cursor), 3);
    EXPECT_EQ(relay_line_of_field(&fields, "10.0.0.9", &cursor), -1);
    EXPECT_EQ(relay_line_of_field(&fields, "10.0.0.2", &cursor), 1);
    relay_routes_clear();
    EXPECT_EQ(relay_route_for("example.net"), -1) << "without routes nothing is routed";
}

} // namespace
