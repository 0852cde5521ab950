/*
 * queue_test.cpp - the queue behind the callback table: the two searches
 * and the flag bits, the batches a search claims, the lease across processes
 * and by the host's own clock, a run's walks, statuses,
 * notes, server fields and message lines, what job_close applies (attempts,
 * back-off, lifetime), the reports it produces, drafts of the module, and
 * several delivery threads at once.
 */
#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "system/host/jobs/job_leases.h"
#include "system/host/jobs/job_run.h"
#include "system/host/jobs/job_search.h"
#include "system/host/jobs/job_state.h"
#include "system/host/jobs/job_walk.h"
#include "system/host/queue/drafts.h"
#include "system/host/queue/finish.h"
#include "system/host/queue/queue_message.h"
#include "system/host/queue/reports.h"
#include "system/host/queue/retry_policy.h"
#include "system/host/services/statistics.h"
#include "system/host/store/queue_store.h"
#include "system/host/util/clock.h"
#include "tests/unit/host/support/host_test_base.h"

using namespace tolvane::host;

namespace {

const char *const MESSAGE = HOST_TEST_MESSAGE;

class HostQueue : public HostBase {
protected:
    std::string data_of(const StoreJob &j)
    {
        std::string data;
        EXPECT_EQ(queue_store().read_message(j, &data), 1) << "job " << j.id;
        return data;
    }
    /* run_busy - a run in which the first recipient is told "450 mailbox busy" */
    int run_busy(JobHandle h)
    {
        if (host_job_open(h) != 1)
            return 0;
        next(h, 1);
        host_job_add_diagnostic(h, NOTE_RECIPIENT, "450 4.2.0 Mailbox busy");
        host_job_set_recipient_status(h, RCPT_STATUS_RETRY, 0);
        host_job_close(h);
        host_job_unlock(h);
        return 1;
    }
    /* next - walk one recipient and give its address ("" at the end) */
    std::string next(JobHandle h, int pending_only)
    {
        JobInfo info;
        if (!host_job_next_recipient(h, pending_only, &info))
            return "";
        return info.recipient;
    }
};

TEST_F(HostQueue, SearchKindsFlagsAndBackOff)
{
    g_host_settings.retry_schedule = {300, 900};
    int64_t id = queue({"a@x.test"});
    JobSearch search{};
    EXPECT_EQ(host_job_find_first(1, JOB_FIND_NEVER_TRIED, &search), (JobHandle)id);
    EXPECT_EQ(host_job_find_next(&search), 0u);
    host_job_find_end(&search);
    EXPECT_EQ(host_job_find_first(1, JOB_FIND_RETRY_DUE, &search), 0u);
    host_job_find_end(&search);
    EXPECT_EQ(host_job_get_flags((JobHandle)id, 0, 0), 0);
    EXPECT_EQ(host_job_get_flags(0x7ffffff0u, 0, 0), -1);
    ASSERT_EQ(queue_store().set_held(id, 1), 1);
    EXPECT_EQ(host_job_get_flags((JobHandle)id, 0, 0), JOB_FLAG_HELD);
    EXPECT_EQ(host_job_open((JobHandle)id), 0);
    ASSERT_EQ(queue_store().set_held(id, 0), 1);

    /* two failed tries: attempts and the next try follow the schedule */
    for (int attempt = 1; attempt <= 2; attempt++) {
        int64_t before = unix_time_now();
        ASSERT_EQ(host_job_open((JobHandle)id), 1);
        ASSERT_EQ(next((JobHandle)id, 1), "a@x.test");
        host_job_set_recipient_status((JobHandle)id, RCPT_STATUS_RETRY, 0);
        host_job_close((JobHandle)id);
        host_job_unlock((JobHandle)id);
        StoreRecipient r = load(id).recipients[0];
        EXPECT_EQ(r.attempts, attempt);
        int64_t wait = attempt == 1 ? 300 : 900;
        EXPECT_GE(r.next_try, before + wait);
        EXPECT_LE(r.next_try, unix_time_now() + wait);
        /* not due yet: no search finds it and it cannot be opened */
        std::vector<int64_t> ids;
        queue_store().find_jobs(JOB_FIND_NEVER_TRIED, unix_time_now(), &ids);
        EXPECT_TRUE(ids.empty());
        queue_store().find_jobs(JOB_FIND_RETRY_DUE, unix_time_now(), &ids);
        EXPECT_TRUE(ids.empty());
        EXPECT_EQ(host_job_open((JobHandle)id), 0);
        queue_store().find_jobs(JOB_FIND_RETRY_DUE, r.next_try, &ids);
        EXPECT_EQ(ids, std::vector<int64_t>{id});
        ASSERT_EQ(queue_store().make_due(id, ""), 1);
        EXPECT_EQ(host_job_find_first(1, JOB_FIND_RETRY_DUE, &search), (JobHandle)id);
        host_job_find_end(&search);
    }
    /* attempts reach the module as the recipient's count of tries made */
    ASSERT_EQ(host_job_open((JobHandle)id), 1);
    JobInfo info;
    ASSERT_EQ(host_job_next_recipient((JobHandle)id, 1, &info), 1);
    EXPECT_EQ(info.attempts, 2);
    host_job_defer((JobHandle)id, 0);
}

TEST_F(HostQueue, RunAppliesTheLastStatusNotesAndServers)
{
    int64_t id = queue({"ok@x.test", "bad@x.test", "silent@x.test"});
    JobHandle h = (JobHandle)id;
    ASSERT_EQ(host_job_open(h), 1);
    EXPECT_EQ(host_job_open(h), 0); /* this process has it already */
    host_job_mark_busy(h);

    JobInfo info;
    ASSERT_EQ(host_job_get_info(h, &info), 1);
    EXPECT_STREQ(info.sender, "s@client.test");
    // Before the walk starts, the info already shows the first recipient.
    EXPECT_STREQ(info.recipient, "ok@x.test");
    // The stored text ends its lines in LF alone, so each of the four lines adds one byte for its
    // CR.
    EXPECT_EQ(info.size, (int32_t)strlen(MESSAGE) + 4); /* four lines, each CR LF as sent */
    EXPECT_STREQ(info.job_id, job_id_text(id).c_str());
    // A server slot without an address reads as this filler text, not as an empty string.
    EXPECT_STREQ(info.server[0], "000.0.0.0");

    ASSERT_EQ(next(h, 1), "ok@x.test");
    // The count passed below is 2, so the third entry, which is no address, must not show up;
    // slots 2 and 3 keep the filler.
    const char servers[4][JOBINFO_SERVER_SIZE] = {"127.0.0.2", "127.0.0.3", "not.an.ip", ""};
    EXPECT_EQ(host_resolver_callback(h, "x.test", 2, servers), 1);
    host_job_set_recipient_status(h, RCPT_STATUS_ACCEPTED, 0);
    ASSERT_EQ(next(h, 1), "bad@x.test");
    host_job_set_recipient_status(h, RCPT_STATUS_ACCEPTED, 0);
    // This note belongs to the recipient in hand and loses its CR LF in the store. The transaction
    // note below belongs to the whole run and is stored with recipient id 0.
    host_job_add_diagnostic(h, NOTE_RECIPIENT, "550 5.1.1 No such user\r\n");
    host_job_set_recipient_status(h, RCPT_STATUS_FAILED, 0); /* the data failed after all */
    host_job_add_diagnostic(h, NOTE_TRANSACTION, "Network or protocol failure after DATA");
    ASSERT_EQ(next(h, 1), "silent@x.test");
    // Running off the end leaves no recipient in hand, which is why the status call below is
    // refused.
    ASSERT_EQ(next(h, 1), "");
    EXPECT_EQ(host_job_set_recipient_status(h, RCPT_STATUS_ACCEPTED, 0), 0); /* none in hand */
    /* walk 1 no longer returns recipients that have a status; walk 0 does */
    host_job_rewind(h, JOB_REWIND_RECIPIENTS);
    EXPECT_EQ(next(h, 1), "silent@x.test");
    host_job_rewind(h, JOB_REWIND_RECIPIENTS);
    EXPECT_EQ(next(h, 0), "ok@x.test");
    ASSERT_EQ(host_job_get_info(h, &info), 1);
    EXPECT_STREQ(info.server[0], "127.0.0.2");
    EXPECT_STREQ(info.server[1], "127.0.0.3");
    EXPECT_STREQ(info.server[2], "000.0.0.0");
    EXPECT_STREQ(info.server[3], "000.0.0.0");

    ASSERT_EQ(host_job_close(h), 1);
    host_job_unlock(h);

    // The job can still be loaded because one recipient is pending; with all of them final it
    // would have left the store.
    StoreJob j = load(id);
    EXPECT_EQ(j.owner_pid, 0);
    EXPECT_EQ(j.recipients[0].state, RCPT_DELIVERED);
    EXPECT_EQ(j.recipients[0].servers[0], "127.0.0.2");
    EXPECT_EQ(j.recipients[1].state, RCPT_FAILED);
    // The mark is set once the failure has been reported, so a later finish of the same job
    // doesn't report it again.
    EXPECT_EQ(j.recipients[1].reported, 1);
    EXPECT_EQ(j.recipients[2].state, RCPT_PENDING); /* no status counts as "retry" */
    EXPECT_EQ(j.recipients[2].attempts, 1);
    ASSERT_EQ(j.notes.size(), 2u);
    EXPECT_EQ(j.notes[0].recipient_id, j.recipients[1].id);
    EXPECT_EQ(j.notes[0].text, "550 5.1.1 No such user");
    EXPECT_EQ(j.notes[1].recipient_id, 0);

    /* one report, to the sender, from the null sender, for the failed recipient */
    std::vector<StoreJob> r = reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].sender, "<>");
    ASSERT_EQ(r[0].recipients.size(), 1u);
    EXPECT_EQ(r[0].recipients[0].address, "s@client.test");
    std::string ndr = data_of(r[0]);
    // one part spans two literals
    // NOLINTBEGIN(bugprone-suspicious-missing-comma)
    for (const char *part :
         {"Content-Type: multipart/report; report-type=delivery-status;",
          "Content-Type: message/delivery-status", "Reporting-MTA: dns; mail.tolvane.test",
          "Final-Recipient: rfc822; bad@x.test\nAction: failed\nStatus: 5.1.1\n"
          "Diagnostic-Code: smtp; 550 5.1.1 No such user\n",
          "Content-Type: text/rfc822-headers\n\nFrom: Sender <s@client.test>\nSubject: test\n",
          "    Network or protocol failure after DATA\n", "To: <s@client.test>\n"})
        EXPECT_NE(ndr.find(part), std::string::npos) << part << "\n---\n" << ndr;
    // NOLINTEND(bugprone-suspicious-missing-comma)
    EXPECT_EQ(ndr.find("ok@x.test"), std::string::npos);
    // Delivered and still pending recipients have no place in a failure report, and of the
    // original message just the header is quoted, not the body.
    EXPECT_EQ(ndr.find("silent@x.test"), std::string::npos);
    EXPECT_EQ(ndr.find("body line"), std::string::npos);
}

