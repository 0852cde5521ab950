/*
 * local_test.cpp - mail for this machine: the completion of bare names in the
 * envelope and the address fields, which domains are local, the aliases file
 * read and expanded (includes, loops, refused entries), and the mbox
 * appended to a spool of the test's own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>

#include "system/host/local/aliases.h"
#include "system/host/local/local_addresses.h"
#include "system/host/local/mailbox.h"
#include "system/host/local/own_addresses.h"
#include "system/host/settings/host_settings.h"
#include "tests/support/process_helpers.h"

using namespace tolvane::host;

namespace {

// The name set that the address tests and the alias expansion test share. The names are set after
// the defaults are filled in, so local_names builds on them: myorigin gives the origin that bare
// names get, and myname, myorigin and mydestination together give the local domains.
LocalNames test_names()
{
    HostSettings s;
    host_settings_defaults(&s, "/nonexistent");
    s.myname = "mx.example.org";
    s.local_mail.myorigin = "example.org";
    // "other.test." ends in a dot while the lookups ask for "other.test", so a final dot in a
    // setting must not count.
    s.local_mail.mydestination = {"mail.example.org", "other.test."};
    return local_names(s);
}

// Reads the whole file byte for byte. A file that cannot be opened reads as empty text, the same
// as an empty file.
std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

TEST(LocalAddresses, BareNamesAreCompletedAndLocalDomainsKnown)
{
    LocalNames names = test_names();
    EXPECT_EQ(names.origin, "example.org");
    // A bare name gets "@" and the origin. Text that has a domain already, is empty, is the null
    // sender "<>", or holds a space or a quote comes back as it was.
    const struct {
        const char *given, *completed;
    } completions[] = {
        {"root", "root@example.org"},
        {"www-data", "www-data@example.org"},
        {"a.b+c", "a.b+c@example.org"},
        {"root@localhost", "root@localhost"},
        {"bob@elsewhere.test", "bob@elsewhere.test"},
        {"", ""},
        {"<>", "<>"},
        {"not an address", "not an address"},
        {"a\"b", "a\"b"},
    };
    for (const auto &c : completions)
        EXPECT_EQ(complete_address(c.given, names.origin), c.completed) << c.given;
    // Case and one final dot do not count: "Mail.Example.Org" matches mail.example.org and
    // "example.org." matches the origin. localhost is local although none of the three settings in
    // test_names holds it.
    for (const char *local : {"localhost", "LOCALHOST", "mx.example.org", "example.org",
                              "Mail.Example.Org", "other.test", "example.org."})
        EXPECT_TRUE(names.is_local(local)) << local;
    // Domains are compared as a whole: neither the subdomain sub.example.org nor the parent org is
    // local, and an empty domain is not either.
    for (const char *remote : {"", "example.com", "sub.example.org", "org", "localhost.test"})
        EXPECT_FALSE(names.is_local(remote)) << remote;
    for (const char *pm :
         {"postmaster", "PostMaster", "postmaster@localhost", "POSTMASTER@example.org"})
        EXPECT_TRUE(is_postmaster(pm, names)) << pm;
    // A remote domain rules the name out, and "postmasters" shows that the whole local part is
    // compared, not its beginning.
    for (const char *other : {"postmaster@example.com", "postmasters", "root"})
        EXPECT_FALSE(is_postmaster(other, names)) << other;
}

TEST(LocalAddresses, BareNamesInAddressFieldsAreCompletedOthersKeptByteForByte)
{
    // The first case has "root" in To, in Subject and in the body, and only the one in To may
    // change. Folds, LF or CR LF line ends and display names must come back as they were.
    const struct {
        const char *message, *expected;
    } cases[] = {
        {"To: root\nSubject: root\n\nroot\n", "To: root@example.org\nSubject: root\n\nroot\n"},
        {"From: Cron Daemon <root>\nCc: alice, bob@x.test\n\nbody\n",
         "From: Cron Daemon <root@example.org>\nCc: alice@example.org, bob@x.test\n\nbody\n"},
        {"To: a@b.test,\n  c@d.test\n\nx\n", "To: a@b.test,\n  c@d.test\n\nx\n"},
        {"To: root\r\nX-Other: root\r\n\r\nx\r\n",
         "To: root@example.org\r\nX-Other: root\r\n\r\nx\r\n"},
        {"To: list: root, bob;\n\nx\n", "To: list: root, bob;\n\nx\n"}, /* a group stays */
        {"To: \"Root (admin)\" <root>\n\nx\n", "To: \"Root (admin)\" <root@example.org>\n\nx\n"},
        {"Subject: no address fields\n\nTo: root\n", "Subject: no address fields\n\nTo: root\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(complete_header_addresses(c.message, "example.org"), c.expected) << c.message;
}

