/*
 * lost_data_test.cpp - message data that no job names: an emptied queue
 * database is refused while the data of its jobs is left and `queue recover`
 * queues that data again from its envelopes; data no job names is set aside
 * into lost+found, never deleted; partial data of a writer that is gone goes at
 * once; the data a finished job left behind in a crash is removed, never queued
 * again; the database and its companions are the owner's alone.
 */
#include <algorithm>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

#include "system/host/store/queue_store.h"
#include "tests/support/process_helpers.h"
#include "tests/unit/host/support/host_test_base.h"

using namespace tolvane::host;

namespace {

class LostData : public HostBase {
protected:
    /* names - the entries of a folder of the queue */
    std::vector<std::string> names(const std::string &folder)
    {
        std::vector<std::string> out;
        DIR *d = opendir((base + "/queue/" + folder).c_str());
        if (!d)
            return out;
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                out.emplace_back(e->d_name);
        closedir(d);
        return out;
    }
    int64_t queue(const std::string &sender, const std::vector<std::string> &recipients)
    {
        NewJob job;
        job.sender = sender;
        job.recipients = recipients;
        std::string error;
        int64_t id = queue_store().add_job(job, "Subject: " + sender + "\r\n\r\nbody\r\n", &error);
        EXPECT_NE(0, id) << error;
        return id;
    }
    /* age - set a file's time seconds into the past */
    void age(const std::string &path, int seconds)
    {
        struct utimbuf t;
        t.actime = t.modtime = time(nullptr) - seconds;
        ASSERT_EQ(0, utime(path.c_str(), &t)) << path;
    }
};

TEST_F(LostData, AnEmptiedStoreIsRefusedUntilItsDataIsQueuedAgain)
{
    queue("a@x.test", {"r1@y.test", "r2@y.test"});
    queue("b@x.test", {"r3@y.test"});
    close_queue_store();
    std::string db = base + "/queue/queue.db";
    ASSERT_EQ(0, truncate(db.c_str(), 0));
    for (const std::string &name : names("data")) /* lost a while ago */
        age(base + "/queue/data/" + name, 120);
    unlink((db + "-wal").c_str());
    unlink((db + "-shm").c_str());

    std::string error;
    EXPECT_EQ(0, open_queue_store(base, &error));
    EXPECT_NE(std::string::npos, error.find("holds 2 message file(s)")) << error;
    EXPECT_NE(std::string::npos, error.find("tolvane queue recover")) << error;
    struct stat st; /* the refusal made nothing */
    ASSERT_EQ(0, stat(db.c_str(), &st));
    EXPECT_EQ(0, st.st_size);

    ASSERT_EQ(1, open_queue_store_for_recovery(base, &error)) << error;
    std::vector<std::string> lines;
    EXPECT_EQ(2, queue_store().recover_lost_data(&lines));
    ASSERT_EQ(2u, lines.size());
    std::vector<StoreJob> jobs;
    queue_store().list_jobs(&jobs);
    ASSERT_EQ(2u, jobs.size());
    std::vector<std::string> senders = {jobs[0].sender, jobs[1].sender};
    std::sort(senders.begin(), senders.end());
    EXPECT_EQ((std::vector<std::string>{"a@x.test", "b@x.test"}), senders);
    for (const StoreJob &j : jobs) {
        std::string data;
        ASSERT_EQ(1, queue_store().read_message(j, &data));
        EXPECT_EQ("Subject: " + j.sender + "\r\n\r\nbody\r\n", data);
        EXPECT_EQ(j.sender == "a@x.test" ? 2u : 1u, j.recipients.size());
    }
    EXPECT_TRUE(names("lost+found").empty());
    close_queue_store();
    EXPECT_EQ(1, open_queue_store(base, &error)) << error;
}

TEST_F(LostData, UnnamedDataIsSetAsideAndPartialDataOfAGoneWriterRemoved)
{
    queue("kept@x.test", {"r@y.test"});
    write("queue/data/100-99999999-0-1.msg", "old, with an envelope");
    write("queue/data/100-99999999-0-1.env", R"({"sender":"s@x.test","recipients":["t@y.test"]})");
    write("queue/data/200-99999999-0-2.msg", "fresh");
    write("queue/data/300-99999999-0-3.msg", "old, no envelope");
    age(base + "/queue/data/100-99999999-0-1.msg", 7200);
    age(base + "/queue/data/300-99999999-0-3.msg", 7200);
    write("queue/incoming/99999999-1-100-0.part", "a writer that is gone");
    EXPECT_EQ(2, queue_store().set_aside_orphaned_data(3600));
    std::vector<std::string> lost = names("lost+found");
    std::sort(lost.begin(), lost.end());
    EXPECT_EQ((std::vector<std::string>{"100-99999999-0-1.env", "100-99999999-0-1.msg",
                                        "300-99999999-0-3.msg"}),
              lost);
    EXPECT_EQ(3u, names("data").size()) << "the job's data and envelope and the fresh file stay";

    /* Opening again removes the partial data of the writer that is gone. */
    close_queue_store();
    std::string error;
    ASSERT_EQ(1, open_queue_store(base, &error)) << error;
    EXPECT_TRUE(names("incoming").empty());

    /* Recovery sets aside the fresh file too (its writer is gone) and queues
     * what has an envelope. */
    std::vector<std::string> lines;
    EXPECT_EQ(1, queue_store().recover_lost_data(&lines));
    ASSERT_EQ(3u, lines.size());
    lost = names("lost+found");
    std::sort(lost.begin(), lost.end());
    EXPECT_EQ((std::vector<std::string>{"200-99999999-0-2.msg", "300-99999999-0-3.msg"}), lost);
    std::vector<StoreJob> jobs;
    queue_store().list_jobs(&jobs);
    ASSERT_EQ(2u, jobs.size());
    EXPECT_EQ("s@x.test", jobs[1].sender);
}

/* A process that committed a job's removal and was killed before its files
 * went: the store still knows the data as finished. The next start removes it
 * (not set aside) and recovery queues nothing again; a removal that runs its
 * course leaves nothing in the journal. */
TEST_F(LostData, DataAFinishedJobLeftInACrashIsRemovedNeverRecovered)
{
    int64_t done = queue("done@x.test", {"r1@y.test"});
    int64_t waiting = queue("waiting@x.test", {"r2@y.test"});
    close_queue_store();
    sqlite3 *db = nullptr; /* the removal as the killed process committed it */
    ASSERT_EQ(SQLITE_OK, sqlite3_open((base + "/queue/queue.db").c_str(), &db));
    std::string remove = "DELETE FROM jobs WHERE id=" + std::to_string(done);
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, remove.c_str(), nullptr, nullptr, nullptr));
    sqlite3_close(db);
    for (const std::string &name : names("data")) /* long past the age of set-aside */
        age(base + "/queue/data/" + name, 7200);
    ASSERT_EQ(4u, names("data").size());

    std::string error;
    ASSERT_EQ(1, open_queue_store(base, &error)) << error;
    EXPECT_EQ(0, queue_store().set_aside_orphaned_data(3600));
    EXPECT_EQ(2u, names("data").size()) << "only the waiting job's data and envelope stay";
    EXPECT_TRUE(names("lost+found").empty());
    std::vector<std::string> lines;
    EXPECT_EQ(0, queue_store().recover_lost_data(&lines));
    EXPECT_TRUE(lines.empty());
    std::vector<StoreJob> jobs;
    queue_store().list_jobs(&jobs);
    ASSERT_EQ(1u, jobs.size());
    EXPECT_EQ(waiting, jobs[0].id);

    ASSERT_EQ(1, queue_store().delete_job(waiting));
    queue_store().settle_removed_data();
    EXPECT_TRUE(names("data").empty());
    close_queue_store();
    ASSERT_EQ(SQLITE_OK, sqlite3_open((base + "/queue/queue.db").c_str(), &db));
    sqlite3_stmt *count = nullptr;
    ASSERT_EQ(SQLITE_OK,
              sqlite3_prepare_v2(db, "SELECT count(*) FROM finished_data", -1, &count, nullptr));
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(count));
    EXPECT_EQ(0, sqlite3_column_int(count, 0)) << "the journal forgets what is gone";
    sqlite3_finalize(count);
    sqlite3_close(db);
}