/* a copy that an alias sent on fails: its report names the address the
 * sender wrote, as the human part says and as RFC 3464's Original-Recipient */
TEST_F(HostQueue, TheReportOfAnAliasCopyNamesTheAlias)
{
    std::string error;
    std::vector<std::string> orig = {"team@client.test"};
    int64_t id = queue_message("s@client.test", {"mate@x.test"}, MESSAGE, JOB_KIND_MESSAGE, &error,
                               nullptr, nullptr, "", &orig);
    ASSERT_GT(id, 0) << error;
    JobHandle h = (JobHandle)id;
    ASSERT_EQ(host_job_open(h), 1);
    ASSERT_EQ(next(h, 1), "mate@x.test");
    host_job_add_diagnostic(h, NOTE_RECIPIENT, "550 5.1.1 No such user");
    host_job_set_recipient_status(h, RCPT_STATUS_FAILED, 0);
    ASSERT_EQ(host_job_close(h), 1);
    host_job_unlock(h);
    std::vector<StoreJob> r = reports();
    ASSERT_EQ(r.size(), 1u);
    std::string ndr = data_of(r[0]);
    EXPECT_NE(ndr.find("<mate@x.test> (expanded from <team@client.test>):\n"), std::string::npos)
        << ndr;
    EXPECT_NE(ndr.find("\nOriginal-Recipient: rfc822; team@client.test\nFinal-Recipient: "
                       "rfc822; mate@x.test\n"),
              std::string::npos)
        << ndr;
}