TEST(Aliases, TheFileIsReadAsAdministratorsWriteIt)
{
    const std::string text = "# the aliases of this machine\n"
                             "postmaster: root\n"
                             "Root: alice, ops@example.com,\n"
                             "   bob\n"
                             "\t, carol\n"
                             "\n"
                             "team: :include:/etc/team\n"
                             "\"quoted\": \"|/usr/bin/filter, with comma\"\n"
                             "no colon here\n"
                             "  stray continuation\n"
                             "empty:\n"
                             "root: again\n"
                             "with space: x\n"
                             "crlf: dave\r\n";
    AliasTable t = parse_aliases(text, "aliases");
    // Names are stored in lower case and without their quotes, and the continued lines join the
    // entry of Root. A quoted address keeps its quotes, and the comma inside them does not split
    // it. The CR before a line end is dropped.
    const std::map<std::string, std::vector<std::string>> expected = {
        {"postmaster", {"root"}},
        {"root", {"alice", "ops@example.com", "bob", "carol"}},
        {"team", {":include:/etc/team"}},
        {"quoted", {"\"|/usr/bin/filter, with comma\""}},
        {"crlf", {"dave"}},
    };
    EXPECT_EQ(t.aliases, expected);
    // The alias without addresses gets no entry in the table, and the second root does not add to
    // the first. "with space" is refused because a name holding a space stands there without
    // quotes.
    const std::vector<std::string> problems = {
        "aliases:9: not an alias (NAME: address, ...)",
        "aliases:11: alias 'empty' has no addresses",
        "aliases:12: alias 'root' stands twice; the first one counts",
        "aliases:13: not an alias (NAME: address, ...)",
    };
    ASSERT_GE(t.problems.size(), 1u);
    /* the stray continuation after a bad line belongs to no alias */
    std::vector<std::string> without_stray;
    for (const std::string &p : t.problems)
        if (p.find("continued line") == std::string::npos)
            without_stray.push_back(p);
    EXPECT_EQ(without_stray, problems);
    EXPECT_EQ(t.problems.size(), problems.size() + 1);
}

