/*
 * submission_test.cpp - mail from applications, end to end: real clients
 * (Python's smtplib with and without STARTTLS and AUTH, swaks, nodemailer)
 * and Postfix's smtp-source as a load client hand messages to the SMTP
 * listener of a running host, which delivers them to aiosmtpd on loopback;
 * the hostile inputs of a client that breaks the rules leave nothing behind;
 * sendmail from a shell script and in the forms that cron, mailx, git and PHP
 * use, by the owner and by another local user, and mailq; a service posts to
 * the console's /api/messages; a message the system cannot send is refused
 * on each of these ways in; a client on another address (a network
 * namespace of its own) may not relay unless it logs in.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <sstream>

#include "tests/e2e/e2e_harness.h"
#include "tests/support/process_helpers.h"

using namespace e2e;
using namespace std::string_literals;

namespace {

// Each test builds its own installation with the fixture's start, hands it messages through an
// outside client program, and then asks the pyplain peer what came out at the far end. The
// recipient address ties a result to its cause: arrived polls the peer by recipient, and refused
// or hostile messages are told apart by theirs. The tests share the key, certificate and users
// file that SetUpTestSuite makes once, and two fixed ports, so they run one after another. Checks
// that something did not arrive come after the queue has drained. The comma expression calls
// use_peers while statics are initialized and keeps only the true.
const bool g_registered = (use_peers("submission", 29425, 29453, false), true);

const int LISTEN_PORT = 29426;
const int CONSOLE_PORT = 29427;
const char *const DOMAIN = "pyplain.test"; /* aiosmtpd without STARTTLS */
const char *const PEER = "pyplain";
const char *const PYTHON = "/usr/bin/python3";

std::string peer_script(const std::string &name)
{
    return tvtest::source_dir() + "/tests/peers/" + name;
}

/* run_shell - a shell command line to its end. */
RunResult run_shell(const std::string &line, const std::string &input = "")
{
    // The shell is what turns the TOLVANE_BASE=... prefix of the callers into an environment
    // setting for that one command. It also splits the line into words, so paths and addresses
    // pasted into it must hold no blanks or shell metacharacters.
    return run_program({"/bin/sh", "-c", line}, input, 120);
}

/* arrived - the messages the peer got for rcpt, waited for (count of them). */
std::vector<Arrival> arrived(const std::string &rcpt, size_t count = 1, double seconds = 30)
{
    std::vector<Arrival> got;
    // The result of the wait is dropped on purpose of the return value: after a timeout the caller
    // gets whatever the last poll saw and judges the size itself. Each poll replaces got instead
    // of adding to it, and since the test is "at least count", a duplicate already there shows up
    // as a size above count.
    wait_until(
        [&] {
            got = peers().arrivals_for(PEER, {rcpt});
            return got.size() >= count;
        },
        seconds * slow_factor());
    return got;
}

/* The TLS material and the users file that every installation here uses. */
class SubmissionTest : public ::testing::Test {
protected:
    // Static because googletest makes a new fixture object for each test, while SetUpTestSuite
    // runs once before the first of them. It holds the path of the directory, not the key or
    // certificate.
    static std::string material;
    static void SetUpTestSuite()
    {
        material = peers().dir() + "/submission-tls";
        mkdir(material.c_str(), 0700);
        // A self-signed pair, made anew for the run and valid for two days. With -nodes the key is
        // written without a passphrase, so the host can load it unattended.
        RunResult r =
            run_program({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                         "-days", "2", "-subj", "/CN=mx.client.e2e.test", "-keyout",
                         material + "/key.pem", "-out", material + "/cert.pem"});
        ASSERT_EQ(r.status, 0) << r.err;
        RunResult h = run_program({"/usr/bin/openssl", "passwd", "-6", "wonderland"});
        ASSERT_EQ(h.status, 0) << h.err;
        // The output of openssl passwd already ends in a newline, so the line for alice is
        // complete without adding one. The file holds the SHA-512 crypt hash; the clients send the
        // password itself.
        ASSERT_TRUE(write_text(material + "/users", "# the users of AUTH\nalice:" + h.out));
    }