TEST_F(HostQueue, LinesComeInPiecesAndCountTheBytes)
{
    std::string data = "short\n" + std::string(20, 'x') + "\nlast";
    int64_t id = queue({"a@x.test"}, "s@client.test", data);
    JobHandle h = (JobHandle)id;
    ASSERT_EQ(host_job_open(h), 1);
    std::vector<std::string> pieces;
    char buffer[8];
    // The bound ends the test if the reader fails to signal the end with 0; otherwise such a fault
    // would loop forever.
    for (int guard = 0; guard < 20; guard++) {
        int n = host_job_read_line(h, buffer, sizeof buffer);
        if (n == 0)
            break;
        EXPECT_EQ(n, (int)strlen(buffer));
        pieces.push_back(buffer);
    }
    // A buffer of 8 holds 7 characters and the closing null, so the line of 20 letters comes as 7,
    // 7, and 6 with its LF. The last line gets no LF added.
    EXPECT_EQ(pieces,
              (std::vector<std::string>{"short\n", "xxxxxxx", "xxxxxxx", "xxxxxx\n", "last"}));
    JobInfo info;
    host_job_get_info(h, &info);
    // The data is 6 + 21 + 4 = 31 bytes. Two LFs gain a CR each and the open last line gains CR
    // LF, which makes 35.
    EXPECT_EQ(info.bytes_read,
              (int32_t)data.size() + 4); /* as sent, all three lines end in CR LF */
    EXPECT_EQ(info.bytes_read, info.size);
    host_job_rewind(h, JOB_REWIND_DATA);
    host_job_get_info(h, &info);
    EXPECT_EQ(info.bytes_read, 0);
    // The return value counts the characters put in the buffer, "short" and its LF, while
    // bytes_read counts the line as sent, with CR LF.
    EXPECT_EQ(host_job_read_line(h, buffer, sizeof buffer), 6);
    // One byte has room for the closing null alone, so nothing can be returned and the result is
    // 0, the same as at the end of the data.
    EXPECT_EQ(host_job_read_line(h, buffer, 1), 0);
    host_job_defer(h, 0);
}

