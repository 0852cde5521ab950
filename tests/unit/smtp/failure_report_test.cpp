// Failure notes and progress lines, and the failing of a server's recipients.
#include <string>
#include <vector>

#include "core/host_interface.h"
#include "smtp/failure_report.h"
#include "smtp/recipient_outcome.h"
#include "tests/unit/smtp/smtp_fixture.h"

namespace {

// Follows a server's refusal from its text to the places where it ends up: a note on the job, a
// progress line on the console and the status of recipients. The jobs are scripted ones that
// record each note and each status set, so the tests can check the order and number of changes as
// well as the final state. The last two tests cover which recipients fail_server_recipients picks
// by server address.
class FailureReportTest : public SmtpTest {};

TEST_F(FailureReportTest, NotesAreCutAndEndInOneLineEnd)
{
    const std::string long_text(300, 'x');
    // Flag 0 gives a recipient note and any other value, such as 1 or 7, a transaction note. Text
    // is cut to 252 characters before the line end is added, so 300 become 254 in all. A line end
    // inside the text turns into a blank, which keeps a note on one line.
    struct {
        int flag;
        std::string text;
        int kind;
        std::string note;
    } cases[] = {
        {0, long_text, NOTE_RECIPIENT, std::string(252, 'x') + "\r\n"},
        {0, "550 no such user\r\n", NOTE_RECIPIENT, "550 no such user\r\n"},
        {1, "421 bye\n", NOTE_TRANSACTION, "421 bye\r\n"},
        {7, "plain", NOTE_TRANSACTION, "plain\r\n"},
        {0, "", NOTE_RECIPIENT, "\r\n"},
        {0, "Mail to domain 'a\nb.test' forbidden.\n", NOTE_RECIPIENT,
         "Mail to domain 'a b.test' forbidden.\r\n"},
    };
    ScriptedJob &job = add_job("a@b.test", {"r@x.test"}, "");
    for (const auto &c : cases)
        add_failure_note(c.flag, job.handle, c.text.c_str());
    ASSERT_EQ(job.diagnostics.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        EXPECT_EQ(job.diagnostics[i].first, cases[i].kind) << i;
        EXPECT_EQ(job.diagnostics[i].second, cases[i].note) << i;
    }
}

TEST_F(FailureReportTest, ReportShowsAnIndentedProgressLine)
{
    ScriptedJob &job = add_job("a@b.test", {"r@x.test"}, "");
    report_recipient_failure(1, job.handle, &node_, std::string(300, 'y').c_str());
    report_recipient_failure(0, job.handle, &node_, "450 later\r\n");
    // The progress line is cut much shorter than the note, to 75 characters after the two blanks,
    // and loses its line end.
    EXPECT_EQ(progress(), (std::vector<std::string>{"  " + std::string(75, 'y'), "  450 later"}));
    ASSERT_EQ(job.diagnostics.size(), 2u);
    EXPECT_EQ(job.diagnostics[0], std::make_pair(2, std::string(252, 'y') + "\r\n"));
    EXPECT_EQ(job.diagnostics[1], std::make_pair(1, std::string("450 later\r\n")));
}

TEST_F(FailureReportTest, FailServerRecipientsFailsExactlyThoseListingTheServer)
{
    ScriptedJob &job =
        add_job("a@b.test", {"one@x.test", "two@x.test", "three@x.test", "four@x.test"}, "");
    // Being accepted does not protect a recipient: the transaction as a whole failed, so this one
    // has to become failed too.
    job.recipients[0].status = RCPT_STATUS_ACCEPTED; // accepted earlier in the transaction
    job.recipients[1].servers[0] = kOtherServer;
    // A match in the last slot shows that the whole address list is searched, not just its first
    // entry.
    job.recipients[1].servers[3] = kServer;      // listed as its fourth address
    job.recipients[2].servers[0] = kOtherServer; // not listed
    job.recipients[3].servers[0] = "000.0.0.0";  // only empty slots
    // the cursor stands after the second recipient
    JobInfo info;
    g_host->job_next_recipient(job.handle, 0, &info);
    // Remembered so that the end of the test can show that the caller's place in the recipient
    // list survives the call.
    const intptr_t before = g_host->job_save_recipient_position(job.handle, 1);

    uint32_t server = g_net.tcp_string_to_ipv4(kServer, nullptr);
    fail_server_recipients(job.handle, server, &node_, "554 go away");

    // The list holds every status that was set, so one entry means the recipient was failed once.
    EXPECT_EQ(job.recipients[0].statuses, std::vector<int>{RCPT_STATUS_FAILED});
    EXPECT_EQ(job.recipients[1].statuses, std::vector<int>{RCPT_STATUS_FAILED});
    EXPECT_TRUE(job.recipients[2].statuses.empty());
    EXPECT_TRUE(job.recipients[3].statuses.empty());
    EXPECT_EQ(job.recipients[0].notes, std::vector<std::string>{"554 go away\r\n"});
    EXPECT_EQ(job.recipients[1].notes, std::vector<std::string>{"554 go away\r\n"});
    EXPECT_EQ(progress(), (std::vector<std::string>{"  554 go away", "  554 go away"}));
    EXPECT_EQ(g_host->job_save_recipient_position(job.handle, 1), before);
}

TEST_F(FailureReportTest, AServerThatIsNoAddressMatchesNoEmptySlot)
{
    ScriptedJob &job = add_job("a@b.test", {"one@x.test"}, "");
    JobInfo info;
    g_host->job_get_info(job.handle, &info);
    EXPECT_EQ(recipient_lists_server(&info, g_net.tcp_string_to_ipv4(kServer, nullptr)), 1);
    EXPECT_EQ(recipient_lists_server(&info, g_net.tcp_string_to_ipv4(kOtherServer, nullptr)), 0);
    // Zero is also the value of an empty slot, so a plain comparison would make it match
    // recipients that do not list the server at all.
    EXPECT_EQ(recipient_lists_server(&info, 0), 0);

    fail_server_recipients(job.handle, 0, &node_, "554 nobody");
    EXPECT_TRUE(job.recipients[0].statuses.empty());
}

} // namespace