TEST(Aliases, ExpansionFollowsAliasesIncludesAndStopsAtLoops)
{
    // Two entries name themselves without being loops: \root is the user root, not looked up
    // again, and Admin inside admin is the user admin.
    AliasTable t = parse_aliases("root: admin, \\root\n"
                                 "admin: alice, ops@example.com, Admin\n"
                                 "ops: :include:/lists/ops\n"
                                 "a: b\nb: c\nc: a, carol\n"
                                 "tools: |/usr/bin/x, /var/log/file, ted\n"
                                 "broken: :include:/missing, :include:relative\n"
                                 "deep0: deep1\n",
                                 "aliases");
    // Continues deep0 into a chain that ends at deep25, a name without an alias. Were the chain
    // followed to its end, deep25 would come out as a user; expansion gives up before that and
    // reports one problem.
    for (int i = 1; i < 25; i++)
        t.aliases["deep" + std::to_string(i)] = {"deep" + std::to_string(i + 1)};
    const std::map<std::string, std::string> files = {
        {"/lists/ops", "# the on-call list\nol@x.test, root\nsam@localhost\n"}};
    // Stands in for the file system, so the include paths need not exist on the machine. False
    // means the file cannot be read. The lambda holds files by reference, so files must outlive
    // it.
    IncludeReader reader = [&](const std::string &path, std::string *text) {
        auto it = files.find(path);
        if (it == files.end())
            return false;
        *text = it->second;
        return true;
    };
    LocalNames names = test_names();
    // Users and remote addresses are compared in the order expansion finds them; loops and
    // problems are only counted.
    struct Case {
        const char *address;
        std::vector<std::string> users, remote, refused;
        size_t loops, problems;
    } cases[] = {
        {"ROOT@example.org", {"alice", "admin", "root"}, {"ops@example.com"}, {}, 0, 0},
        {"nobody-here", {"nobody-here"}, {}, {}, 0, 0},
        {"postmaster@localhost", {"alice", "admin", "root"}, {"ops@example.com"}, {}, 0, 0},
        {"ops", {"alice", "admin", "root", "sam"}, {"ol@x.test", "ops@example.com"}, {}, 0, 0},
        {"a", {"carol"}, {}, {}, 1, 0},
        {"tools", {"ted"}, {}, {"|/usr/bin/x", "/var/log/file"}, 0, 0},
        {"broken", {}, {}, {}, 0, 2},
        {"deep0", {}, {}, {}, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        AliasTargets got = expand_alias(c.address, t, names, reader);
        EXPECT_EQ(got.users, c.users);
        EXPECT_EQ(got.remote, c.remote);
        EXPECT_EQ(got.refused, c.refused);
        EXPECT_EQ(got.loops.size(), c.loops);
        EXPECT_EQ(got.problems.size(), c.problems);
    }
    EXPECT_EQ(expand_alias("a", t, names, reader).loops[0], "a -> b -> c -> a");
}

TEST(Aliases, AnEditedFileIsReadAgain)
{
    std::string dir = tvtest::make_temp_dir("/tmp/tv-aliases-");
    std::string file = dir + "/aliases";
    EXPECT_TRUE(current_aliases(file)->aliases.empty()); /* absent: empty */
    // The temporary stream is destroyed at the end of the statement, which writes out and closes
    // the file before the next line reads it.
    std::ofstream(file) << "root: alice\n";
    EXPECT_EQ(current_aliases(file)->aliases.at("root"), std::vector<std::string>{"alice"});
    std::ofstream(file) << "root: bob, carol\n";
    EXPECT_EQ(current_aliases(file)->aliases.at("root"),
              (std::vector<std::string>{"bob", "carol"}));
    tvtest::remove_tree(dir);
}

TEST(Mailbox, MboxTextQuotesFromLinesAndEndsWithAnEmptyLine)
{
    // CR LF becomes LF. Only a line beginning with "From " gets a ">": the line already quoted and
    // the bare "From" stay. The last line gets its missing end, then the empty line that closes
    // the entry. The time 0 keeps the separator's date fixed.
    std::string text = mbox_text("cron@example.org",
                                 "Subject: x\r\n\r\nFrom here\r\n>From there\r\nFrom\r\nlast", 0);
    EXPECT_EQ(text, "From cron@example.org Thu Jan  1 00:00:00 1970\n"
                    "Return-Path: <cron@example.org>\n"
                    "Subject: x\n\n>From here\n>From there\nFrom\nlast\n\n");
    // The null sender is written as MAILER-DAEMON; 19 is the length of the expected text with its
    // final space.
    EXPECT_EQ(mbox_text("<>", "x\n", 0).substr(0, 19), "From MAILER-DAEMON ");
}

TEST(Mailbox, AppendsForAUserRefusesUnknownUsersAndLinks)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a mailbox is given to its user: root only";
    std::string spool = tvtest::make_temp_dir("/tmp/tv-spool-");
    MailboxResult r = deliver_to_mailbox(spool, "root", "a@x.test", "Subject: one\n\nFrom me\n");
    EXPECT_EQ(r.status, MailboxStatus::delivered) << r.text;
    r = deliver_to_mailbox(spool, "root", "a@x.test", "Subject: two\n\nbody\n");
    EXPECT_EQ(r.status, MailboxStatus::delivered) << r.text;
    std::string box = read_text(spool + "/root");
    EXPECT_EQ(box.find("From a@x.test "), 0u);
    // The body's own "From me" is quoted, so the only lines that begin an entry are the two
    // separators, and the second message follows the first after an empty line.
    EXPECT_NE(box.find("\n>From me\n\nFrom a@x.test "), std::string::npos) << box;
    struct stat st;
    ASSERT_EQ(stat((spool + "/root").c_str(), &st), 0);
    // The mask takes in the set-user-ID, set-group-ID and sticky bits too, so none of them may be
    // set.
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(access((spool + "/root.lock").c_str(), F_OK), -1); /* the dot-lock is gone */

    for (const char *user : {"no-such-user-tv", "../etc/passwd", ""}) {
        r = deliver_to_mailbox(spool, user, "a@x.test", "x\n");
        EXPECT_EQ(r.status, MailboxStatus::permanent) << user;
        // rfind with position 0 can match only at the very start, so a result of 0 means the text
        // begins with the status code.
        EXPECT_EQ(r.text.rfind("5.1.1 ", 0), 0u) << r.text;
    }
    /* a link in place of the mailbox is never followed */
    std::string target = spool + "/target";
    // The target exists and is empty beforehand, so any byte found in it later came through the
    // link.
    std::ofstream(target) << "";
    // daemon must be a user of this machine: for an unknown one the delivery would end as
    // permanent before the link mattered.
    ASSERT_EQ(symlink(target.c_str(), (spool + "/daemon").c_str()), 0);
    r = deliver_to_mailbox(spool, "daemon", "a@x.test", "x\n");
    EXPECT_EQ(r.status, MailboxStatus::temporary) << r.text;
    EXPECT_EQ(read_text(target), "");
    tvtest::remove_tree(spool);
}

