/*
 * host_dkim_test.cpp - DKIM signatures end to end: `tolvane dkim keygen` makes
 * an RSA and an Ed25519 key for origin.test, [DKIM] names both, and messages
 * submitted from that domain go through `tolvane run` and its module to an
 * aiosmtpd server (dest.test on 127.0.0.2, origin.test on 127.0.0.3, port
 * 26225, dnsmasq on 127.0.0.1:26253). Debian's python3-dkim, which is not
 * ours, verifies both signatures of what arrived: a plain message with an
 * X-Transcript-To field (which the module removes) and no Date (which the host
 * adds before it signs), one with a line too long for SMTP (re-encoded at
 * queueing, then signed), and a multipart one.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

#include "host_harness.h"

namespace {

const int DNS_PORT = 26253;
const int SMTP_PORT = 26225;
const char *const DEST = "127.0.0.2";
const char *const ORIGIN = "127.0.0.3";

TEST(HostDkim, SignaturesVerifyWithAnIndependentVerifier)
{
    if (run_command({"/usr/bin/python3", "-c", "import dkim, nacl"}).status != 0)
        GTEST_SKIP() << "python3-dkim and python3-nacl are needed (scripts/setup.sh)";
    MailPeers peers;
    std::string work, base;
    std::string why =
        start_delivery_base("dkim", DNS_PORT, SMTP_PORT,
                            {{"dest.test", DEST}, {"origin.test", ORIGIN}}, &peers, &work, &base);
    if (!why.empty()) {
        peers.stop_all();
        GTEST_SKIP() << why;
    }
    DkimKey rsa = dkim_keygen(base, "origin.test", "rsa1", "rsa"),
            ed = dkim_keygen(base, "origin.test", "ed1", "ed25519");
    ASSERT_FALSE(rsa.record.empty());
    ASSERT_NE(rsa.record.find("k=rsa; p="), std::string::npos) << rsa.record;
    ASSERT_NE(ed.record.find("k=ed25519; p="), std::string::npos) << ed.record;
    struct stat st {};
    ASSERT_EQ(stat(rsa.file.c_str(), &st), 0) << rsa.file;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    write_text(base + "/TOLVANE.INI", read_text(base + "/TOLVANE.INI") + "\n[DKIM]\n" +
                                          rsa.ini_line + "\n" + ed.ini_line + "\n");
    CommandResult check = tolvane({"check", "--base", base});
    EXPECT_EQ(check.status, 0) << check.out;

    pid_t run = spawn({tolvane_path(), "run", "--base", base}, work + "/run.log");
    ASSERT_TRUE(wait_until([&] { return tolvane({"poll", "--base", base}).status == 0; }, 15000));

    std::string long_line(1500, 'w');
    for (size_t i = 0; i < long_line.size(); i += 10)
        long_line[i] = ' ';
    const std::vector<std::pair<std::string, std::string>> messages = {
        {"plain", "From: Ann <a@origin.test>\nTo: <x@dest.test>\nSubject: plain\n"
                  "X-Transcript-To: a@origin.test\n\nHello,   world.  \n\n\n"},
        {"long-line", "From: a@origin.test\nTo: x@dest.test\nSubject: long\n"
                      "Date: Sun, 3 Jan 2027 10:00:00 +0000\n\nstart\n" +
                          long_line + "\nend\n"},
        {"multipart",
         "From: a@origin.test\nTo: x@dest.test\nSubject: parts\nMIME-Version: 1.0\n"
         "Content-Type: multipart/mixed; boundary=\"b1\"\n\npreamble\n--b1\n"
         "Content-Type: text/plain\n\nthe text\n--b1\nContent-Type: application/octet-stream\n"
         "Content-Transfer-Encoding: base64\n\nAAECAwQFBgcICQ==\n--b1--\n"}};
    for (const auto &[name, text] : messages) {
        std::string rcpt = name + "@dest.test";
        ASSERT_EQ(tolvane({"submit", "--base", base, "-f", "a@origin.test", rcpt}, text).status, 0);
        ASSERT_TRUE(wait_until([&] { return !peers.delivered_to(DEST, rcpt).empty(); }, 60000))
            << name << "\n"
            << read_text(work + "/run.log");
        nlohmann::json m = peers.delivered_to(DEST, rcpt)[0];
        std::string file = peers.dir(DEST) + "/" + m["file"].get<std::string>();
        CommandResult v = run_command(
            {"/usr/bin/python3", source_dir() + "/tests/integration/host/dkim_verify.py", file,
             rsa.dns_name + "=" + rsa.record, ed.dns_name + "=" + ed.record});
        EXPECT_EQ(v.status, 0) << name << ":\n" << v.out << v.err << read_text(file);
        EXPECT_NE(v.out.find("ok rsa-sha256 origin.test rsa1"), std::string::npos) << v.out;
        EXPECT_NE(v.out.find("ok ed25519-sha256 origin.test ed1"), std::string::npos) << v.out;
        if (name == "plain") {
            std::string got = read_text(file);
            EXPECT_EQ(got.find("X-Transcript-To"), std::string::npos);
            EXPECT_EQ(got.find("Missing date header"), std::string::npos)
                << "the host put a Date in before it signed";
        }
    }
    stop(run, SIGTERM);
    peers.stop_all();
    if (!::testing::Test::HasFailure())
        remove_tree(work);
}

} // namespace
