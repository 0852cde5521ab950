/*
 * submission_test.cpp - the host's side of submission: what a submitted
 * message looks like in the queue (the Received field, the fields added when
 * missing, a bare body kept a body, the new-job signal), the [Host] keys of
 * submission, the sendmail command lines of real programs, and POST
 * /api/messages with its refusals and the messages it builds.
 */
#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "system/host/cli/sendmail_options.h"
#include "system/host/console/message_api.h"
#include "system/host/queue/queue_message.h"
#include "system/host/queue/submission.h"
#include "system/host/settings/host_settings.h"
#include "system/host/store/queue_store.h"
#include "tests/unit/host/support/host_test_base.h"

namespace {

using namespace tolvane::host;
namespace ls = tolvane::host::listener;

/* json_of - the body of an answer of the message API. */
nlohmann::json json_of(const MessageApiAnswer &a)
{
    // Exceptions are off: a body that is not JSON gives a discarded value, on which contains()
    // answers false, so a check fails instead of the parse throwing.
    return nlohmann::json::parse(a.body, nullptr, false);
}

// At namespace scope because count_signal gets no argument that could carry it. It is not reset
// between tests, so a test compares it with a value read beforehand.
std::atomic<int> g_signals{0};
void count_signal()
{
    g_signals++;
}

// Leads from a verdict back to the bytes on disk: submit_message or post_message queues a message,
// queued() finds its job by id and reads the data file, and created() lets API answers go the same
// way.
class Submission : public HostBase {
protected:
    /* queued - the data of the job the verdict names. */
    std::string queued(const ls::Accepted &verdict, StoreJob *job = nullptr)
    {
        // EXPECT, since ASSERT needs a void function; after a refusal the search below therefore
        // still runs.
        EXPECT_TRUE(verdict.ok) << verdict.error;
        std::vector<StoreJob> jobs;
        queue_store().list_jobs(&jobs);
        for (const StoreJob &j : jobs) {
            if (job_id_text(j.id) == verdict.job_id) {
                if (job)
                    *job = j;
                return slurp(base + "/queue/" + j.data_file);
            }
        }
        ADD_FAILURE() << "no job " << verdict.job_id;
        return "";
    }
    /* created - the verdict that a 201 of the message API stands for */
    static ls::Accepted created(const MessageApiAnswer &a)
    {
        ls::Accepted verdict;
        verdict.ok = true;
        verdict.job_id = json_of(a).value("id", "");
        return verdict;
    }
    // The origin's values come back in the expected trace: helo after "from", client_address in
    // brackets, protocol after "with", then the id.
    ls::Envelope envelope(const std::string &sender = "app@client.test")
    {
        ls::Envelope e;
        e.sender = sender;
        e.recipients = {"bob@example.test"};
        e.origin.helo = "client.test";
        e.origin.client_address = "127.0.0.1";
        e.origin.protocol = "ESMTP";
        e.origin.id = "S1";
        return e;
    }
};

TEST_F(Submission, TheQueuedMessageGetsItsTraceAndMissingFields)
{
    set_new_job_signal(count_signal);
    int before = g_signals.load();
    std::string data = queued(submit_message(envelope(), "Subject: hi\n\nbody\n"));
    EXPECT_EQ(g_signals.load(), before + 1);
    // TearDown leaves the hook alone, so it is taken out here; the submissions further down are
    // not counted.
    set_new_job_signal(nullptr);
    // rfind with position 0 can match only at the very start, so the trace must be the first
    // field. The text stops after the semicolon, as the date that follows differs from run to run.
    EXPECT_EQ(data.rfind("Received: from client.test ([127.0.0.1])\n\tby mail.tolvane.test "
                         "(Tolvane) with ESMTP id S1\n\tfor <bob@example.test>; ",
                         0),
              0u)
        << data;
    EXPECT_NE(data.find("\nFrom: app@client.test\nDate: "), std::string::npos) << data;
    // The left part of the id is not fixed, so its start and its end are matched apart. The end
    // also shows that the added fields stand above the message's own Subject.
    EXPECT_NE(data.find("\nMessage-ID: <"), std::string::npos);
    EXPECT_NE(data.find("@mail.tolvane.test>\nSubject: hi\n\nbody\n"), std::string::npos) << data;

    /* fields the message has stay as they are, and only once */
    std::string kept = queued(submit_message(
        envelope(), "From: Ann <ann@client.test>\nDate: Mon, 1 Jan 2024 10:00:00 +0000\n"
                    "Message-ID: <x@y>\nSubject: s\n\nb\n"));
    EXPECT_EQ(kept.find("From: app@"), std::string::npos);
    // find and rfind stop at the same offset when there is one occurrence; an added second field
    // would pull them apart.
    EXPECT_EQ(kept.find("Date:"), kept.rfind("Date:"));
    EXPECT_EQ(kept.find("Message-ID:"), kept.rfind("Message-ID:"));

    /* a bare body stays the body; the null sender's From is the mailer daemon's */
    StoreJob job;
    ls::Envelope null_sender = envelope("");
    null_sender.sender_name = "Cron \"Daemon\"";
    std::string bare = queued(submit_message(null_sender, "just a line\nand another\n"), &job);
    EXPECT_EQ(job.sender, "<>");
    // The name's own quotes are escaped inside the quoted string. With no sender address to use,
    // MAILER-DAEMON is completed with the host name from SetUp.
    EXPECT_NE(bare.find("From: \"Cron \\\"Daemon\\\"\" <MAILER-DAEMON@mail.tolvane.test>\n"),
              std::string::npos)
        << bare;
    // The first > closes the last added field. The empty line after it has to be put in on
    // queuing, since without it the first body line would run on from the header.
    EXPECT_NE(bare.find(">\n\njust a line\nand another\n"), std::string::npos) << bare;
}

TEST_F(Submission, HostKeysOfSubmission)
{
    struct Case {
        const char *line;
        bool ok;
    };
    // Accepted and refused values show where a limit lies: /24 is a network, but /40 is more than
    // the 32 bits of an IPv4 address; 10M passes as a message size, while 65M is too much and 512
    // too little; a timeout may be 2m but not 2h. LISTEN refuses a host name such as localhost.
    const Case cases[] = {
        {"LISTEN: 127.0.0.1:25, [::1]:587", true},
        {"LISTEN: localhost:25", false},
        {"LISTEN_ANY: 1", true},
        {"LISTEN_ANY: yes", false},
        {"MYNETWORKS: 192.0.2.0/24 10.0.0.0/8", true},
        {"MYNETWORKS: 192.0.2.0/40", false},
        {"MAX_MESSAGE_SIZE: 10M", true},
        {"MAX_MESSAGE_SIZE: 65M", false},
        {"MAX_MESSAGE_SIZE: 512", false},
        {"MAX_RECIPIENTS: 0", false},
        {"MAX_RECIPIENTS: 500", true},
        {"LISTEN_TIMEOUT: 2m", true},
        {"LISTEN_TIMEOUT: 2h", false},
        {"LISTEN_SESSION_TIME: 30m", true},
        {"LISTEN_SESSION_TIME: 2d", false},
        {"LISTEN_MAX_CONNECTIONS: 0", false},
        {"LISTEN_MAX_PER_CLIENT: 20", true},
        {"LISTEN_USERS: users", true},
        {"LISTEN_CERT: tls/cert.pem", true},
        {"LISTEN_KEY: tls/key.pem", true},
        {"LISTEN_BOGUS: 1", false},
    };
    for (const Case &c : cases) {
        write("TOLVANE.INI", std::string("[GENERAL]\nMYNAME: mx.test\n[Host]\n") + c.line + "\n");
        HostSettings s;
        std::string error;
        EXPECT_EQ(host_read_settings(base, &s, &error), c.ok ? 1 : 0) << c.line << ": " << error;
        if (!c.ok) {
            EXPECT_NE(error.find("line 4"), std::string::npos) << error;
        }
    }
    write("TOLVANE.INI", "[Host]\nLISTEN: 127.0.0.1:2525\nMAX_MESSAGE_SIZE: 2M\n"
                         "MYNETWORKS: 192.0.2.0/24\nLISTEN_TIMEOUT: 45s\n"
                         "LISTEN_SESSION_TIME: 20m\n");
    HostSettings s;
    std::string error;
    ASSERT_EQ(host_read_settings(base, &s, &error), 1) << error;
    // ASSERT, because the next line indexes the vector.
    ASSERT_EQ(s.submission.listen.size(), 1u);
    EXPECT_EQ(s.submission.listen[0].port, 2525);
    // Suffixes are worked out on reading: 2M is 2 * 1024 * 1024 = 2097152 bytes, 45s is 45 seconds
    // and 20m is 20 * 60 = 1200 seconds.
    EXPECT_EQ(s.submission.max_message_size, 2u * 1024 * 1024);
    EXPECT_EQ(s.submission.mynetworks.size(), 1u);
    EXPECT_EQ(s.submission.timeout, 45);
    EXPECT_EQ(s.submission.session_time, 1200);
}

/* Command lines that programs pass to sendmail. */
TEST(SendmailOptions, TheCommandLinesOfRealPrograms)
{
    using cli::SendmailMode;
    struct Case {
        const char *who;
        std::vector<std::string> args;
        SendmailMode mode;
        bool from_headers, ignore_dots;
        const char *sender; /* nullptr: none given */
        const char *full_name;
        std::vector<std::string> recipients;
    };
    const Case cases[] = {
        {"cron",
         {"-FCronDaemon", "-i", "-B8BITMIME", "-oem", "root"},
         SendmailMode::deliver,
         false,
         true,
         nullptr,
         "CronDaemon",
         {"root"}},
        {"PHP mail()", {"-t", "-i"}, SendmailMode::deliver, true, true, nullptr, "", {}},
        {"PHP with -f",
         {"-t", "-i", "-fwww@site.test"},
         SendmailMode::deliver,
         true,
         true,
         "www@site.test",
         "",
         {}},
        {"mailx",
         {"-i", "--", "ann@x.test", "-odd@x.test"},
         SendmailMode::deliver,
         false,
         true,
         nullptr,
         "",
         {"ann@x.test", "-odd@x.test"}},
        {"mutt",
         {"-oem", "-oi", "--", "ann@x.test"},
         SendmailMode::deliver,
         false,
         true,
         nullptr,
         "",
         {"ann@x.test"}},
        {"git send-email",
         {"-i", "ann@x.test", "bob@x.test"},
         SendmailMode::deliver,
         false,
         true,
         nullptr,
         "",
         {"ann@x.test", "bob@x.test"}},
        {"grouped flags", {"-ti", "-f", "", "-v"}, SendmailMode::deliver, true, true, "", "", {}},
        {"-r and the others",
         {"-r", "a@x.test", "-odb", "-oee", "-N", "never", "-O", "X=1", "-U", "-G", "-R", "hdrs",
          "-V", "env", "-X", "/tmp/log", "b@x.test"},
         SendmailMode::deliver,
         false,
         false,
         "a@x.test",
         "",
         {"b@x.test"}},
        {"-bm explicitly", {"-bm", "-t"}, SendmailMode::deliver, true, false, nullptr, "", {}},
        {"-bp", {"-bp"}, SendmailMode::list_queue, false, false, nullptr, "", {}},
        {"-q", {"-q"}, SendmailMode::run_queue, false, false, nullptr, "", {}},
        {"-q15m", {"-q15m"}, SendmailMode::run_queue, false, false, nullptr, "", {}},
        {"newaliases", {"-bi"}, SendmailMode::rebuild_aliases, false, false, nullptr, "", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.who);
        cli::SendmailRequest r;
        std::string error;
        ASSERT_TRUE(cli::parse_sendmail_options(c.args, &r, &error)) << error;
        EXPECT_EQ(r.mode, c.mode);
        EXPECT_EQ(r.from_headers, c.from_headers);
        EXPECT_EQ(r.ignore_dots, c.ignore_dots);
        // have_sender is what tells -f with an empty argument from no -f at all.
        EXPECT_EQ(r.have_sender, c.sender != nullptr);
        // A null c.sender must not reach the comparison, as a std::string cannot be compared with
        // a null pointer.
        if (c.sender) {
            EXPECT_EQ(r.sender, c.sender);
        }
        EXPECT_EQ(r.full_name, c.full_name);
        EXPECT_EQ(r.recipients, c.recipients);
    }
    // -f and -F end their command lines here, so the value they need is absent; the other three
    // name -b modes that are not accepted. Each refusal has to come with an error text.
    for (const std::vector<std::string> &bad :
         std::vector<std::vector<std::string>>{{"-bs"}, {"-bd"}, {"-bz"}, {"-f"}, {"-t", "-F"}}) {
        cli::SendmailRequest r;
        std::string error;
        EXPECT_FALSE(cli::parse_sendmail_options(bad, &r, &error)) << bad[0];
        EXPECT_FALSE(error.empty());
    }
}

/* POST /api/messages: the refusals, each before anything is queued. */
TEST_F(Submission, MessageApiRefusesBadRequests)
{
    // Small limits keep the bodies short: four recipients exceed the 3, a line of 101 the 100, and
    // a text of 4200 bytes the 4096.
    MessageApiLimits limits;
    limits.max_message_size = 4096;
    limits.max_recipients = 3;
    limits.max_line = 100;
    int calls = 0;
    // Counts its calls and hands back a default Accepted. The table needs the count to stay 0; the
    // request after it needs that default to be taken as a failed queue.
    ls::AcceptMessage never = [&calls](const ls::Envelope &, std::string &&) {
        calls++;
        return ls::Accepted();
    };
    // Members without the outer braces, so that a case can append its own and close the object.
    const std::string ok_envelope = R"("sender":"app@client.test","recipients":["b@example.test"])";
    struct Case {
        const char *name;
        std::string type, body;
        int status;
        const char *field;
    };
    // The line breaks and the NUL are written as JSON escapes and become real only when the body
    // is parsed, so the checks have to look at decoded values. The first row is wrong in type and
    // in syntax, and its 415 shows that the type is judged first. The lower-case content-type is
    // refused like any other spelling a caller might try to slip in.
    const Case cases[] = {
        {"not JSON at all", "text/plain", "hello", 415, ""},
        {"broken JSON", "application/json", "{\"sender\":", 400, ""},
        {"an array", "application/json", "[]", 400, ""},
        {"unknown field", "application/json", "{" + ok_envelope + ",\"bcc\":[]}", 400, "bcc"},
        {"no sender", "application/json", R"({"recipients":["b@example.test"],"text":"x"})", 400,
         "sender"},
        {"a sender with a line break", "application/json",
         R"({"sender":"a@x.test\r\nRCPT TO:<c@x.test>","recipients":["b@example.test"],"text":"x"})",
         400, "sender"},
        {"no recipients", "application/json", R"({"sender":"a@x.test","recipients":[],"text":"x"})",
         400, "recipients"},
        {"too many recipients", "application/json",
         R"({"sender":"a@x.test","recipients":["a@x.test","b@x.test","c@x.test","d@x.test"],"text":"x"})",
         400, "recipients"},
        {"a recipient that is no address", "application/json",
         R"({"sender":"a@x.test","recipients":["nobody"],"text":"x"})", 400, "recipients"},
        {"message and fields", "application/json",
         "{" + ok_envelope + ",\"message\":\"Subject: x\\n\\nb\",\"text\":\"x\"}", 400, "message"},
        {"neither", "application/json", "{" + ok_envelope + "}", 400, "message"},
        {"a header injecting a line", "application/json",
         "{" + ok_envelope + ",\"headers\":{\"X-A\":\"1\\r\\nBcc: c@x.test\"},\"text\":\"x\"}", 400,
         "headers"},
        {"a bad header name", "application/json",
         "{" + ok_envelope + ",\"headers\":{\"X A\":\"1\"},\"text\":\"x\"}", 400, "headers"},
        {"a header the system writes", "application/json",
         "{" + ok_envelope + ",\"headers\":{\"content-type\":\"text/html\"},\"text\":\"x\"}", 400,
         "headers"},
        {"a subject of two lines", "application/json",
         "{" + ok_envelope + ",\"subject\":\"a\\nb\",\"text\":\"x\"}", 400, "subject"},
        {"a NUL in the message", "application/json",
         "{" + ok_envelope + ",\"message\":\"Subject: x\\n\\na\\u0000b\"}", 400, "message"},
        {"a line over the limit", "application/json",
         "{" + ok_envelope + ",\"message\":\"Subject: x\\n\\n" + std::string(101, 'l') + "\"}", 400,
         "message"},
        {"a message over the limit", "application/json",
         "{" + ok_envelope + ",\"text\":\"" + std::string(4200, 't') + "\"}", 413, "message"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MessageApiAnswer a = post_message(c.type, c.body, "127.0.0.1", limits, never);
        EXPECT_EQ(a.status, c.status) << a.body;
        EXPECT_TRUE(json_of(a).contains("error"));
        if (*c.field) {
            EXPECT_EQ(json_of(a).value("field", ""), c.field) << a.body;
        }
    }
    // Has to come before the request below, which is well formed and does reach never.
    EXPECT_EQ(calls, 0);
    /* a queue that fails is a temporary failure */
    MessageApiAnswer a = post_message("application/json", "{" + ok_envelope + ",\"text\":\"x\"}",
                                      "127.0.0.1", limits, never);
    EXPECT_EQ(a.status, 503);
}

TEST_F(Submission, MessageApiQueuesWholeAndBuiltMessages)
{
    MessageApiLimits limits;
    const std::string envelope =
        R"("sender":"app@client.test","recipients":["b@example.test","c@example.test"])";
    // A charset parameter after the media type is accepted. The message is sent with CR LF and
    // without a final line end; the checks below want it stored with bare LF and one at the end.
    MessageApiAnswer a = post_message(
        "application/json; charset=utf-8",
        "{" + envelope +
            ",\"message\":\"From: app@client.test\\r\\nSubject: whole\\r\\n\\r\\nline\"}",
        "127.0.0.1", limits, submit_message);
    ASSERT_EQ(a.status, 201) << a.body;
    std::string data = queued(created(a));
    // For HTTP the trace holds the client address alone: no HELO name, no id and no "for" clause.
    EXPECT_EQ(
        data.rfind("Received: from [127.0.0.1]\n\tby mail.tolvane.test (Tolvane) with HTTP; ", 0),
        0u)
        << data;
    EXPECT_NE(data.find("From: app@client.test\nSubject: whole\n\nline\n"), std::string::npos)
        << data;

    a = post_message("application/json",
                     "{" + envelope +
                         ",\"subject\":\"Grüße aus Köln\",\"text\":\"Hallo =\\nzweite Zeile \","
                         "\"html\":\"<p>Hallo</p>\",\"headers\":{\"Reply-To\":\"r@client.test\"}}",
                     "127.0.0.1", limits, submit_message);
    ASSERT_EQ(a.status, 201) << a.body;
    data = queued(created(a));
    // The subject is not ASCII, so it becomes a base64 encoded-word over its UTF-8 bytes: G, r and
    // the first byte of ü are 47 72 C3, which gives R3LD. To is folded, with a space opening its
    // second line, and the caller's header stands before the MIME fields.
    EXPECT_NE(data.find("From: app@client.test\nTo: b@example.test,\n c@example.test\n"
                        "Subject: =?UTF-8?B?R3LDvMOfZSBhdXMgS8O2bG4=?=\nReply-To: r@client.test\n"
                        "MIME-Version: 1.0\nContent-Type: multipart/alternative; boundary=\""),
              std::string::npos)
        << data;
    // The equals sign is the escape sign of quoted-printable and so becomes =3D; the space before
    // the line end becomes =20, since blanks at the end of a line can be lost in transport.
    EXPECT_NE(data.find("Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: "
                        "quoted-printable\n\nHallo =3D\nzweite Zeile=20\n--=_tolvane_"),
              std::string::npos)
        << data;
    EXPECT_NE(data.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
}

} // namespace