TEST_F(HostQueue, SizeAsSentAndThe8BitMark)
{
    /* the size counts every line end as CR LF (the module declares SIZE from
     * it), the bytes read after the whole data match it, and the flags say
     * whether a byte is above 127: from the store, and from memory while the
     * job is open or claimed */
    struct Case {
        const char *what;
        std::string data;
        int32_t size;
        int32_t flags;
    } cases[] = {
        {"LF line ends", "Subject: s\n\nbody\n", 20, 0},
        {"CR LF line ends", "Subject: s\r\n\r\nbody\r\n", 20, 0},
        {"empty lines only", "\n\n\n", 6, 0},
        {"a last line without its end", "Subject: s\n\nbody", 20, 0},
        /* a CR before the CR LF is a bare CR: the body is queued re-encoded, and
         * its size is that of the quoted-printable form: MIME-Version (19),
         * Content-Type (44), Content-Transfer-Encoding (45), the empty line,
         * "a=0D" and "b" (6 and 3), CR LF line ends */
        {"CRs before the line end", "a\r\r\nb\n", 119, 0},
        {"8-bit body",
         "Subject: s\n\nGr\xc3\xbc\xc3\x9f"
         "e\n",
         23, JOB_FLAG_8BIT},
        {"8-bit header", "Subject: \xe4\n\nx\n", 17, JOB_FLAG_8BIT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int64_t id = queue({"a@x.test"}, "s@client.test", c.data);
        JobHandle h = (JobHandle)id;
        EXPECT_EQ(host_job_get_flags(h, 0, 0), c.flags) << "from the store";
        ASSERT_EQ(host_job_open(h), 1);
        EXPECT_EQ(host_job_get_flags(h, 0, 0), c.flags) << "while open";
        JobInfo info;
        ASSERT_EQ(host_job_get_info(h, &info), 1);
        EXPECT_EQ(info.size, c.size);
        char buffer[8188];
        for (int guard = 0; guard < 10 && host_job_read_line(h, buffer, sizeof buffer) > 0; guard++)
            ;
        EXPECT_EQ(host_job_read_line(h, buffer, sizeof buffer), 0);
        host_job_get_info(h, &info);
        EXPECT_EQ(info.bytes_read, c.size);
        host_job_defer(h, 0);
        ASSERT_EQ(queue_store().delete_job(id), 1);
    }
    /* opening the first job of a search claims the next one too */
    int64_t plain = queue({"a@x.test"}, "s@client.test", "x\n");
    int64_t eight = queue({"a@x.test"}, "s@client.test", "x\n\xff\n");
    JobSearch search{};
    ASSERT_EQ(host_job_find_first(1, JOB_FIND_NEVER_TRIED, &search), (JobHandle)plain);
    ASSERT_EQ(host_job_open((JobHandle)plain), 1);
    EXPECT_EQ(host_job_get_flags((JobHandle)eight, 0, 0), JOB_FLAG_8BIT) << "claimed";
    host_job_defer((JobHandle)plain, 0);
    host_job_find_end(&search);
}

TEST_F(HostQueue, LinesAcrossTheReadBlocksComeWhole)
{
    /* lines that end exactly at, cross, and span several of the reader's blocks */
    std::string data = std::string(16383, 'a') + "\n" + std::string(10, 'b') + "\n" +
                       std::string(40000, 'c') + "\nend";
    /* into the store as it is (queue_message would re-encode lines this long) */
    NewJob job;
    job.sender = "s@client.test";
    job.recipients = {"a@x.test"};
    std::string error;
    int64_t id = queue_store().add_job(job, data, &error);
    ASSERT_GT(id, 0) << error;
    JobHandle h = (JobHandle)id;
    ASSERT_EQ(host_job_open(h), 1);
    // The second pass shows that a rewind goes back to the first byte, even though the reader has
    // already run to the end.
    for (int pass = 0; pass < 2; pass++) {
        SCOPED_TRACE(pass ? "after a rewind" : "first read");
        std::string got;
        std::vector<char> buffer(8192);
        for (int guard = 0; guard < 100; guard++) {
            int n = host_job_read_line(h, buffer.data(), (int32_t)buffer.size());
            if (n == 0)
                break;
            std::string piece(buffer.data(), (size_t)n);
            // The buffer leaves room for 8191 characters, so the first line of 16384 bytes comes
            // as 8191, 8191 and 2. A shorter piece is allowed just at a line end or at the end of
            // the data, so a block boundary inside the reader must not cut a line.
            EXPECT_TRUE(piece.back() == '\n' || n == 8191 || got.size() + n == data.size())
                << "a piece ends at a line end, fills the buffer or ends the data";
            // An LF may stand only as a piece's last character; two lines are not joined in one
            // piece.
            EXPECT_EQ(piece.find('\n'),
                      piece.back() == '\n' ? piece.size() - 1 : std::string::npos);
            got += piece;
        }
        EXPECT_EQ(got, data);
        host_job_rewind(h, JOB_REWIND_DATA);
    }
    host_job_defer(h, 0);
}

TEST_F(HostQueue, SearchClaimsItsJobsAndGivesBackWhatWasNotOpened)
{
    std::vector<int64_t> ids;
    for (int i = 0; i < 20; i++)
        ids.push_back(queue({"r" + std::to_string(i) + "@x.test"}));
    ASSERT_EQ(queue_store().set_held(ids[2], 1), 1);
    auto leased = [&]() {
        std::vector<int> out;
        for (size_t i = 0; i < ids.size(); i++)
            if (load(ids[i]).owner_pid == getpid())
                out.push_back((int)i);
        return out;
    };

    /* a walk that opens nothing claims nothing */
    JobSearch search{};
    for (JobHandle h = host_job_find_first(1, JOB_FIND_NEVER_TRIED, &search); h;
         h = host_job_find_next(&search))
        EXPECT_EQ(host_job_get_flags(h, 0, 0), h == (JobHandle)ids[2] ? JOB_FLAG_HELD : 0);
    EXPECT_EQ(leased(), std::vector<int>{});
    host_job_find_end(&search);

    /* opening the first job claims it and the next fifteen (not the held one) */
    ASSERT_EQ(host_job_find_first(1, JOB_FIND_NEVER_TRIED, &search), (JobHandle)ids[0]);
    ASSERT_EQ(host_job_open((JobHandle)ids[0]), 1);
    EXPECT_EQ(leased(), (std::vector<int>{0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(host_job_get_flags((JobHandle)ids[1], 0, 0), 0);
    EXPECT_EQ(host_job_get_flags((JobHandle)ids[2], 0, 0), JOB_FLAG_HELD);
    JobInfo info;
    ASSERT_EQ(host_job_next_recipient((JobHandle)ids[0], 1, &info), 1);
    EXPECT_STREQ(info.recipient, "r0@x.test");

    /* every job comes in order; opening the seventeenth claims the rest */
    std::vector<int64_t> seen = {ids[0]};
    for (JobHandle h = host_job_find_next(&search); h; h = host_job_find_next(&search)) {
        seen.push_back((int64_t)h);
        EXPECT_EQ(host_job_get_flags(h, 0, 0), h == (JobHandle)ids[2] ? JOB_FLAG_HELD : 0)
            << "the claim passed over the held job";
        if (h == (JobHandle)ids[16]) {
            ASSERT_EQ(host_job_open(h), 1);
        }
    }
    EXPECT_EQ(seen, ids);
    EXPECT_EQ(leased().size(), 19u);

    /* what was claimed and never opened goes back; the opened jobs stay ours */
    host_job_find_end(&search);
    EXPECT_EQ(leased(), (std::vector<int>{0, 16}));
    EXPECT_EQ(host_job_open((JobHandle)ids[5]), 1) << "a job given back opens as before";
    for (int i : {0, 5, 16})
        host_job_defer((JobHandle)ids[(size_t)i], 0);
    EXPECT_EQ(leased(), std::vector<int>{});
}

/* A run closes while the poller's next search, made before the close, claims
 * the job again with another job's batch; the delivery thread's unlock comes
 * after that. The claim is the poller's, not the run's: it must go back at the
 * end of the search, so that the job is found and opened when its retry is due
 * (the unlock used to forget the claim, so its lease stayed this process's for
 * good and the job was never tried again). */
TEST_F(HostQueue, AJobClaimedAgainBetweenItsCloseAndItsUnlockIsRetried)
{
    g_host_settings.retry_schedule = {300};
    int64_t first = queue({"first@x.test"});
    int64_t job = queue({"job@x.test"});
    JobHandle h = (JobHandle)job;

    JobSearch search{};
    ASSERT_EQ(host_job_find_first(1, JOB_FIND_NEVER_TRIED, &search), (JobHandle)first);
    ASSERT_EQ(host_job_find_next(&search), h);
    ASSERT_EQ(host_job_open(h), 1);
    host_job_find_end(&search);
    JobSearch next_scan{}; /* the next scan begins while the run goes on */
    ASSERT_EQ(host_job_find_first(1, JOB_FIND_NEVER_TRIED, &next_scan), (JobHandle)first);

    JobInfo info;
    ASSERT_EQ(host_job_next_recipient(h, 1, &info), 1);
    host_job_set_recipient_status(h, RCPT_STATUS_RETRY, 0);
    ASSERT_EQ(host_job_close(h), 1);
    ASSERT_EQ(host_job_open((JobHandle)first), 1) << "claims the job's batch too";
    EXPECT_EQ(host_job_unlock(h), 1);
    EXPECT_EQ(host_job_find_next(&next_scan), h);
    EXPECT_EQ(host_job_open(h), 0) << "nothing in it is due";
    host_job_find_end(&next_scan);
    host_job_defer((JobHandle)first, 0);
    EXPECT_EQ(load(job).owner_pid, 0) << "no lease is left behind";

    ASSERT_EQ(queue_store().make_due(job, ""), 1);
    ASSERT_EQ(host_job_find_first(1, JOB_FIND_RETRY_DUE, &search), h);
    EXPECT_EQ(host_job_open(h), 1) << "due again: it opens";
    host_job_find_end(&search);
    host_job_defer(h, 0);
}

TEST_F(HostQueue, ALeaseNotRenewedInTimeStartsNothingAndSendsNoFinalDot)
{
    g_host_settings.lease_time = 4; /* trusted for 3 s after it was taken or renewed */
    int64_t first = queue({"a@x.test"}, "s@client.test", "one\ntwo\n");
    int64_t second = queue({"b@x.test"});
    JobSearch search{};
    ASSERT_EQ(host_job_find_first(1, JOB_FIND_NEVER_TRIED, &search), (JobHandle)first);
    ASSERT_EQ(host_job_open((JobHandle)first), 1); /* claims the second one with it */
    char line[64];
    EXPECT_EQ(host_job_read_line((JobHandle)first, line, sizeof line), 4);
    /* the host was paused (or cut off) past the lease's trusted time */
    std::this_thread::sleep_for(std::chrono::milliseconds(3300));
    EXPECT_EQ(host_job_read_line((JobHandle)first, line, sizeof line), 0) << "no more data";
    JobInfo info;
    ASSERT_EQ(host_job_get_info((JobHandle)first, &info), 1);
    EXPECT_EQ(info.bytes_read, 0) << "short of data: the module sends no final dot";
    ASSERT_EQ(host_job_find_next(&search), (JobHandle)second);
    EXPECT_EQ(host_job_open((JobHandle)second), 0) << "a claimed job past its trust does not start";
    EXPECT_EQ(load(second).owner_pid, 0) << "and is given back";
    /* a renewal the store confirms makes the run's lease trusted again */
    ASSERT_TRUE(renew_held_leases());
    host_job_rewind((JobHandle)first, JOB_REWIND_DATA);
    EXPECT_EQ(host_job_read_line((JobHandle)first, line, sizeof line), 4);
    host_job_find_end(&search);
    host_job_defer((JobHandle)first, 0);
    std::string log = slurp(base + "/logs/tolvane.log");
    EXPECT_NE(log.find("lease is no longer trusted"), std::string::npos) << log;
    EXPECT_NE(log.find("ran out before the run began"), std::string::npos) << log;
}

TEST_F(HostQueue, SavedPositionsAndDeferChangeNothing)
{
    int64_t id = queue({"a@x.test", "b@x.test", "c@x.test"});
    JobHandle h = (JobHandle)id;
    ASSERT_EQ(host_job_open(h), 1);
    ASSERT_EQ(next(h, 1), "a@x.test");
    intptr_t pos = host_job_save_recipient_position(h, 1);
    host_job_rewind(h, JOB_REWIND_RECIPIENTS);
    EXPECT_EQ(next(h, 0), "a@x.test");
    EXPECT_EQ(next(h, 0), "b@x.test");
    host_job_set_recipient_status(h, RCPT_STATUS_RETRY, 0);
    ASSERT_EQ(host_job_restore_recipient_position(h, pos, 1), 1);
    /* the recipient in hand is the one of the saved position */
    host_job_add_diagnostic(h, NOTE_RECIPIENT, "about a");
    EXPECT_EQ(next(h, 1), "c@x.test");
    // A position that fits none of the three recipients is refused.
    EXPECT_EQ(host_job_restore_recipient_position(h, 99, 1), 0);

    ASSERT_EQ(host_job_defer(h, 0), 1);
    StoreJob j = load(id);
    EXPECT_EQ(j.owner_pid, 0);
    for (const StoreRecipient &r : j.recipients) {
        EXPECT_EQ(r.state, RCPT_PENDING);
        EXPECT_EQ(r.attempts, 0);
    }
    EXPECT_TRUE(j.notes.empty());
}

TEST_F(HostQueue, LeaseHeldByAnotherProcessUntilItDies)
{
    int64_t id = queue({"a@x.test"});
    // Closed before the fork, so that the child doesn't inherit an open store; each process opens
    // its own.
    close_queue_store();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string error;
        // The lease lasts 120 seconds and the child sleeps for about 60, so in this test the lease
        // ends by the owner's death and not by running out.
        char ok = (open_queue_store(base, &error) && queue_store().take_lease(id, 120)) ? '1' : '0';
        if (::write(ready[1], &ok, 1) != 1)
            _exit(1);
        for (int i = 0; i < 600; i++)
            usleep(100000);
        // Leaves without the exit handlers and static destructors the child inherited from the
        // test program.
        _exit(0);
    }
    char ok = 0;
    // Blocks until the child has reported, so the checks below can't run before the lease is
    // taken.
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, '1');
    std::string error;
    ASSERT_EQ(open_queue_store(base, &error), 1);
    EXPECT_EQ(host_job_get_flags((JobHandle)id, 0, 0), JOB_FLAG_TAKEN_ELSEWHERE);
    EXPECT_EQ(host_job_open((JobHandle)id), 0);
    // A lease whose owner is alive must survive this cleanup.
    EXPECT_EQ(queue_store().release_dead_leases(), 0);

    kill(child, SIGKILL);
    // A killed child keeps its entry in the process table until it is waited for, so its process
    // id would otherwise still exist during the checks below.
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    // The flags already see that the owner is dead, before the cleanup below clears the stale
    // lease from the store.
    EXPECT_EQ(host_job_get_flags((JobHandle)id, 0, 0), 0);
    EXPECT_EQ(queue_store().release_dead_leases(), 1);
    EXPECT_EQ(load(id).owner_pid, 0);
    EXPECT_EQ(host_job_open((JobHandle)id), 1);
    host_job_defer((JobHandle)id, 0);
}

TEST_F(HostQueue, FinalJobsLeaveAndTheNullSenderGetsNoReport)
{
    int64_t done = queue({"a@x.test"});
    // Loaded now because the name of the data file can't be asked for once the job has left the
    // store.
    StoreJob before = load(done);
    ASSERT_EQ(host_job_open((JobHandle)done), 1);
    next((JobHandle)done, 1);
    host_job_set_recipient_status((JobHandle)done, RCPT_STATUS_ACCEPTED, 0);
    host_job_close((JobHandle)done);
    host_job_unlock((JobHandle)done);
    StoreJob gone;
    EXPECT_EQ(queue_store().load_job(done, &gone), 0);
    // The job's row and its files go in separate steps, so pending file removals are settled
    // before the directory is checked.
    queue_store().settle_removed_data();
    EXPECT_NE(access((base + "/queue/" + before.data_file).c_str(), F_OK), 0);
    // The envelope shares the data file's name; its last four characters, the extension, give way
    // to .env.
    std::string envelope = before.data_file.substr(0, before.data_file.size() - 4) + ".env";
    EXPECT_NE(access((base + "/queue/" + envelope).c_str(), F_OK), 0) << "its envelope too";

    // A failure of a message from the null sender has nobody to be reported to, and a report on a
    // report could go round without end. The job leaves all the same.
    int64_t bounce = queue({"b@x.test"}, "<>");
    ASSERT_EQ(host_job_open((JobHandle)bounce), 1);
    next((JobHandle)bounce, 1);
    host_job_set_recipient_status((JobHandle)bounce, RCPT_STATUS_FAILED, 0);
    host_job_close((JobHandle)bounce);
    host_job_unlock((JobHandle)bounce);
    EXPECT_EQ(queue_store().load_job(bounce, &gone), 0);
    EXPECT_TRUE(reports().empty());
}

TEST_F(HostQueue, QueueLifetimeTurnsARetryIntoAFailure)
{
    g_host_settings.queue_lifetime = 0;
    int64_t id = queue({"slow@x.test"});
    ASSERT_EQ(run_busy((JobHandle)id), 1);
    StoreJob gone;
    EXPECT_EQ(queue_store().load_job(id, &gone), 0);
    std::vector<StoreJob> r = reports();
    ASSERT_EQ(r.size(), 1u);
    std::string ndr = data_of(r[0]);
    EXPECT_NE(ndr.find("450 4.2.0 Mailbox busy"), std::string::npos);
    EXPECT_NE(ndr.find("Gave up"), std::string::npos);
    EXPECT_NE(ndr.find("Action: failed"), std::string::npos);
    /* the expiry, not the last server's reply, is the recipient's status */
    EXPECT_NE(ndr.find("Status: 4.4.7\n"), std::string::npos) << ndr;
}

/* A retry that falls due after the queue lifetime ran out is not started:
 * the job does not open, its recipient fails with the lifetime note and the
 * sender gets the report (a try used to start at +77 s with a 60 s lifetime). */
TEST_F(HostQueue, NoRetryStartsAfterTheQueueLifetime)
{
    g_host_settings.queue_lifetime = 3600;
    g_host_settings.retry_schedule = {1};
    int64_t id = queue({"late@x.test"});
    ASSERT_EQ(run_busy((JobHandle)id), 1);
    ASSERT_EQ(load(id).recipients[0].attempts, 1);

    g_host_settings.queue_lifetime = 0; /* the lifetime has run out meanwhile */
    ASSERT_EQ(queue_store().make_due(id, ""), 1);
    EXPECT_EQ(host_job_open((JobHandle)id), 0) << "no try is started";
    StoreJob gone;
    EXPECT_EQ(queue_store().load_job(id, &gone), 0) << "failed, reported and removed";
    std::vector<StoreJob> r = reports();
    ASSERT_EQ(r.size(), 1u);
    std::string ndr = data_of(r[0]);
    EXPECT_NE(ndr.find("450 4.2.0 Mailbox busy"), std::string::npos) << ndr;
    EXPECT_NE(ndr.find("Status: 4.4.7\n"), std::string::npos) << ndr;
}

/* The Status of a report: the server's enhanced code where it gave one, else
 * the precise code that the module's own note stands for (the note stays as
 * the diagnostic), else the class's general code. */
TEST_F(HostQueue, ReportsGiveThePreciseStatusWhereTheServerGaveNone)
{
    struct Case {
        const char *note;
        const char *status;
    } cases[] = {
        {"550 5.1.1 No such user", "5.1.1"},
        {"Permanent error 3 (domain does not exist) resolving 'nx.test'.", "5.1.2"},
        {"Permanent error 7505 (domain accepts no mail (null MX)) resolving 'n.test'.", "5.1.10"},
        {"Message of 2000 bytes not sent: server 127.0.0.2 takes at most 1000 bytes (SIZE).",
         "5.3.4"},
        {"550 go away", "5.0.0"},
    };
    StoreJob job = load(queue({"r@x.test"}));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.note);
        ReportRecipient r;
        r.address = "r@x.test";
        r.notes = {c.note};
        std::string m = compose_report(job, {r}, false, "", g_host_settings, unix_time_now());
        EXPECT_NE(m.find(std::string("\nStatus: ") + c.status + "\n"), std::string::npos) << m;
        EXPECT_NE(m.find(c.note), std::string::npos) << "the note is the diagnostic";
    }
}