    /* start - an installation listening on 127.0.0.1:LISTEN_PORT (and extra). */
    std::unique_ptr<Tolvane>
    start(const std::string &scenario,
          const std::vector<std::pair<std::string, std::string>> &extra = {},
          const std::vector<std::string> &run_args = {})
    {
        auto tv = std::make_unique<Tolvane>(scenario);
        tv->set("Host", "LISTEN", "127.0.0.1:" + std::to_string(LISTEN_PORT));
        tv->set("Host", "LISTEN_CERT", material + "/cert.pem");
        tv->set("Host", "LISTEN_KEY", material + "/key.pem");
        tv->set("Host", "LISTEN_USERS", material + "/users");
        tv->set("TolvaneE", "POLL", "30"); /* only the prompt poll may deliver soon */
        // These come after the settings above so that a test can give a key a second time, as the
        // relay test does with LISTEN.
        for (const auto &kv : extra)
            tv->set("Host", kv.first, kv.second);
        std::string why = tv->start(run_args);
        // EXPECT and not ASSERT: the fatal macros return without a value, which does not compile
        // in a function that returns a pointer. A failed start is therefore recorded and the test
        // runs on to its next check.
        EXPECT_EQ(why, "") << scenario;
        // Waiting for the loopback port keeps the first client from connecting before the listener
        // is up. A test that replaces LISTEN must keep this address in it, or the wait runs out.
        EXPECT_TRUE(tvtest::wait_for_port("127.0.0.1", LISTEN_PORT, 10 * slow_factor()));
        return tv;
    }
};
std::string SubmissionTest::material;

TEST_F(SubmissionTest, RealClientsSendThroughTheListener)
{
    E2E_REQUIRE_PEERS();
    auto tv = start("real clients");
    const std::string port = std::to_string(LISTEN_PORT);
    const std::string smtplib = peer_script("submission/smtplib_client.py");
    const std::string node = peer_script("node/nodemailer_client.js");
    struct Case {
        const char *name;
        std::vector<std::string> argv; /* @RCPT@ stands for the recipient */
        const char *protocol;          /* in our Received field */
    };
    // The protocol names follow the SMTP convention: S is added for TLS and A for a login. The
    // blank at the end of each matters, because "with ESMTP" alone would also match "with ESMTPA"
    // and "with ESMTPSA", and a lost login or TLS layer could not be told from a kept one.
    const Case cases[] = {
        {"smtplib",
         {PYTHON, smtplib, "127.0.0.1", port, "--from", "app@client.test", "--to", "@RCPT@",
          "--subject", "smtplib"},
         "with ESMTP "},
        {"smtplib STARTTLS and AUTH",
         {PYTHON, smtplib, "127.0.0.1", port, "--from", "app@client.test", "--to", "@RCPT@",
          "--subject", "smtplib tls", "--starttls", "--auth", "alice:wonderland"},
         "with ESMTPSA "},
        {"smtplib AUTH on loopback",
         {PYTHON, smtplib, "127.0.0.1", port, "--from", "app@client.test", "--to", "@RCPT@",
          "--subject", "smtplib auth", "--auth", "alice:wonderland"},
         "with ESMTPA "},
        {"swaks",
         {"/usr/bin/swaks", "--server", "127.0.0.1:" + port, "--helo", "client.test", "--from",
          "app@client.test", "--to", "@RCPT@"},
         "with ESMTP "},
        {"swaks STARTTLS and AUTH",
         {"/usr/bin/swaks", "--server", "127.0.0.1:" + port, "--helo", "client.test", "--from",
          "app@client.test", "--to", "@RCPT@", "--tls", "--auth", "LOGIN", "--auth-user", "alice",
          "--auth-password", "wonderland"},
         "with ESMTPSA "},
        {"nodemailer",
         {"/usr/bin/node", node, "127.0.0.1", port, "app@client.test", "@RCPT@", "nodemailer"},
         "with ESMTP "},
        {"nodemailer STARTTLS and AUTH",
         {"/usr/bin/node", node, "127.0.0.1", port, "app@client.test", "@RCPT@", "nodemailer tls",
          "alice", "wonderland"},
         "with ESMTPSA "},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A recipient of its own for each row, client1 to client7, lets arrived count one message
        // per client. The number is known only here, so the table carries a placeholder that is
        // replaced in a copy of argv.
        std::string rcpt = "client" + std::to_string(++n) + "@" + DOMAIN;
        std::vector<std::string> argv = c.argv;
        for (std::string &a : argv)
            if (a == "@RCPT@")
                a = rcpt;
        RunResult r = run_program(argv);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        std::vector<Arrival> got = arrived(rcpt);
        ASSERT_EQ(got.size(), 1u) << tv->run_tail();
        EXPECT_EQ(got[0].mail_from, "app@client.test");
        EXPECT_NE(got[0].data.find("Received: from client.test ([127.0.0.1])"), std::string::npos)
            << got[0].data;
        EXPECT_NE(got[0].data.find(c.protocol), std::string::npos) << got[0].data;
    }
    /* a wrong password is refused, and the message stays with the client */
    RunResult wrong = run_program({PYTHON, smtplib, "127.0.0.1", port, "--from", "app@client.test",
                                   "--to", std::string("wrong@") + DOMAIN, "--subject", "x",
                                   "--starttls", "--auth", "alice:guess"});
    EXPECT_NE(wrong.status, 0);
    // 535 is SMTP's reply to failed authentication. It is searched for as text in the JSON the
    // client script prints, so the spacing after the colon is part of the match.
    EXPECT_NE(wrong.out.find("\"code\": 535"), std::string::npos) << wrong.out;
    E2E_FINISH(*tv);
}

