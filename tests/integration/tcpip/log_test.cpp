/*
 * log_test.cpp - the session logs (one owner-only file per connection, named by
 * prefix, time and serial, holding the dialogue) and the library-wide settings
 * and instances around them.
 */
#include "tests/integration/tcpip/tcpip_fixture.h"

#include "platform/baselib.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <sys/stat.h>

#include <filesystem>

namespace {

// This range lies below the ones from 21600 up that other tests in this directory use, so their
// ports do not collide.
constexpr int kFirstPort = 21000;
constexpr int kLastPort = 21399;

/* log_name_shape - true for PREFIX + YYYYMMDD-HHMMSS-NNNNNN.log. */
bool log_name_shape(const std::string &name, const std::string &prefix)
{
    // A 9 in the shape stands for any digit and other characters stand for themselves. For the
    // prefix "TE" the whole name has 2 + 26 = 28 characters.
    const std::string shape = prefix + "99999999-999999-999999.log";
    if (name.size() != shape.size())
        return false;
    for (size_t i = 0; i < shape.size(); i++) {
        bool ok = shape[i] == '9' ? isdigit((unsigned char)name[i]) != 0 : name[i] == shape[i];
        if (!ok)
            return false;
    }
    return true;
}

/* one_dialogue - connect, read the greeting, send EHLO and a debug line, close. */
void one_dialogue(TcpSession *session)
{
    TestServer server(kServerAddress, kFirstPort, kLastPort);
    server.serve([&](PeerConnection &c) {
        // Both lines go out at once, and the second carries an escape character that the log must
        // not pass on raw.
        c.send("220 peer ready\r\n250 odd \x1b[31mred\r\n");
        c.read_line(3000);
    });
    ASSERT_TRUE(server.ok());
    ASSERT_EQ(tcp_open_connection(kServerAddress, server.port(), session), 1);
    char buf[256];
    // Each read takes one line, so both peer lines are fetched and can appear in the log.
    EXPECT_GT(tcp_gets(session, buf, sizeof buf), 0);
    EXPECT_GT(tcp_gets(session, buf, sizeof buf), 0);
    EXPECT_GT(tcp_bputs(0, session, "EHLO client.test\r\n"), 0);
    tcp_debug_fprintf(session, "!! System policy requires a secure connection - aborting.");
    tcp_close_connection(session);
    server.wait();
}

TEST_F(TcpipTest, SessionLogHoldsTheDialogueInAnOwnerOnlyFile)
{
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    // The two calls set one value each: -1 leaves the mode as it was, and a null directory keeps
    // the one set before. The query below must then show both.
    ASSERT_EQ(tcp_set_global_logging(instance, dir.c_str(), "TE", -1), 1);
    ASSERT_EQ(tcp_set_global_logging(instance, nullptr, "TE", 1), 1);
    char path[TV_PATH_MAX];
    EXPECT_EQ(tcp_get_global_logging(instance, path), 1);
    EXPECT_EQ(std::string(path), dir);

    // Two connections on the same session, probably within one second, must still give two names;
    // the serial number keeps them apart.
    one_dialogue(session);
    one_dialogue(session);

    auto files = list_files(dir);
    ASSERT_EQ(files.size(), 2u) << "one file per connection";
    for (const std::string &f : files) {
        SCOPED_TRACE(f);
        EXPECT_TRUE(log_name_shape(f, "TE"));
        struct stat st;
        ASSERT_EQ(stat((dir + "/" + f).c_str(), &st), 0);
        // The mask drops the file type bits from st_mode and leaves the permissions: read and
        // write for the owner, nothing for others.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::string log = read_file(dir + "/" + f);
        EXPECT_NE(log.find("tcpip test client"), std::string::npos) << log;
        EXPECT_NE(log.find("connected to 127.0.0.2 port"), std::string::npos) << log;
        EXPECT_NE(log.find("<< 220 peer ready\n"), std::string::npos) << log;
        // Only the escape byte becomes a dot. The "[31m" behind it is ordinary printable text and
        // stays.
        EXPECT_NE(log.find("<< 250 odd .[31mred\n"), std::string::npos)
            << "control characters of the peer are neutralised: " << log;
        EXPECT_NE(log.find(">> EHLO client.test\n"), std::string::npos) << log;
        EXPECT_NE(log.find("!! System policy requires a secure connection - aborting.\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("connection closed"), std::string::npos) << log;
    }
    std::filesystem::remove_all(dir);
}

TEST_F(TcpipTest, SessionLogsStayOffUntilDirectoryAndModeAreSet)
{
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    char path[TV_PATH_MAX];

    // Directory and mode are tested apart: first a good directory with mode 0, then mode 1 with an
    // empty directory. Either one alone must keep logging off.
    ASSERT_EQ(tcp_set_global_logging(instance, dir.c_str(), "TE", 0), 1);
    EXPECT_EQ(tcp_get_global_logging(instance, path), 0);
    one_dialogue(session);
    EXPECT_TRUE(list_files(dir).empty()) << "mode 0 writes nothing";

    ASSERT_EQ(tcp_set_global_logging(instance, "", "TE", 1), 1);
    // The query reports the mode as stored, so it gives 1 here although no file will be written.
    EXPECT_EQ(tcp_get_global_logging(instance, path), 1);
    EXPECT_STREQ(path, "");
    one_dialogue(session);
    EXPECT_TRUE(list_files(dir).empty()) << "an empty directory turns logging off";
    EXPECT_EQ(tcp_debug_fprintf(session, "no log open"), 0);

    // a relative directory lies in the base directory
    ASSERT_TRUE(std::filesystem::create_directory(dir + "/sessions"));
    ASSERT_EQ(pth_set_base_directory(dir.c_str()), 1);
    ASSERT_EQ(tcp_set_global_logging(instance, "sessions", "XY", 1), 1);
    one_dialogue(session);
    auto files = list_files(dir + "/sessions");
    // Three dialogues ran in this test, but only the last had both settings, so exactly one file
    // is expected.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(log_name_shape(files[0], "XY")) << files[0];
    std::filesystem::remove_all(dir);
}

TEST_F(TcpipTest, LoggingSettingsRefuseWhatWouldLeaveTheDirectory)
{
    char path[TV_PATH_MAX];
    ASSERT_EQ(tcp_set_global_logging(instance, "logs", "TE", 1), 1);
    // TV_PATH_MAX characters leave no room for the terminator in a path buffer of that size, so
    // this is the shortest directory that is too long.
    const std::string too_long(TV_PATH_MAX, 'd');
    struct {
        const char *path;
        const char *prefix;
    } refused[] = {{nullptr, "../TE"},
                   {nullptr, "a/b"},
                   {nullptr, ".."},
                   {nullptr, "TE\n"},
                   {too_long.c_str(), "TE"}};
    for (const auto &r : refused) {
        SCOPED_TRACE(r.prefix);
        // The refused calls also ask for mode 0. That the query still gives 1 shows that a bad
        // path or prefix rejects the whole call, not just its own part.
        EXPECT_EQ(tcp_set_global_logging(instance, r.path, r.prefix, 0), 0);
        EXPECT_EQ(tcp_get_global_logging(instance, path), 1) << "nothing changed";
        EXPECT_STREQ(path, "logs");
    }
    // One character less is the upper bound: with its terminator it fills the path buffer exactly.
    const std::string longest(TV_PATH_MAX - 1, 'd');
    EXPECT_EQ(tcp_set_global_logging(instance, longest.c_str(), nullptr, -1), 1);
    EXPECT_EQ(tcp_get_global_logging(instance, path), 1);
    EXPECT_EQ(std::string(path), longest);
    // Directory and mode are both cleared, so nothing later on this instance tries to log into the
    // made-up path.
    tcp_set_global_logging(instance, "", nullptr, 0);
}

TEST_F(TcpipTest, InstancesSettingsAndUseCount)
{
    // The fixture already holds an instance, so the test compares with this count instead of a
    // fixed number.
    int before = tcp_count_instances();
    TcpInstance second = tcp_startup_ex(0, 30, "second client");
    ASSERT_GE(second, 1);
    EXPECT_NE(second, instance);
    EXPECT_EQ(tcp_count_instances(), before + 1);
    EXPECT_EQ(tcp_shutdown(second), 1);
    EXPECT_EQ(tcp_shutdown(second), 0) << "an instance ends once";
    EXPECT_EQ(tcp_count_instances(), before);

    // an ended instance makes no sessions and changes nothing
    EXPECT_EQ(tcp_new(second, 2, 0, 0), nullptr);
    EXPECT_EQ(tcp_set_global(second, TCP_OPT_TIMEOUT, 10), 0);
    EXPECT_EQ(tcp_set_global_logging(second, "x", "TE", 1), 0);
    EXPECT_EQ(tcp_new(instance, 7, 0, 0), nullptr) << "only client streams";

    // a time-out below one second would wait forever: refused
    EXPECT_EQ(tcp_set_global(instance, TCP_OPT_TIMEOUT, 0), 0);
    EXPECT_EQ(tcp_set_global(instance, TCP_OPT_TIMEOUT, -1), 0);
    EXPECT_EQ(tcp_set_global(instance, 1, 10), 0) << "no such option";
    // After the refusals a valid value must still be accepted.
    EXPECT_EQ(tcp_set_global(instance, TCP_OPT_TIMEOUT, 30), 1);

    EXPECT_NE(tcp_is_available(), 0) << "loopback is up";
    // The call is made twice and matched by two tcp_after calls, so the use count is back where it
    // began.
    EXPECT_NE(tcp_before(), 0);
    EXPECT_NE(tcp_before(), 0);
    tcp_after(0);
    tcp_after(1);
    EXPECT_EQ(tcp_dispose(nullptr), 0);
}

TEST(TcpStringToIpv4, ConvertsDottedTextOnly)
{
    struct {
        const char *text;
        uint32_t expected; // host order
    } cases[] = {
        {"127.0.0.2", 0x7f000002u},
        {"10.1.2.3", 0x0a010203u},
        {"255.255.255.255", 0xffffffffu},
        {"000.000.000.000", 0},
        {"1.2.3", 0},
        {"1.2.3.256", 0},
        {"mx.example.test", 0},
        {"1.2.3.4 ", 0},
        {"", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // The start value is neither zero nor an expected result, so the checks prove that out is
        // written even when the text is refused.
        uint32_t out = 12345;
        EXPECT_EQ(ntohl(tcp_string_to_ipv4(c.text, &out)), c.expected);
        EXPECT_EQ(ntohl(out), c.expected);
    }
    // Both pointers may be null: there is then nothing to convert and nowhere to store it.
    EXPECT_EQ(tcp_string_to_ipv4(nullptr, nullptr), 0u);
}

} // namespace