TEST_F(HostQueue, TheLifetimeNoteSaysTheLifetimeAsGiven)
{
    struct Case {
        int64_t lifetime;
        // The largest unit comes first and units that are zero are left out: 108000 is 86400 + 6 *
        // 3600, hence 1 day 6 hours. A lifetime of 0 still needs a unit, so it reads 0 seconds.
        const char *text;
    } cases[] = {{1800, "30 minutes"},        {7200, "2 hours"}, {108000, "1 day 6 hours"},
                 {90, "1 minute 30 seconds"}, {86400, "1 day"},  {0, "0 seconds"}};
    for (const Case &c : cases) {
        g_host_settings.queue_lifetime = c.lifetime;
        RunOutcome o;
        o.recipient_id = 7;
        o.status = RCPT_STATUS_RETRY;
        StoreNote reply{7, NOTE_RECIPIENT, 0, "451 4.3.0 Try later"};
        int64_t now = unix_time_now();
        // The message is made one second older than the lifetime, just enough to expire it. The
        // planning takes both times as arguments, so the case needs no stored job and no waiting.
        RunRecord run = plan_run(now - c.lifetime - 1, {o}, {reply}, g_host_settings, now);
        ASSERT_EQ(run.recipients.size(), 1u);
        EXPECT_EQ(run.recipients[0].state, RCPT_FAILED);
        // The server's reply is kept, and the note about the lifetime is added after it.
        ASSERT_EQ(run.notes.size(), 2u);
        EXPECT_EQ(run.notes[0].text, reply.text);
        EXPECT_EQ(run.notes[1].text, std::string("4.4.7 Gave up: the message stayed in the queue "
                                                 "longer than the queue lifetime of ") +
                                         c.text + ".");
    }
}