TEST_F(SubmissionTest, LoadFromSmtpSourceArrivesWhole)
{
    E2E_REQUIRE_PEERS();
    auto tv = start("smtp-source load");
    const int messages = 200;
    // 200 messages of 2048 payload bytes go to one recipient over 10 parallel sessions. They
    // cannot be told apart by address, so the test goes by their number.
    RunResult r =
        run_program({"/usr/sbin/smtp-source", "-s", "10", "-m", std::to_string(messages), "-l",
                     "2048", "-f", "load@client.test", "-t", std::string("load@") + DOMAIN, "-M",
                     "client.test", "127.0.0.1:" + std::to_string(LISTEN_PORT)},
                    "", 300);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Arrival> got = arrived(std::string("load@") + DOMAIN, messages, 120);
    EXPECT_EQ(got.size(), (size_t)messages) << tv->run_tail();
    // Arrival at the peer and removal from the queue are separate events, so the queue gets a wait
    // of its own after the count.
    EXPECT_TRUE(wait_until([&] { return tv->queue_empty(); }, 30 * slow_factor()));
    E2E_FINISH(*tv);
}

TEST_F(SubmissionTest, HostileClientsLeaveNothingBehind)
{
    E2E_REQUIRE_PEERS();
    auto tv = start("hostile", {{"LISTEN_TIMEOUT", "2s"}});
    // The final 2 has the same value as the LISTEN_TIMEOUT of two seconds set above, which lets
    // the slow client case meet its 421 soon. Change the two together.
    RunResult r = run_program({PYTHON, peer_script("submission/hostile_client.py"), "127.0.0.1",
                               std::to_string(LISTEN_PORT), DOMAIN, "2"},
                              "", 300);
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, nlohmann::json> cases;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        // The client prints one JSON object per line. With false as the last argument a line that
        // does not parse gives a discarded value instead of an exception, and is_object then skips
        // it. A second line with the same case name would replace the first.
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object())
            cases[j.value("case", "")] = j;
    }
    /* any reply of a case that begins with the text */
    auto replied = [&](const char *name, const std::string &start) {
        // rfind with position 0 can match only at the very start, so this is a prefix test that
        // does not scan the rest of the reply. One matching reply is enough, wherever it stands
        // among the replies of the case.
        for (const auto &reply : cases[name].value("replies", nlohmann::json::array()))
            if (reply.get<std::string>().rfind(start, 0) == 0)
                return true;
        return false;
    };
    EXPECT_TRUE(replied("burst before the greeting", "554 5.5.0"))
        << cases["burst before the greeting"];
    EXPECT_TRUE(replied("100 kB line", "500 5.5.2"));
    // This case must draw both refusals: 500 5.5.2, as the overlong line does, and 550 5.6.0, as
    // the bare LF does. Either one alone is not enough.
    EXPECT_TRUE(replied("NUL bytes", "500 5.5.2"));
    EXPECT_TRUE(replied("NUL bytes", "550 5.6.0"));
    EXPECT_TRUE(replied("bare LF", "550 5.6.0"));
    /* the refusal is the last word: none of the smuggled commands was answered */
    EXPECT_EQ(cases["bare LF"].value("replies", nlohmann::json::array()).back(),
              "550 5.6.0 Error: bare <LF> received; lines end with <CR><LF>");
    EXPECT_TRUE(cases["bare LF"].value("closed", false));
    EXPECT_TRUE(replied("slow client", "421 4.4.2"));
    EXPECT_TRUE(replied("clean message", "250 2.0.0 Ok: queued as"));
    int accepted = 0, too_many = 0;
    for (const auto &reply : cases["10000 recipients"].value("replies", nlohmann::json::array())) {
        // A comparison adds 0 or 1. The enhanced code is part of the prefix so that other 250
        // replies in the session are not counted as accepted recipients. The sums expected below,
        // 1000 and 9000, make up the 10000 recipients, so each one got an answer and the limit
        // applies from the 1001st on.
        accepted += reply.get<std::string>().rfind("250 2.1.5", 0) == 0;
        too_many += reply.get<std::string>().rfind("452 4.5.3", 0) == 0;
    }
    EXPECT_EQ(accepted, 1000);
    EXPECT_EQ(too_many, 9000);

    /* the clean message arrives; nothing else ever does, nothing stays queued */
    ASSERT_EQ(arrived(std::string("clean@") + DOMAIN).size(), 1u) << tv->run_tail();
    // The queue must be empty before looking for hostile mail, since a message still waiting in it
    // would not be among the arrivals yet.
    EXPECT_TRUE(wait_until([&] { return tv->queue_empty(); }, 30 * slow_factor()));
    // Only the first letter of the recipient is looked at, so addresses that may arrive here must
    // not begin with h.
    for (const Arrival &a : peers().arrivals(PEER))
        for (const std::string &rcpt : a.rcpts)
            EXPECT_NE(rcpt[0], 'h') << rcpt << " arrived from a hostile case";
    E2E_FINISH(*tv);
}