/* Random bytes in the middle of queue.db: the check at the start of a run
 * refuses it, naming `queue recover`; recovery sets the damaged file aside and
 * queues every message again from its data. */
TEST_F(LostData, ADamagedDatabaseIsRefusedAndRecoveredFromTheData)
{
    for (int i = 0; i < 40; i++)
        queue("s" + std::to_string(i) + "@x.test", {"r@y.test"});
    close_queue_store();
    std::string db = base + "/queue/queue.db";
    struct stat st;
    ASSERT_EQ(0, stat(db.c_str(), &st));
    ASSERT_GT(st.st_size, 3 * 4096) << "the pages to scribble on";
    {
        FILE *f = fopen(db.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::string junk(4096, '\xab');
        fseek(f, 2 * 4096, SEEK_SET);
        fwrite(junk.data(), 1, junk.size(), f);
        fclose(f);
    }
    std::string error;
    ASSERT_EQ(1, open_queue_store(base, &error)) << error;
    EXPECT_EQ(0, queue_store().check_integrity(&error));
    EXPECT_NE(std::string::npos, error.find("is damaged")) << error;
    EXPECT_NE(std::string::npos, error.find("tolvane queue recover")) << error;
    close_queue_store();

    for (const std::string &name : names("data")) /* not the work of a live writer */
        age(base + "/queue/data/" + name, 120);
    ASSERT_EQ(1, open_queue_store_for_recovery(base, &error)) << error;
    EXPECT_EQ(1, queue_store().check_integrity(&error)) << error;
    std::vector<std::string> lines;
    EXPECT_EQ(40, queue_store().recover_lost_data(&lines));
    std::vector<StoreJob> jobs;
    queue_store().list_jobs(&jobs);
    EXPECT_EQ(40u, jobs.size());
    bool kept = false;
    for (const std::string &name : names(""))
        kept = kept || name.rfind("queue.db.damaged-", 0) == 0;
    EXPECT_TRUE(kept) << "the damaged database is kept aside";
}

TEST_F(LostData, TheDatabaseAndItsCompanionsAreTheOwnersAlone)
{
    queue("a@x.test", {"r@y.test"});
    for (const char *name : {"queue.db", "queue.db-wal", "queue.db-shm"}) {
        struct stat st;
        ASSERT_EQ(0, stat((base + "/queue/" + name).c_str(), &st)) << name;
        EXPECT_EQ(0600u, st.st_mode & 0777) << name;
    }
    /* A database made with wider rights is narrowed when opened. */
    close_queue_store();
    chmod((base + "/queue/queue.db").c_str(), 0644);
    std::string error;
    ASSERT_EQ(1, open_queue_store(base, &error)) << error;
    struct stat st;
    ASSERT_EQ(0, stat((base + "/queue/queue.db").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

} // namespace