TEST_F(HostQueue, OneDelayWarningOnceTheWaitIsLong)
{
    g_host_settings.delay_warning = 1;
    int64_t id = queue({"slow@x.test"});
    usleep(1100 * 1000);
    for (int run = 0; run < 2; run++) {
        ASSERT_EQ(host_job_open((JobHandle)id), run == 0 ? 1 : 0);
        if (run == 1)
            break;
        next((JobHandle)id, 1);
        host_job_add_diagnostic((JobHandle)id, NOTE_RECIPIENT, "451 4.3.0 Try later");
        host_job_close((JobHandle)id);
        host_job_unlock((JobHandle)id);
    }
    /* a second finish of the same job warns no more */
    ASSERT_EQ(queue_store().take_lease(id, 60), 1);
    EXPECT_EQ(finish_job(id), 1);
    queue_store().release_lease(id);
    std::vector<StoreJob> r = reports();
    ASSERT_EQ(r.size(), 1u);
    std::string warning = data_of(r[0]);
    for (const char *part : {"Subject: Delayed Mail", "Action: delayed", "Status: 4.3.0",
                             "Will-Retry-Until: ", "Final-Recipient: rfc822; slow@x.test"})
        EXPECT_NE(warning.find(part), std::string::npos) << part;
    EXPECT_EQ(load(id).recipients[0].warned, 1);
    EXPECT_EQ(load(id).recipients[0].state, RCPT_PENDING);
}

