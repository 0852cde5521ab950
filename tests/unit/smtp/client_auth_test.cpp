// The login at a relay: the mechanisms an EHLO line offers, AUTH PLAIN with
// its initial response, AUTH LOGIN's two challenges, a refused login, and the
// secrets hidden from the session log.
#include <string>
#include <vector>

#include "smtp/client_auth.h"
#include "tests/unit/smtp/smtp_fixture.h"

namespace {

// Lets client_auth log in at a scripted server and compares three things: the commands that
// arrived, the texts logged in place of secrets, and the reply handed back. The result is 1 for a
// login, 0 for a refusal or when no usable mechanism is offered, and -1 when the connection
// breaks. The session comes from the fixture, and the test disposes of it.
class ClientAuthTest : public SmtpTest {};

TEST(AuthMechanisms, EhloLines)
{
    // Mechanisms count as whole words in either case, so PLAINX and AUTHX give nothing, while the
    // old form with an equals sign is accepted. A bare "250" must not be read past its end.
    const std::pair<const char *, uint32_t> cases[] = {
        {"250-AUTH PLAIN LOGIN\r\n", AUTH_MECH_PLAIN | AUTH_MECH_LOGIN},
        {"250 auth login cram-md5\r\n", AUTH_MECH_LOGIN},
        {"250-AUTH=PLAIN\r\n", AUTH_MECH_PLAIN},
        {"250-AUTH CRAM-MD5 PLAINX\r\n", 0},
        {"250-AUTHX PLAIN\r\n", 0},
        {"250-8BITMIME\r\n", 0},
        {"250", 0},
    };
    for (const auto &[line, offered] : cases)
        EXPECT_EQ(auth_mechanisms_of(line), offered) << line;
}

TEST_F(ClientAuthTest, PlainIsPreferredAndItsSecretIsHidden)
{
    ScriptedServer &server = scripted_server(kServer);
    TcpSession *session = open();
    char reply[256];
    EXPECT_EQ(
        client_auth(session, AUTH_MECH_PLAIN | AUTH_MECH_LOGIN, "me", "pw", reply, sizeof reply),
        1);
    ASSERT_EQ(server.commands.size(), 1u);
    // The first NUL follows an empty authorization identity. The six bytes fill exactly eight
    // characters, so there is no padding.
    EXPECT_EQ(server.commands[0], "AUTH PLAIN AG1lAHB3\r\n") << "base64 of NUL me NUL pw";
    EXPECT_EQ(server.hidden, std::vector<std::string>{"AUTH PLAIN <hidden>\r\n"});
    EXPECT_EQ(std::string(reply), "235 2.7.0 Authentication successful");
    g_net.tcp_dispose(session);
}

TEST_F(ClientAuthTest, LoginAnswersBothChallengesHidden)
{
    ScriptedServer &server = scripted_server(kServer);
    TcpSession *session = open();
    char reply[256];
    EXPECT_EQ(client_auth(session, AUTH_MECH_LOGIN, "me", "pass", reply, sizeof reply), 1);
    // The user name and the password go out separately, each as the answer to one challenge: bWU=
    // is me and cGFzcw== is pass.
    EXPECT_EQ(server.commands,
              (std::vector<std::string>{"AUTH LOGIN\r\n", "bWU=\r\n", "cGFzcw==\r\n"}));
    // Only two entries, since the AUTH LOGIN command itself carries no secret.
    EXPECT_EQ(server.hidden, (std::vector<std::string>{"<hidden>\r\n", "<hidden>\r\n"}));
    g_net.tcp_dispose(session);
}

TEST_F(ClientAuthTest, RefusalsAndAbsentMechanismsGiveZeroWithTheReason)
{
    for (uint32_t offered : {AUTH_MECH_PLAIN, AUTH_MECH_LOGIN}) {
        ScriptedServer &server = scripted_server(kServer);
        // Both rounds talk to the same scripted server, so the commands of the first are dropped.
        server.commands.clear();
        server.auth_reply = "535 5.7.8 Authentication credentials invalid\r\n";
        TcpSession *session = open();
        char reply[256];
        EXPECT_EQ(client_auth(session, offered, "me", "bad", reply, sizeof reply), 0) << offered;
        EXPECT_EQ(std::string(reply), "535 5.7.8 Authentication credentials invalid");
        g_net.tcp_dispose(session);
    }
    ScriptedServer &server = scripted_server(kServer);
    server.commands.clear();
    TcpSession *session = open();
    char reply[256];
    // With no mechanism to use, the reason is client_auth's own text and not a server reply.
    EXPECT_EQ(client_auth(session, 0, "me", "pw", reply, sizeof reply), 0);
    EXPECT_NE(std::string(reply).find("neither AUTH PLAIN nor AUTH LOGIN"), std::string::npos);
    EXPECT_TRUE(server.commands.empty()) << "nothing is sent";
    g_net.tcp_dispose(session);
}

TEST_F(ClientAuthTest, ABrokenConnectionIsMinusOne)
{
    ScriptedServer &server = scripted_server(kServer);
    // Lets not even the first write succeed.
    server.fail_write_after = 0;
    TcpSession *session = open();
    char reply[256];
    EXPECT_EQ(client_auth(session, AUTH_MECH_PLAIN, "me", "pw", reply, sizeof reply), -1);
    g_net.tcp_dispose(session);
}

} // namespace
