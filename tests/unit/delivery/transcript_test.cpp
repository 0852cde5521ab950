// Transcript requests against the scripted host: the header scan, the sections
// of the transcript file, the queued message and its arguments, and the
// temporary files, which never outlive the job.
#include "delivery/transcript.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/settings.h"
#include "core/module_state.h"
#include "delivery/job_slot.h"
#include "tests/support/scripted_host.h"
#include "tests/unit/delivery/delivery_support.h"

namespace {

// Runs transcript requests from the header scan to the queued message. begin creates a job and its
// slot and scans the headers, connection records lines in the slot and saves them as a section,
// and transcript_finish or transcript_abandon ends the request. These steps share the fixture's
// request, handle and node, so begin comes first. Table-driven tests call SetUp and TearDown for
// each case and then clear node. The body carries a line that looks like a request, which the scan
// must not take for a header.
const char kBody[] = "\r\nHello.\r\nX-Transcript-To: <body@not.header>\r\n";

class Transcripts : public ::testing::Test {
protected:
    void SetUp() override
    {
        // gtest has already run SetUp once before a table-driven test calls it again, so the
        // earlier directory is removed here, before the host is reset.
        if (!previous_base.empty()) // the table-driven tests set up again
            std::filesystem::remove_all(previous_base);
        scripted_host_reset();
        previous_base = scripted_host().base_dir;
        ensure_module_locks();
        g_settings.helo.value.store(nullptr);
        g_settings.myname.value.store("host.local.test");
        transcript_request_init(&request);
    }
    // Runs after finished and abandoned requests alike, so transcript_abandon is also called on a
    // request that has already ended. After a table-driven test gtest calls this once more with
    // node null, which is why the slot steps are guarded.
    void TearDown() override
    {
        transcript_abandon(&request, node);
        if (node) {
            transcript_discard(node);
            job_display_end(node);
        }
        g_settings.helo.value.store(nullptr);
        g_settings.myname.value.store(nullptr);
        std::filesystem::remove_all(scripted_host().base_dir);
    }
    // begin - a job with these header lines, and transcript_begin on it.
    void begin(const std::string &headers)
    {
        // The header lines end in CRLF and kBody starts with one, so joining them yields the empty
        // line that ends the headers.
        ScriptedJob &job = scripted_add_job("<s@a.test>", {"<r@b.test>"}, headers + kBody);
        handle = job.handle;
        node = make_job_node(handle);
        transcript_begin(&request, node, handle);
    }
    // connection - one connection's dialogue, then its section and the discard.
    void connection(const std::vector<std::string> &lines, int accepted)
    {
        for (const std::string &l : lines)
            transcript_line(node, TRANSCRIPT_RECEIVED, l.c_str());
        // The section is written from the lines in the slot, so it must be saved before the
        // discard, which empties the slot for the next connection.
        transcript_save_section(&request, node, accepted);
        transcript_discard(node);
    }
    // Lists what is in the host's temporary directory; an empty result means that the request left
    // nothing behind.
    std::vector<std::string> temp_files() const
    {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(scripted_host().base_dir + "/tmp"))
            names.push_back(e.path().filename().string());
        return names;
    }
    std::string previous_base;
    TranscriptRequest request;
    JobHandle handle = 0;
    ListNode *node = nullptr;
};

TEST_F(Transcripts, HeaderScanFindsTheRequest)
{
    const std::string long_subject(200, 's');
    struct Case {
        const char *name;
        std::string headers;
        const char *address;
        std::string subject;
        const char *date;
    } cases[] = {
        {"plain", "Subject: Hi\r\nX-Transcript-To: Ann <ann@x.test>\r\nDate: Mon, 1 Jan\r\n",
         "ann@x.test", "Hi", "Mon, 1 Jan"},
        {"lines without a colon are passed over, in any case",
         "x-TRANSCRIPT-to <no@x.test>\r\nX-Transcript-To <no2@x.test>\r\n", "", "", ""},
        {"the later of two lines with a colon wins",
         "X-TRANSCRIPT-TO: <one@x.test>\r\nx-transcript-to bare\r\nx-transcript-to:  "
         "<two@x.test>\r\n",
         "two@x.test", "", ""},
        {"white space after the colon skipped, subject cut to 127",
         "SUBJECT:\t  " + long_subject + "\r\ndate:   Tue\r\n", "", std::string(127, 's'), "Tue"},
        {"no request", "Subject: nothing\r\n", "", "nothing", ""},
    };
    for (const Case &c : cases) {
        SetUp();
        begin(c.headers);
        EXPECT_STREQ(request.address, c.address) << c.name;
        EXPECT_EQ(request.subject, c.subject) << c.name;
        EXPECT_STREQ(request.date, c.date) << c.name;
        // The expected address settles the rest: with one, the file is open, the slot's transcript
        // list is set up and a single temporary file exists; without one, none of these may
        // happen.
        bool requested = c.address[0] != '\0';
        EXPECT_EQ(request.file != nullptr, requested) << c.name;
        EXPECT_EQ(job_slot_of(node)->transcript.item_size != 0, requested) << c.name;
        EXPECT_EQ(temp_files().size(), requested ? 1u : 0u) << c.name;
        TearDown();
        // TearDown has ended the job but leaves the pointer, and gtest's own TearDown after the
        // loop would end the same job again.
        node = nullptr;
    }
}