/* Two recipients of one server tried together: the run's note goes to the
 * first; the delay warning gives the second the same last diagnostic instead
 * of "(no further details)". */
TEST_F(HostQueue, TheDelayWarningGivesEachRecipientItsLastDiagnostic)
{
    g_host_settings.delay_warning = 1;
    int64_t id = queue({"first@x.test", "second@x.test"});
    usleep(1100 * 1000);
    ASSERT_EQ(host_job_open((JobHandle)id), 1);
    JobInfo info;
    const char servers[1][JOBINFO_SERVER_SIZE] = {"10.0.0.1"};
    ASSERT_EQ(host_job_next_recipient((JobHandle)id, 1, &info), 1);
    host_resolver_callback((JobHandle)id, "x.test", 1, servers);
    host_job_add_diagnostic((JobHandle)id, NOTE_RECIPIENT,
                            "Error connecting to primary server '10.0.0.1'.");
    host_job_set_recipient_status((JobHandle)id, RCPT_STATUS_RETRY, 0);
    ASSERT_EQ(host_job_next_recipient((JobHandle)id, 1, &info), 1);
    host_resolver_callback((JobHandle)id, "x.test", 1, servers);
    host_job_set_recipient_status((JobHandle)id, RCPT_STATUS_RETRY, 0);
    host_job_close((JobHandle)id);
    host_job_unlock((JobHandle)id);
    std::vector<StoreJob> r = reports();
    ASSERT_EQ(r.size(), 1u);
    std::string warning = data_of(r[0]);
    EXPECT_EQ(warning.find("(no further details)"), std::string::npos) << warning;
    size_t second = warning.find("<second@x.test>:\n");
    ASSERT_NE(second, std::string::npos) << warning;
    EXPECT_EQ(warning.find("    Error connecting to primary server '10.0.0.1'.", second),
              second + std::string("<second@x.test>:\n").size())
        << warning;
}

