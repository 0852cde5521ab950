// The SMTP client against a third-party server (aiosmtpd) on loopback: the
// message as it arrives, recipient outcomes, and STARTTLS followed by the
// second EHLO with a self-signed certificate.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "smtp/smtp_session.h"
#include "smtp/transaction.h"
#include "tests/integration/smtp/client_side.h"
#include "tests/integration/smtp/smtp_peers.h"

namespace {

// These globals carry the suite's state: the static set-up fills them once, both tests share the
// one server process and its capture directory, and the static tear-down releases them. Messages
// therefore pile up across tests, which is why last_message looks at the newest record only.
PeerProcess g_peer;
int g_port = 0;
std::string g_dir;
std::string g_capture;
std::string g_peer_log;

class PeerDeliveryTest : public ClientSide {
protected:
    // The steps depend on each other: the directory holds the certificate, capture and log, and
    // the server needs the certificate, key and port on its command line. Each ASSERT leaves the
    // function at the first step that fails.
    static void SetUpTestSuite()
    {
        const char *source = std::getenv("TV_SOURCE_DIR");
        std::string dir = g_dir = temp_dir("tv_smtp_peer");
        ASSERT_FALSE(dir.empty());
        ASSERT_TRUE(make_self_signed(dir)) << "openssl could not make a certificate";
        g_capture = dir + "/capture";
        g_peer_log = dir + "/peer.log";
        // The search starts 500 above kPortLow, where LoopbackServer begins its own. A result of 0
        // means that no port in the range could be bound.
        g_port = free_port(kPeerAddress, kPortLow + 500, kPortHigh);
        ASSERT_NE(g_port, 0);
        std::string script = std::string(source ? source : ".") + "/tests/peers/smtp/smtp_peer.py";
        ASSERT_TRUE(
            g_peer.start({"/usr/bin/python3", script, "--host", kPeerAddress, "--port",
                          std::to_string(g_port), "--capture", g_capture, "--tls-cert",
                          dir + "/cert.pem", "--tls-key", dir + "/key.pem", "--lifetime", "120"},
                         g_peer_log));
        // A started process is not yet a listening one, so without this wait the first
        // open_session could be refused. The peer's log is printed if the wait fails.
        ASSERT_TRUE(wait_for_port(kPeerAddress, g_port, 15)) << read_whole_file(g_peer_log);
    }
    static void TearDownTestSuite()
    {
        // The peer goes first because its capture and log lie in the directory removed next. An
        // empty g_dir means none was made, and the error_code overload keeps a failed removal from
        // throwing.
        g_peer.stop();
        if (!g_dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(g_dir, ignored);
        }
    }