TEST_F(SubmissionTest, SendmailFromScriptsProgramsAndOtherUsers)
{
    E2E_REQUIRE_PEERS();
    auto tv = start("sendmail");
    const std::string base = tv->base();
    const std::string bin = base + "/bin";
    mkdir(bin.c_str(), 0755);
    // Both links lead to the same binary, which takes its role from the name it is called by. The
    // relevant test further down calls the same role as "tolvane sendmail".
    ASSERT_EQ(symlink((tvtest::bin_dir() + "/tolvane").c_str(), (bin + "/sendmail").c_str()), 0);
    ASSERT_EQ(symlink((tvtest::bin_dir() + "/tolvane").c_str(), (bin + "/mailq").c_str()), 0);
    // The sendmail and mailq command lines below have no option that names the installation, so
    // the environment has to do it. Without it they would not be pointed at this test's host.
    const std::string env = "TOLVANE_BASE=" + base + " ";

    /* a shell script, as a site's own jobs are written */
    const std::string script = base + "/notify.sh";
    // The doubled backslashes leave \n in the script, where the shell's printf turns it into line
    // breaks. The message thus has a line with a single dot, which -i keeps from ending the input,
    // and -t takes the recipients from To and Bcc. The peer must see the dot line and the text
    // after it.
    ASSERT_TRUE(
        write_text(script, "#!/bin/sh\n"
                           "printf 'To: s1@" +
                               std::string(DOMAIN) + "\\nBcc: s2@" + DOMAIN +
                               "\\nSubject: from a script\\n\\nhello\\n.\\nafter a dot\\n' |\n"
                               "  \"$1/sendmail\" -t -i\n"));
    chmod(script.c_str(), 0755);
    RunResult r = run_shell(env + "/bin/sh " + script + " " + bin);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Arrival> s1 = arrived(std::string("s1@") + DOMAIN);
    ASSERT_EQ(s1.size(), 1u) << tv->run_tail();
    EXPECT_EQ(s1[0].rcpts.size(), 2u); /* s1 and the Bcc recipient in one transaction */
    EXPECT_EQ(s1[0].data.find("Bcc:"), std::string::npos) << s1[0].data;
    EXPECT_NE(s1[0].data.find("hello\r\n.\r\nafter a dot"), std::string::npos) << s1[0].data;
    EXPECT_NE(s1[0].data.find("(Tolvane) (uid 0) with local"), std::string::npos) << s1[0].data;
    EXPECT_EQ(s1[0].mail_from, "root@" + std::string(CLIENT_NAME));

    /* the command lines of programs that hand mail to sendmail */
    struct Case {
        const char *who;
        std::string args; /* after sendmail; the recipient is sN@DOMAIN */
        std::string message;
        const char *from;
    };
    const std::string d = DOMAIN;
    const Case cases[] = {
        {"cron", "-FCronDaemon -i -B8BITMIME -oem s3@" + d, "Subject: cron output\n\nok\n",
         nullptr},
        {"mailx", "-i -- s4@" + d, "Subject: mailx\nTo: s4@" + d + "\n\nhi\n", nullptr},
        {"git send-email", "-i s5@" + d, "From: dev@client.test\nSubject: [PATCH] x\n\ndiff\n",
         nullptr},
        {"PHP mail()", "-t -i -fwww@client.test", "To: s6@" + d + "\nSubject: php\n\nhi\n",
         "www@client.test"},
        {"logwatch", "-t -oi", "To: s7@" + d + "\nFrom: logwatch@client.test\nSubject: lw\n\nx\n",
         nullptr},
    };
    // The recipient is worked out from the row's place: n starts at 2 because s1 and s2 are used
    // by the script, so the first row is s3 and the fifth s7. The rows spell the same addresses in
    // args or message, so inserting or moving one means renumbering.
    int n = 2;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.who);
        std::string rcpt = "s" + std::to_string(++n) + "@" + d;
        RunResult s = run_shell(env + bin + "/sendmail " + c.args, c.message);
        ASSERT_EQ(s.status, 0) << s.err;
        std::vector<Arrival> got = arrived(rcpt);
        ASSERT_EQ(got.size(), 1u) << tv->run_tail();
        // A null from stands for the submitting user, root. The git and logwatch rows expect root
        // too, although their messages have a From field: the header does not set the envelope
        // sender, while -f in the PHP row does.
        EXPECT_EQ(got[0].mail_from, c.from ? c.from : "root@" + std::string(CLIENT_NAME));
        // None of the messages in the table has a Message-ID, so one found here was added on the
        // way. The leading line break ties the match to the start of a header line.
        EXPECT_NE(got[0].data.find("\r\nMessage-ID: <"), std::string::npos);
    }
    std::vector<Arrival> cron = arrived("s3@" + d);
    ASSERT_EQ(cron.size(), 1u);
    // The cron message has no From field, so one is built from the name given with -F and the
    // address of the submitting user.
    EXPECT_NE(cron[0].data.find("From: CronDaemon <root@" + std::string(CLIENT_NAME) + ">"),
              std::string::npos)
        << cron[0].data;

    /* another local user submits through the socket; the uid is the kernel's */
    for (std::string dir = base; dir.size() > 1; dir = dir.substr(0, dir.rfind('/'))) {
        struct stat st;
        // To reach bin and the socket, nobody needs search permission on each directory above
        // them. The loop goes from base upwards, for example /a/b, then /a, and ends at the empty
        // string. base must be absolute: without a slash rfind finds nothing and dir would not get
        // shorter.
        if (stat(dir.c_str(), &st) == 0 && !(st.st_mode & S_IXOTH))
            chmod(dir.c_str(), st.st_mode | S_IXOTH);
    }
    // Dropping the supplementary groups as well leaves the process none of root's group rights, so
    // what it can do is what an ordinary user can.
    RunResult other = run_shell(env +
                                    "/usr/bin/setpriv --reuid=nobody --regid=nogroup "
                                    "--clear-groups " +
                                    bin + "/sendmail s20@" + d,
                                "Subject: from nobody\n\nhi\n");
    ASSERT_EQ(other.status, 0) << other.err;
    std::vector<Arrival> s20 = arrived("s20@" + d);
    ASSERT_EQ(s20.size(), 1u) << tv->run_tail();
    EXPECT_EQ(s20[0].mail_from, "nobody@" + std::string(CLIENT_NAME));
    EXPECT_NE(s20[0].data.find("(uid 65534) with local"), std::string::npos) << s20[0].data;
    RunResult peek = run_shell(env +
                               "/usr/bin/setpriv --reuid=nobody --regid=nogroup "
                               "--clear-groups " +
                               bin + "/mailq");
    /* mailq is for everyone: another user gets the listing from the running host */
    EXPECT_EQ(peek.status, 0) << peek.out << peek.err;
    EXPECT_EQ(peek.out, "Mail queue is empty\n") << peek.err;

    /* mailq shows what waits */
    ASSERT_EQ(tv->command({"pause"}).status, 0);
    ASSERT_EQ(run_shell(env + bin + "/sendmail s21@" + d, "Subject: waits\n\nx\n").status, 0);
    RunResult q = run_shell(env + bin + "/mailq");
    EXPECT_EQ(q.status, 0) << q.err;
    EXPECT_NE(q.out.find("s21@" + d), std::string::npos) << q.out;
    RunResult bp = run_shell(env + bin + "/sendmail -bp");
    EXPECT_EQ(bp.out, q.out);
    ASSERT_EQ(tv->command({"resume"}).status, 0);
    ASSERT_EQ(run_shell(env + bin + "/sendmail -q").status, 0);
    EXPECT_EQ(arrived("s21@" + d).size(), 1u) << tv->run_tail();
    // The steps below depend on the host being down from here on, while the installation's queue
    // and the links in bin are still used.
    E2E_FINISH(*tv);

    /* no host runs: the owner queues directly, anyone else keeps the message */
    RunResult direct = run_shell(env + bin + "/sendmail s22@" + d, "Subject: later\n\nx\n");
    EXPECT_EQ(direct.status, 0) << direct.err;
    RunResult refused = run_shell(env +
                                      "/usr/bin/setpriv --reuid=nobody --regid=nogroup "
                                      "--clear-groups " +
                                      bin + "/sendmail s23@" + d,
                                  "Subject: later\n\nx\n");
    // 75 is EX_TEMPFAIL of sysexits.h: the message was not taken and the caller may try again
    // later. The listing below confirms that s23 was not queued, whereas the owner's s22 was.
    EXPECT_EQ(refused.status, 75) << refused.err;
    RunResult listed = run_shell(env + bin + "/mailq");
    EXPECT_NE(listed.out.find("s22@" + d), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("s23@" + d), std::string::npos) << listed.out;
}