TEST_F(HostQueue, SweepFinishesWhatACrashedRunLeft)
{
    int64_t id = queue({"bad@x.test", "later@x.test"});
    StoreJob j = load(id);
    /* a run recorded its statuses and died before its reports */
    std::vector<RunOutcome> outcomes(2);
    outcomes[0].recipient_id = j.recipients[0].id;
    outcomes[0].status = RCPT_STATUS_FAILED;
    outcomes[1].recipient_id = j.recipients[1].id;
    outcomes[1].status = RCPT_STATUS_RETRY;
    ASSERT_EQ(record_run(id, outcomes, {}, g_host_settings, unix_time_now()), 1);
    // The sweep returns how many jobs it finished. The second call finds the failure already
    // marked as reported, so it returns 0 and adds no report. The recipient left for a retry keeps
    // the job in the queue.
    EXPECT_EQ(queue_sweep(), 1);
    EXPECT_EQ(reports().size(), 1u);
    EXPECT_EQ(queue_sweep(), 0);
    EXPECT_EQ(reports().size(), 1u);
    EXPECT_EQ(load(id).recipients[0].reported, 1);
}

TEST_F(HostQueue, DraftsOfTheModuleBecomeMessages)
{
    write("body.txt", "the transcript body\n");
    JobHandle d = host_job_create(0, 0);
    ASSERT_NE(d, 0u);
    // A refused submit leaves the draft usable; the same handle is filled in and submitted below.
    EXPECT_EQ(host_job_submit(d, 0), 0u); /* nothing set yet */
    EXPECT_EQ(host_job_set_field(d, JOB_FIELD_RECIPIENT, (intptr_t) "not an address"), 0);
    EXPECT_EQ(host_job_set_field(d, JOB_FIELD_RECIPIENT, (intptr_t) "Req <ts@x.test>"), 1);
    // The CR and the LF each turn into a blank, so the text stays inside the Subject line, with
    // two blanks before Bcc, and can't begin a header line of its own.
    EXPECT_EQ(host_job_set_field(d, JOB_FIELD_SUBJECT, (intptr_t) "TS: hello\r\nBcc: evil@x"), 1);
    EXPECT_EQ(host_job_set_field(d, JOB_FIELD_BODY_FILE, (intptr_t)(base + "/body.txt").c_str()),
              1);
    EXPECT_EQ(host_job_set_field(d, JOB_FIELD_FLAGS, 0x500), 1);
    // An unknown field number is refused and doesn't spoil the draft.
    EXPECT_EQ(host_job_set_field(d, 42, 0), 0);
    JobHandle q = host_job_submit(d, 0);
    ASSERT_NE(q, 0u);
    EXPECT_EQ(host_job_close(q), 1); /* not open: nothing to apply */
    EXPECT_EQ(host_job_unlock(q), 1);
    // The queued job doesn't depend on its draft: it loads after the discard. A second discard
    // finds no draft and gives 0.
    EXPECT_EQ(host_job_discard(d), 1);
    EXPECT_EQ(host_job_discard(d), 0);
    StoreJob j = load((int64_t)q);
    // No sender was set on the draft, so the message goes out from the null sender.
    EXPECT_EQ(j.sender, "<>");
    EXPECT_EQ(j.recipients[0].address, "ts@x.test");
    std::string m = data_of(j);
    EXPECT_NE(m.find("To: <ts@x.test>\n"), std::string::npos);
    EXPECT_NE(m.find("Subject: TS: hello  Bcc: evil@x\n"), std::string::npos);
    EXPECT_NE(m.find("\n\nthe transcript body\n"), std::string::npos);
}

TEST_F(HostQueue, StoppingHandsOutNothing)
{
    int64_t id = queue({"a@x.test"});
    // The job is free and untried, so the flag alone accounts for the empty search and the refused
    // open.
    g_stopping.store(true);
    JobSearch search{};
    EXPECT_EQ(host_job_find_first(1, JOB_FIND_NEVER_TRIED, &search), 0u);
    EXPECT_EQ(host_job_open((JobHandle)id), 0);
    g_stopping.store(false);
}

TEST_F(HostQueue, DeliveryThreadsAtOnce)
{
    const int jobs = 8;
    std::vector<int64_t> ids;
    for (int i = 0; i < jobs; i++)
        ids.push_back(queue({"a" + std::to_string(i) + "@x.test", "b@x.test"}));
    /* two threads race for every job; exactly one of them runs it */
    std::atomic<int> opened{0};
    std::vector<std::thread> threads;
    // Sixteen threads share eight jobs: threads t and t + 8 go for the same one.
    for (int t = 0; t < 2 * jobs; t++) {
        threads.emplace_back([&, t] {
            JobHandle h = (JobHandle)ids[(size_t)(t % jobs)];
            // The loser may come while the job is leased or after it has been delivered and
            // removed; both refuse the open, so the count of opened jobs is exact whatever the
            // timing.
            if (!host_job_open(h))
                return;
            opened++;
            char line[64];
            while (host_job_read_line(h, line, sizeof line) > 0) {
            }
            JobInfo info;
            while (host_job_next_recipient(h, 1, &info))
                host_job_set_recipient_status(h, RCPT_STATUS_ACCEPTED, 0);
            // Called here so that the shared statistics are also updated from several threads at
            // once.
            host_stats_add(1, 4000, 1);
            host_job_close(h);
            host_job_unlock(h);
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(opened.load(), jobs);
    std::vector<StoreJob> left;
    queue_store().list_jobs(&left);
    // Both recipients of each job were accepted, so no job has a reason to stay in the queue.
    EXPECT_TRUE(left.empty());
}

} // namespace