TEST_F(Transcripts, SectionsOfDeliveringConnectionsAreSeparatedByOneEmptyLine)
{
    begin("Subject: Report\r\nX-Transcript-To: <ts@x.test>\r\n");
    connection({"220 first\r\n", "250 ok"}, 2);
    connection({"421 busy"}, 0); // delivered nothing: not written
    connection({"220 second"}, 1);
    // Copied before transcript_finish, so the check below does not depend on what that call leaves
    // in the request.
    std::string file_name = request.file_name;
    transcript_finish(&request, node, handle, &scripted_host().now, &scripted_host().now);

    // The file itself is deleted by now, so its text is checked from what the host saw while it
    // existed.
    ASSERT_EQ(scripted_host().transcript_files_seen.size(), 1u);
    // The empty line stands between two written sections, not after the last, and the connection
    // that delivered nothing leaves no extra gap.
    EXPECT_EQ(scripted_host().transcript_files_seen[0],
              "<< 220 first\r\n<< 250 ok\r\n\r\n<< 220 second\r\n");
    EXPECT_FALSE(std::filesystem::exists(file_name));
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(Transcripts, FinishedJobQueuesTheTranscriptMessage)
{
    // 60 characters, to tell two uses apart: the queued message's subject is "TS: " and the first
    // 50, 54 in all, while the argument list gets all 60.
    const std::string subject(60, 'q');
    g_settings.helo.value.store("helo.local.test");
    begin("Subject: " + subject + "\r\nDate: Wed, 2 Jan\r\nX-Transcript-To: <ts@x.test>\r\n");
    connection({"250 ok"}, 1);
    transcript_finish(&request, node, handle, &scripted_host().now, &scripted_host().now);

    ScriptedHost &host = scripted_host();
    ASSERT_EQ(host.queued.size(), 1u);
    const ScriptedQueuedMessage &m = host.queued[0];
    EXPECT_TRUE(m.submitted);
    EXPECT_TRUE(m.closed);
    EXPECT_TRUE(m.unlocked);
    EXPECT_TRUE(m.discarded);
    EXPECT_EQ(m.fields.at(JOB_FIELD_RECIPIENT), "ts@x.test");
    EXPECT_EQ(m.fields.at(JOB_FIELD_SUBJECT), "TS: " + subject.substr(0, 50));
    EXPECT_EQ(m.field9, 0x500);
    EXPECT_NE(m.body.find("<< 250 ok\r\n"), std::string::npos);
    ASSERT_EQ(host.transcript_args_seen.size(), 1u);
    // The order counts: address, full subject and Date header come first, the job's id is fifth
    // and the client name last, here from helo because it is set.
    EXPECT_EQ(
        host.transcript_args_seen[0],
        (std::vector<std::string>{"ts@x.test", subject, "Wed, 2 Jan", host.fixed_date,
                                  scripted_job(handle).id, host.fixed_date, "helo.local.test"}));
    EXPECT_TRUE(temp_files().empty()); // body file and transcript file
}

TEST_F(Transcripts, ClientNameFallsBackToMyname)
{
    g_settings.helo.value.store("");
    begin("X-Transcript-To: <ts@x.test>\r\n");
    connection({"250 ok"}, 1);
    transcript_finish(&request, node, handle, &scripted_host().now, &scripted_host().now);
    ASSERT_EQ(scripted_host().transcript_args_seen.size(), 1u);
    // Index 6 is the last of the seven arguments, the client name; SetUp put this value in myname.
    EXPECT_EQ(scripted_host().transcript_args_seen[0][6], "host.local.test");
}

TEST_F(Transcripts, NoMessageButNoFilesLeftWhenNothingCanBeQueued)
{
    enum Failure { NOTHING_DELIVERED, BUILD_FAILS, CREATE_FAILS, SUBMIT_FAILS, ABANDONED };
    for (Failure f : {NOTHING_DELIVERED, BUILD_FAILS, CREATE_FAILS, SUBMIT_FAILS, ABANDONED}) {
        // The failure flags are set after this call, because it resets the scripted host.
        SetUp();
        ScriptedHost &host = scripted_host();
        host.build_transcript_result = f != BUILD_FAILS;
        host.job_create_fails = f == CREATE_FAILS;
        host.job_submit_fails = f == SUBMIT_FAILS;
        begin("X-Transcript-To: <ts@x.test>\r\n");
        // The file must exist at this point, or finding no files at the end would prove nothing.
        ASSERT_NE(request.file, nullptr);
        connection({"250 ok"}, f == NOTHING_DELIVERED ? 0 : 1);
        if (f == ABANDONED)
            transcript_abandon(&request, node);
        else
            transcript_finish(&request, node, handle, &host.now, &host.now);
        // The queue may hold a message that was created but never submitted, as with SUBMIT_FAILS,
        // so submissions are counted and not the queue's length.
        int submitted = 0;
        for (const ScriptedQueuedMessage &m : host.queued) {
            submitted += m.submitted;
            EXPECT_TRUE(m.discarded) << f; // a created job is always released
        }
        EXPECT_EQ(submitted, 0) << f;
        EXPECT_EQ(request.file, nullptr) << f;
        // Checked before TearDown, which abandons the request and removes the whole directory and
        // would hide a leftover file.
        EXPECT_TRUE(temp_files().empty()) << f;
        TearDown();
        node = nullptr;
    }
}

} // namespace