TEST(OwnAddresses, AServerIsThisHostOnlyAtAListenerAddressAndTheModulesPort)
{
    HostSettings s;
    host_settings_defaults(&s, "/nonexistent");
    std::string why;
    ASSERT_TRUE(listener::parse_endpoints("127.0.0.9:2525, 0.0.0.0:25, [::1]:26",
                                          &s.submission.listen, &why))
        << why;
    const struct {
        const char *server;
        int port;
        bool own;
    } cases[] = {
        {"127.0.0.9", 2525, true},   {"127.0.0.9", 25, true}, /* 0.0.0.0:25 is every address */
        {"127.0.0.10", 2525, false}, {"127.1.2.3", 25, true},  {"192.0.2.1", 25, false},
        {"127.0.0.9", 26, false},    {"000.0.0.0", 25, false}, {"", 25, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(is_own_listener(c.server, c.port, s), c.own) << c.server << ":" << c.port;
    EXPECT_EQ(loops_back_note("loop.test", "127.0.0.9")
                  .rfind("5.4.6 mail for loop.test loops back to myself", 0),
              0u);
}

TEST(OwnAddresses, ARoutedDomainsServersAreThisHostOnlyOnItsRoutesPorts)
{
    HostSettings s;
    host_settings_defaults(&s, "/nonexistent");
    std::string why;
    ASSERT_TRUE(listener::parse_endpoints("127.0.0.9:2525, 0.0.0.0:25", &s.submission.listen, &why))
        << why;
    // Two routes share the pattern *.far.test with different ports, and the third leads to the
    // listener's own port.
    for (const char *v : {"*.far.test 127.0.0.9:2600 starttls", "*.far.test 127.0.0.9:2601",
                          "*.self.test 127.0.0.9:2525"}) {
        RouteLine line;
        char text[ROUTE_WHY_SIZE];
        ASSERT_EQ(route_line_parse(v, &line, text, sizeof text), 1) << text;
        s.routes.push_back(line);
    }
    // The ports of all routes that match the domain, in the order of the routes. A domain without
    // a route gets port 25 alone.
    EXPECT_EQ(delivery_ports("x.far.test", s), (std::vector<int>{2600, 2601}));
    EXPECT_EQ(delivery_ports("plain.test", s), (std::vector<int>{25}));
    /* a relay on this machine at another port than the listener's is no loop */
    EXPECT_FALSE(is_own_server("127.0.0.9", "x.far.test", s));
    EXPECT_TRUE(is_own_server("127.0.0.9", "x.self.test", s));
    EXPECT_TRUE(is_own_server("127.0.0.9", "plain.test", s)) << "0.0.0.0:25, SERVER_PORT";
}