TEST_F(SubmissionTest, AServicePostsMessagesToTheConsole)
{
    E2E_REQUIRE_PEERS();
    const std::string console = "127.0.0.1:" + std::to_string(CONSOLE_PORT);
    // The 16K limit is chosen against the table below: the 20000 characters of the "too large" row
    // exceed it by themselves, and the other rows stay far under it.
    auto tv = start("http", {{"MAX_MESSAGE_SIZE", "16K"}}, {"--console", console});
    // start waits for the SMTP port alone, so the console's port needs its own wait before the
    // first request.
    ASSERT_TRUE(tvtest::wait_for_port("127.0.0.1", CONSOLE_PORT, 10 * slow_factor()));
    std::string token = read_text(tv->base() + "/console.token");
    // The line end of the file is not part of the token and has to go before it is passed as an
    // argument. The test for empty comes first because back() must not be called on an empty
    // string.
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r'))
        token.pop_back();
    const std::string url = "http://" + console + "/api/messages";
    const std::string d = DOMAIN;
    struct Case {
        const char *name;
        bool with_token;
        nlohmann::json request;
        int status;
    };
    // The JSON library makes an object of a braced list when each element is a pair that starts
    // with a string, and an array otherwise. So headers becomes an object with one member, while
    // recipients, a list of plain strings, becomes an array even when it has two.
    const Case cases[] = {
        {"whole message",
         true,
         {{"sender", "app@client.test"},
          {"recipients", {"api1@" + d}},
          {"message", "From: app@client.test\r\nSubject: whole\r\n\r\nbody\r\n"}},
         201},
        {"built from fields",
         true,
         {{"sender", "app@client.test"},
          {"recipients", {"api2@" + d, "api3@" + d}},
          {"subject", "Grüße"},
          {"text", "plain part"},
          {"html", "<p>html part</p>"},
          {"headers", {{"Reply-To", "help@client.test"}}}},
         201},
        {"no token",
         false,
         {{"sender", "app@client.test"}, {"recipients", {"x1@" + d}}, {"text", "x"}},
         401},
        {"a header with a line break",
         true,
         {{"sender", "app@client.test"},
          {"recipients", {"x2@" + d}},
          {"headers", {{"X-A", "1\r\nBcc: x3@" + d}}},
          {"text", "x"}},
         400},
        {"too large",
         true,
         {{"sender", "app@client.test"},
          {"recipients", {"x4@" + d}},
          {"text", std::string(20000, 'z')}},
         413},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = tv->base() + "/request.json";
        ASSERT_TRUE(write_text(file, c.request.dump()));
        RunResult r = run_program({PYTHON, peer_script("submission/http_client.py"), url,
                                   c.with_token ? token : "-", file});
        // The script exits with 0 for refused requests too, so this says only that the exchange
        // took place. The HTTP status to be judged is in the JSON it prints.
        ASSERT_EQ(r.status, 0) << r.err;
        nlohmann::json answer = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_TRUE(answer.is_object()) << r.out;
        EXPECT_EQ(answer.value("status", 0), c.status) << r.out;
        if (c.status == 201) {
            EXPECT_EQ(answer["body"].value("id", "").size(), 8u) << r.out;
        }
    }
    std::vector<Arrival> whole = arrived("api1@" + d);
    ASSERT_EQ(whole.size(), 1u) << tv->run_tail();
    EXPECT_NE(whole[0].data.find("with HTTP"), std::string::npos) << whole[0].data;
    EXPECT_NE(whole[0].data.find("Subject: whole\r\n"), std::string::npos);
    std::vector<Arrival> built = arrived("api2@" + d);
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(built[0].rcpts.size(), 2u);
    // The request gave both text and html, and the message built from them must offer the two as
    // alternatives of one content.
    EXPECT_NE(built[0].data.find("Content-Type: multipart/alternative"), std::string::npos)
        << built[0].data;
    EXPECT_NE(built[0].data.find("Reply-To: help@client.test"), std::string::npos);
    /* nothing refused arrives */
    EXPECT_TRUE(wait_until([&] { return tv->queue_empty(); }, 30 * slow_factor()));
    // The refused rows use x1 to x4, where x3 is the Bcc recipient smuggled in behind a line break
    // in a header value. Accepted recipients begin with another letter, so the first one is enough
    // to tell.
    for (const Arrival &a : peers().arrivals(PEER))
        for (const std::string &rcpt : a.rcpts)
            EXPECT_NE(rcpt[0], 'x') << rcpt << " arrived from a refused request";
    E2E_FINISH(*tv);
}

