/*
 * mail_log_test.cpp - the mail log's lines as the host writes and reads them:
 * the enhanced status code taken from a reply only when its class is the
 * outcome's; awkward texts (commas, parentheses, line breaks, the null
 * sender) that must not break a line's fields; the summary of host-log and
 * syslog lines per domain per day.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "system/host/services/mail_log.h"
#include "system/host/services/mail_log_summary.h"

namespace tolvane::host {
namespace {

// Checks the mail log in both directions: format_outcome and format_queued write lines, and
// parse_mail_line and add_to_summary read them back behind the prefixes that the host log and
// syslog put in front. Writer and reader are thus held to the same field syntax, and a change to
// one must be matched in the other. dsn_of is tested alone first, since the dsn field of an
// outcome line rests on it.
TEST(MailLog, StatusCodeOfTheOutcomesClass)
{
    // Without a usable code in the text, the status decides: sent gives 2.0.0, deferred 4.0.0,
    // bounced 5.0.0 and expired 4.4.7. In the row with 4.3.0 and 5.1.1 the status deferred asks
    // for class 4, so 4.3.0 is taken.
    struct Case {
        const char *text, *status, *want;
    } cases[] = {
        {"250 2.0.0 Ok: queued as 4F2A", "sent", "2.0.0"},
        {"550 5.1.1 No such user", "bounced", "5.1.1"},
        {"450 4.2.0 Mailbox busy", "deferred", "4.2.0"},
        {"451 4.3.0 see 5.1.1 elsewhere", "deferred", "4.3.0"},
        {"550 No such user", "bounced", "5.0.0"},        /* none in the reply */
        {"550 5.1.1 No such user", "deferred", "4.0.0"}, /* the class must match */
        {"4.4.7 Gave up: the queue lifetime is over", "expired", "4.4.7"},
        {"Error connecting to '127.0.0.8'.", "expired", "4.4.7"}, /* a dotted address is none */
        {"250 ok 2.0.0x", "sent", "2.0.0"},
        {"", "sent", "2.0.0"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(dsn_of(c.text, c.status), c.want) << c.text;
}

TEST(MailLog, LinesReadBackWhateverTheirTexts)
{
    OutcomeLine o;
    o.id = "0000002A";
    // The comma is part of the address; the angle brackets added on writing keep it from ending
    // the field.
    o.to = "a,b@example.org";
    o.orig_to = "alias@example.org";
    o.relay_name = "mx.example.org";
    o.relay_address = "192.0.2.7";
    o.port = 25;
    // The total of the three stages below: 1.25 + 0.05 + 0.2. The line shows each with two
    // decimals.
    o.delay = 1.5;
    o.in_queue = 1.25;
    o.connecting = 0.05;
    o.transmitting = 0.2;
    o.status = "bounced";
    // Holds what could pass for field syntax, such as ", c=d". CR and LF each turn into a blank,
    // hence the two blanks before https in the text read back.
    o.reply = "550 5.7.1 (policy), see\r\nhttps://example.org/why?a=b, c=d";
    std::string text = format_outcome(o);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    MailLine m;
    ASSERT_TRUE(parse_mail_line("2027-01-03 10:00:00 [77] " + text, &m)) << text;
    EXPECT_EQ(m.id, "0000002A");
    EXPECT_EQ(m.fields["event"], "outcome");
    EXPECT_EQ(m.fields["to"], "<a,b@example.org>");
    EXPECT_EQ(m.fields["orig_to"], "<alias@example.org>");
    EXPECT_EQ(m.fields["relay"], "mx.example.org[192.0.2.7]:25");
    EXPECT_EQ(m.fields["delay"], "1.50");
    EXPECT_EQ(m.fields["delays"], "1.25/0.05/0.20");
    // No code was set in o: this one comes out of the reply, where 5.7.1 fits the class of
    // bounced.
    EXPECT_EQ(m.fields["dsn"], "5.7.1");
    EXPECT_EQ(m.fields["status"], "bounced");
    EXPECT_EQ(m.fields["reply"], "550 5.7.1 (policy), see  https://example.org/why?a=b, c=d");

    QueuedLine q;
    q.id = "0000002B";
    // Given with its brackets, unlike the bare address in OutcomeLine::to.
    q.sender = "<>";
    q.size = 1234;
    q.recipients = 2;
    q.message_id = "<x@y>";
    // A ready key=value pair, which the reader returns as the field client.
    q.origin = "client=helo.example[192.0.2.9]";
    ASSERT_TRUE(parse_mail_line("tolvane[9]: " + format_queued(q), &m));
    EXPECT_EQ(m.fields["event"], "queued");
    EXPECT_EQ(m.fields["from"], "<>");
    EXPECT_EQ(m.fields["nrcpt"], "2");
    EXPECT_EQ(m.fields["client"], "helo.example[192.0.2.9]");

    ASSERT_TRUE(parse_mail_line("2027-01-03 10:00:00 [77] 0000002B: removed", &m));
    EXPECT_EQ(m.fields["event"], "removed");
    for (const char *other : {"2027-01-03 10:00:00 [77] job 0000002B: removed from the queue",
                              "2027-01-03 10:00:00 [77] running on /var/lib/tolvane", ""})
        EXPECT_FALSE(parse_mail_line(other, &m)) << other;
}

TEST(MailLog, SummaryPerDomainPerDay)
{
    // The argument day is the whole prefix of the line, time and process included, not just the
    // date.
    auto line = [](const std::string &day, const std::string &to, const std::string &status) {
        OutcomeLine o;
        o.id = "00000001";
        o.to = to;
        o.status = status;
        o.reply = "x";
        return day + " " + format_outcome(o) + "\n";
    };
    std::istringstream in(line("2027-01-02 23:59:59 [1]", "a@Example.org", "sent") +
                          line("2027-01-03 00:00:01 [1]", "b@example.org", "sent") +
                          line("2027-01-03 00:00:02 [1]", "c@example.org", "deferred") +
                          line("Jan  3 00:00:03 host tolvane[1]:", "d@example.org", "bounced") +
                          line("Jan  3 00:00:04 host tolvane[1]:", "e@example.org", "expired") +
                          "2027-01-03 00:00:05 [1] job 00000001: removed from the queue\n");
    MailSummary s;
    // The year is passed in because syslog dates such as "Jan  3" carry none. Five of the six
    // lines count; the last is a "job" line, which is no mail line.
    EXPECT_EQ(add_to_summary(in, 2027, &s), 5);
    ASSERT_EQ(s.size(), 2u);
    DomainDay first = s[{"2027-01-02", "example.org"}], second = s[{"2027-01-03", "example.org"}];
    EXPECT_EQ(first.delivered, 1);
    EXPECT_EQ(second.delivered, 1);
    EXPECT_EQ(second.deferred, 1);
    // One bounced and one expired: both are final failures and share this count.
    EXPECT_EQ(second.bounced, 2);
    EXPECT_NE(summary_text(s).find("2027-01-03  example.org          1         1        2"),
              std::string::npos)
        << summary_text(s);
}

} // namespace
} // namespace tolvane::host