    // last_message - the newest stored message and its record.
    static std::pair<std::string, nlohmann::json> last_message()
    {
        // The peer adds one JSON record per line, so the last non-empty line is the newest
        // message. Its number n names the stored file: a record with n equal to 2 leads to 2.eml.
        std::ifstream in(g_capture + "/messages.jsonl");
        std::string line, last;
        while (std::getline(in, line))
            if (!line.empty())
                last = line;
        // With an empty object the callers' record["..."] lookups give null, so their comparisons
        // fail as ordinary expectations.
        if (last.empty())
            return {"<nothing stored>", nlohmann::json::object()};
        nlohmann::json record = nlohmann::json::parse(last);
        return {read_whole_file(g_capture + "/" + std::to_string(record["n"].get<int>()) + ".eml"),
                record};
    }
};

const char kDate[] = "Tue, 22 Dec 2026 16:00:00 +0000";

TEST_F(PeerDeliveryTest, MessageArrivesAsItShould)
{
    // Lines that begin with a dot test the dot doubling of SMTP. A lone dot sent as it stands
    // would end the message at the first body line; the whole body must come back unchanged. The
    // X-Transcript-To line here must survive, while the header of that name must not arrive.
    const std::string body = ".\r\n"
                             "..two dots\r\n"
                             ".leading dot\r\n"
                             "middle\r\n"
                             "X-Transcript-To: stays in the body\r\n"
                             ".\r\n"
                             "end\r\n";
    // The three recipients bring one acceptance, one permanent refusal and one temporary refusal
    // within a single transaction. Sender, From and the folded Reply-To have names without a
    // domain, and Date is missing, so each needs completing on the way out.
    ScriptedJob &job = add_job(kPeerAddress, "joe",
                               {"user@example.test", "refuse@example.test", "later@example.test"},
                               "From: bob\r\n"
                               "Reply-To: Carl Jones <carl>,\r\n"
                               "\td@x.test\r\n"
                               "To: user@example.test\r\n"
                               "X-Transcript-To: ts@client.test\r\n"
                               "Subject: peer delivery\r\n"
                               "\r\n" +
                                   body);
    uint32_t mask = 0;
    ASSERT_EQ(open_session(session_, kPeerAddress, g_port, 1, &mask), 1);
    EXPECT_EQ(mask, CAP_EHLO | CAP_SIZE | CAP_8BITMIME | CAP_STARTTLS);
    int accepted = 0;
    // One accepted recipient is enough for the result 1, even though the other two are refused;
    // accepted counts only the first.
    EXPECT_EQ(run_transaction(session_, &node_, kPeerAddress, mask, &accepted), 1);
    EXPECT_EQ(close_session(session_), 1);
    EXPECT_EQ(accepted, 1);

    auto [eml, record] = last_message();
    const std::string received =
        std::string("Received: from Spooler by client.test (Tolvane/32 v4.91.226) ID J1;\r\n") +
        "    " + kDate + "\r\n";
    EXPECT_EQ(eml, received +
                       "Comment: 'From' field corrected by mail host local.test.\r\n"
                       "From: bob@local.test\r\n"
                       "Comment: 'Reply-to' header corrected by mail host local.test.\r\n"
                       "Reply-to: <carl@local.test> (Carl Jones), d@x.test\r\n"
                       "To: user@example.test\r\n"
                       "Subject: peer delivery\r\n"
                       "Comment: Missing date header inserted by host client.test.\r\n"
                       "Date: " +
                       kDate +
                       "\r\n"
                       "\r\n" +
                       body);
    EXPECT_EQ(record["mail_from"], "joe@client.test");
    // Worked through: received is 106 bytes (69 and 37) and date_lines 99 (60 and 39), so the SIZE
    // option must be 205 more than the sum over job.lines. The progress text at the end shows the
    // sum without those 205.
    int32_t size = 0;
    for (const std::string &l : job.lines)
        size += static_cast<int32_t>(l.size());
    /* the size as transmitted: the message, the Received header in front and
     * the Comment and Date lines put in for the missing Date */
    const std::string date_lines =
        std::string("Comment: Missing date header inserted by host client.test.\r\nDate: ") +
        kDate + "\r\n";
    // The whole array is compared, so SIZE must be the only MAIL option, although the server also
    // offers 8BITMIME.
    EXPECT_EQ(record["mail_options"],
              nlohmann::json::array(
                  {"SIZE=" + std::to_string(size + received.size() + date_lines.size())}));
    EXPECT_EQ(record["rcpt_tos"], nlohmann::json::array({"user@example.test"}));
    EXPECT_EQ(record["helo"], "client.test");
    EXPECT_EQ(record["tls"], false);

    // The full lists are compared, not just the last status, so a second status set for the same
    // recipient would fail the test. The notes keep the server's reply with its line ending.
    EXPECT_EQ(job.recipients[0].statuses, std::vector<int>{RCPT_STATUS_ACCEPTED});
    EXPECT_EQ(job.recipients[1].statuses, std::vector<int>{RCPT_STATUS_FAILED});
    EXPECT_EQ(job.recipients[1].notes, std::vector<std::string>{"550 5.1.1 No such user here\r\n"});
    EXPECT_EQ(job.recipients[2].statuses, std::vector<int>{RCPT_STATUS_RETRY});
    EXPECT_EQ(job.recipients[2].notes,
              std::vector<std::string>{"450 4.2.0 Mailbox busy, try later\r\n"});
    EXPECT_EQ(progress().back(),
              "[" + std::to_string(size) + " bytes] Message accepted for delivery by 127.0.0.2.");
}

// The test itself plays the part between open_session and run_transaction: it sends STARTTLS,
// reads the reply, starts TLS and repeats EHLO, in that order.
TEST_F(PeerDeliveryTest, StartTlsThenTheSecondEhlo)
{
    ScriptedJob &job = add_job(kPeerAddress, "joe@client.test", {"user@example.test"},
                               "Date: today\r\nSubject: secure\r\n\r\nover TLS\r\n");
    uint32_t mask = 0;
    ASSERT_EQ(open_session(session_, kPeerAddress, g_port, 1, &mask), 1);
    ASSERT_TRUE(mask & CAP_STARTTLS);
    ASSERT_GT(g_net.tcp_bprintf(0, session_, "STARTTLS\r\n"), 0);
    char reply[8192];
    ASSERT_GT(read_reply(session_, reply, sizeof reply), 0);
    // The handshake may begin only after a 2xx reply; before that the server still reads plain
    // commands.
    ASSERT_EQ(reply[0], '2') << reply;
    ASSERT_EQ(g_net.tcp_starttls(session_, 0, 0, 0), 1);
    // What the server offered in plain text no longer counts after the handshake. The mask must be
    // replaced, not added to, or CAP_STARTTLS would remain set.
    EXPECT_EQ(repeat_ehlo(session_, &mask), 1);
    // the secure session's own extensions: STARTTLS is no longer offered
    EXPECT_EQ(mask, CAP_EHLO | CAP_SIZE | CAP_8BITMIME);
    EXPECT_TRUE(g_net.tcp_is_secure(session_));

    EXPECT_EQ(run_transaction(session_, &node_, kPeerAddress, mask, nullptr), 1);
    EXPECT_EQ(close_session(session_), 1);
    auto [eml, record] = last_message();
    EXPECT_EQ(record["tls"], true);
    EXPECT_NE(eml.find("\r\n\r\nover TLS\r\n"), std::string::npos);
    EXPECT_EQ(job.recipients[0].status, RCPT_STATUS_ACCEPTED);
}

} // namespace