/* A message the system cannot send at all is refused on every way in, with
 * the reason, before anything is queued; a body with NUL and bare CR is
 * re-encoded and arrives as it was submitted. */
TEST_F(SubmissionTest, WhatCannotBeSentIsRefusedOnEveryWayIn)
{
    E2E_REQUIRE_PEERS();
    const std::string console = "127.0.0.1:" + std::to_string(CONSOLE_PORT);
    auto tv = start("unsendable", {}, {"--console", console});
    ASSERT_TRUE(tvtest::wait_for_port("127.0.0.1", CONSOLE_PORT, 10 * slow_factor()));
    const std::string d = DOMAIN, base = tv->base();
    const std::string tolvane = tvtest::bin_dir() + "/tolvane";
    const std::string sendmail = "TOLVANE_BASE=" + base + " " + tolvane + " sendmail";
    const std::string why = "the header field X-Long has a line of 3000 characters without "
                            "white space to fold at (2048 at most)";
    // "X-Long: " has 8 characters, and with 2992 more the line comes to the 3000 named in the
    // expected text, above the limit of 2048. The value has no blank, so folding cannot shorten
    // it. Changing the length means changing the text above as well.
    std::string long_header =
        "From: app@client.test\r\nSubject: long\r\nX-Long: " + std::string(2992, 'x') +
        "\r\n\r\nbody\r\n";

    /* the listener: 554 after the data */
    std::string file = base + "/long.eml";
    ASSERT_TRUE(write_text(file, long_header));
    RunResult smtp = run_program(
        {"/usr/bin/swaks", "--server", "127.0.0.1:" + std::to_string(LISTEN_PORT), "--helo",
         "client.test", "--from", "app@client.test", "--to", "u1@" + d, "--data", file});
    EXPECT_NE(smtp.status, 0);
    // "<**" is how swaks marks an error reply from the server, so the match shows that the
    // listener itself gave the reason.
    EXPECT_NE(smtp.out.find("<** 554 5.6.0 Error: the message cannot be sent: " + why),
              std::string::npos)
        << smtp.out;
    /* sendmail through the running host: 65 */
    RunResult sm = run_shell(sendmail + " u2@" + d, long_header);
    EXPECT_EQ(sm.status, 65) << sm.err;
    EXPECT_NE(sm.err.find("the message cannot be sent: " + why), std::string::npos) << sm.err;
    // The s suffix makes a std::string with its full length. As a plain C string the literal would
    // end at the NUL, and the message would reach sendmail cut off after "Subject: a".
    RunResult nul = run_shell(sendmail + " u3@" + d, "Subject: a\0b\n\nx\n"s);
    EXPECT_EQ(nul.status, 65) << nul.err;
    EXPECT_NE(nul.err.find("the header field Subject holds a NUL character"), std::string::npos)
        << nul.err;
    /* POST /api/messages: 422 */
    std::string token = read_text(base + "/console.token");
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r'))
        token.pop_back();
    nlohmann::json request = {
        {"sender", "app@client.test"}, {"recipients", {"u4@" + d}}, {"message", long_header}};
    ASSERT_TRUE(write_text(base + "/request.json", request.dump()));
    RunResult api =
        run_program({PYTHON, peer_script("submission/http_client.py"),
                     "http://" + console + "/api/messages", token, base + "/request.json"});
    nlohmann::json answer = nlohmann::json::parse(api.out, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << api.out << api.err;
    EXPECT_EQ(answer.value("status", 0), 422) << api.out;
    EXPECT_NE(answer["body"].value("error", "").find(why), std::string::npos) << api.out;
    /* tolvane submit: 65, a message it cannot send */
    RunResult submit =
        run_program({tolvane, "submit", "--base", base, "-i", "--", "u5@" + d}, long_header);
    EXPECT_EQ(submit.status, 65) << submit.err;
    EXPECT_NE(submit.err.find(why), std::string::npos) << submit.err;

    /* NUL and bare CR in a body: re-encoded, decoded as submitted */
    std::string body = "ab\0cd\rx\r\r\nnext\n"s;
    ASSERT_EQ(run_shell(sendmail + " u6@" + d, "Subject: bytes\n\n" + body).status, 0);
    std::vector<Arrival> got = arrived("u6@" + d);
    ASSERT_EQ(got.size(), 1u) << tv->run_tail();
    // Traced through the body: the NUL becomes =00 and the CR after "cd" becomes =0D. In x\r\r\n
    // the first CR is content and becomes =0D, while the second belongs to the line end. The lone
    // LF after "next" is sent as CRLF.
    EXPECT_NE(got[0].data.find("Content-Transfer-Encoding: quoted-printable\r\n\r\n"
                               "ab=00cd=0Dx=0D\r\nnext\r\n"),
              std::string::npos)
        << got[0].data;
    EXPECT_TRUE(wait_until([&] { return tv->queue_empty(); }, 30 * slow_factor()));
    for (const char *refused : {"u1@", "u2@", "u3@", "u4@", "u5@"})
        EXPECT_TRUE(peers().arrivals_for(PEER, {refused + d}).empty()) << refused;
    ASSERT_EQ(tv->stop(), "");
    /* sendmail with no host running queues directly, and refuses the same way */
    RunResult direct = run_shell(sendmail + " u7@" + d, long_header);
    EXPECT_EQ(direct.status, 65) << direct.err;
    EXPECT_NE(direct.err.find(why), std::string::npos) << direct.err;
    // The refusal must also leave nothing on disk: u6 was delivered before the stop, so an entry
    // here could only be the refused u7.
    EXPECT_EQ(tv->queue().size(), 0u);
}

/* A client in a network namespace of its own, joined to ours by a veth pair:
 * not loopback, not in MYNETWORKS. */
class OtherAddress {
public:
    OtherAddress()
    {
        // The process id keeps two runs on one machine apart. Linux allows 15 characters in an
        // interface name: 5 for the prefix, up to 7 for the id and 1 for the a or b added below
        // make 13.
        name_ = "tvsub" + std::to_string(getpid());
        const std::vector<std::vector<std::string>> steps = {
            {"netns", "add", name_},
            {"link", "add", name_ + "a", "type", "veth", "peer", "name", name_ + "b"},
            {"link", "set", name_ + "b", "netns", name_},
            {"addr", "add", "10.211.7.1/24", "dev", name_ + "a"},
            {"link", "set", name_ + "a", "up"},
            {"-n", name_, "addr", "add", "10.211.7.2/24", "dev", name_ + "b"},
            {"-n", name_, "link", "set", name_ + "b", "up"},
            {"-n", name_, "link", "set", "lo", "up"},
        };
        for (const auto &step : steps) {
            std::vector<std::string> argv = {"/usr/sbin/ip"};
            argv.insert(argv.end(), step.begin(), step.end());
            RunResult r = run_program(argv);
            // A constructor cannot use the fatal assertions, so the first failure is kept in
            // problem_ for the test to assert on, and the steps that build on it are left out.
            if (r.status != 0) {
                problem_ = "ip " + step[0] + " " + step[1] + ": " + r.err;
                return;
            }
        }
    }
    ~OtherAddress()
    {
        // This also runs after a setup that stopped halfway, so the results are ignored: the link
        // or the namespace may not exist. Deleting one end of a veth pair removes the other with
        // it.
        run_program({"/usr/sbin/ip", "link", "del", name_ + "a"});
        run_program({"/usr/sbin/ip", "netns", "del", name_});
    }
    const std::string &problem() const { return problem_; }
    /* run - argv inside the namespace. */
    RunResult run(std::vector<std::string> argv) const
    {
        // argv is a copy, so the prefix does not reach the caller's list. Only the network differs
        // inside the namespace; script and program paths are the same as outside.
        argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", name_});
        return run_program(argv);
    }

private:
    std::string name_, problem_;
};

TEST_F(SubmissionTest, AClientOnAnotherAddressMayNotRelayUnlessItLogsIn)
{
    E2E_REQUIRE_PEERS();
    ASSERT_EQ(geteuid(), 0u) << "network namespaces need root";
    OtherAddress other;
    ASSERT_EQ(other.problem(), "");
    const std::string port = std::to_string(LISTEN_PORT);
    auto tv = start(
        "relay", {{"LISTEN", "127.0.0.1:" + port + ", 10.211.7.1:" + port}, {"LISTEN_ANY", "1"}});
    const std::string to = std::string("relay@") + DOMAIN;
    RunResult plain = other.run({"/usr/bin/swaks", "--server", "10.211.7.1:" + port, "--helo",
                                 "outside.test", "--from", "spam@outside.test", "--to", to});
    EXPECT_NE(plain.status, 0);
    EXPECT_NE(plain.out.find("<** 550 5.7.1 relaying denied"), std::string::npos) << plain.out;

    const std::string smtplib = peer_script("submission/smtplib_client.py");
    RunResult no_tls =
        other.run({PYTHON, smtplib, "10.211.7.1", port, "--from", "spam@outside.test", "--to", to,
                   "--subject", "x", "--auth", "alice:wonderland"});
    EXPECT_NE(no_tls.status, 0) << no_tls.out; /* AUTH only over TLS away from loopback */

    RunResult in =
        other.run({PYTHON, smtplib, "10.211.7.1", port, "--from", "alice@client.test", "--to", to,
                   "--subject", "logged in", "--starttls", "--auth", "alice:wonderland"});
    EXPECT_EQ(in.status, 0) << in.out << in.err;
    std::vector<Arrival> got = arrived(to);
    // The two refused attempts used this same recipient, so a count of one also shows that neither
    // of them got through.
    ASSERT_EQ(got.size(), 1u) << tv->run_tail();
    EXPECT_EQ(got[0].mail_from, "alice@client.test");
    EXPECT_NE(got[0].data.find("Received: from client.test ([10.211.7.2])"), std::string::npos)
        << got[0].data;
    EXPECT_NE(tv->host_log().find("relaying denied to <" + to + ">"), std::string::npos);
    E2E_FINISH(*tv);
}

} // namespace
