/*
 * read_only_test.cpp - listing the queue needs only a readable store: on a
 * base directory its user cannot write (checked in a child process that runs
 * as an unprivileged user, since root writes anywhere), the store opens for
 * reading and lists every job, while an ordinary open is refused; also a
 * database of the schema before the sizes as sent and the original addresses,
 * which it cannot update.
 */
#include <filesystem>
#include <gtest/gtest.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "system/host/store/queue_store.h"
#include "system/host/store/sqlite_connection.h"
#include "tests/unit/host/support/host_test_base.h"

using namespace tolvane::host;

namespace {

/* set_tree - owner and mode of base and everything below it (mode for
 * folders; files get it without the x bits) */
void set_tree(const std::string &base, uid_t uid, gid_t gid, mode_t mode)
{
    std::vector<std::filesystem::path> paths{base};
    for (const auto &e : std::filesystem::recursive_directory_iterator(base))
        paths.push_back(e.path());
    for (const auto &p : paths) {
        EXPECT_EQ(0, chown(p.c_str(), uid, gid)) << p;
        EXPECT_EQ(0, chmod(p.c_str(), std::filesystem::is_directory(p) ? mode : mode & 0666)) << p;
    }
}

class ReadOnlyBase : public HostBase {};

TEST_F(ReadOnlyBase, ListsWhatTheStoreHolds)
{
    for (int i = 0; i < 3; i++) {
        NewJob job;
        job.sender = "s" + std::to_string(i) + "@x.test";
        job.recipients = {"r@y.test"};
        std::string error;
        ASSERT_NE(0, queue_store().add_job(job, "x\n", &error)) << error;
    }
    close_queue_store();
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (uid == 0) { /* hand the base to an unprivileged user */
        struct passwd *nobody = getpwnam("nobody");
        ASSERT_NE(nullptr, nobody);
        uid = nobody->pw_uid;
        gid = nobody->pw_gid;
    }
    /* the database as this program makes it, then as one made before the
     * sizes as sent were kept (it cannot be brought up to date when read
     * only): the stored size stands for the size as sent */
    for (bool before_wire_columns : {false, true}) {
        SCOPED_TRACE(before_wire_columns ? "schema before the wire columns" : "this schema");
        if (before_wire_columns) {
            SqliteConnection db;
            std::string error;
            ASSERT_EQ(db.open(base + "/queue/queue.db", &error), 1) << error;
            ASSERT_TRUE(db.exec("ALTER TABLE jobs DROP COLUMN wire_size;"
                                "ALTER TABLE jobs DROP COLUMN eight_bit;"
                                "ALTER TABLE recipients DROP COLUMN orig_address"))
                << db.error_text();
        }
        set_tree(base, uid, gid, 0500);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (getuid() == 0 && (setgid(gid) != 0 || setuid(uid) != 0))
                _exit(100);
            std::string error;
            if (open_queue_store(base, &error))
                _exit(101); /* an ordinary open would write */
            if (!open_queue_store_for_reading(base, &error))
                _exit(102);
            std::vector<StoreJob> jobs;
            queue_store().list_jobs(&jobs);
            for (const StoreJob &j : jobs)
                if (j.wire_size != (before_wire_columns ? 2 : 3))
                    _exit(103);
            _exit((int)jobs.size());
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        set_tree(base, getuid(), getgid(), 0700);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(3, WEXITSTATUS(status))
            << "100 no user, 101 opened for writing, 102 not read, 103 a wrong size as sent";
    }
    std::string error;
    ASSERT_EQ(1, open_queue_store(base, &error)) << error; /* for TearDown */
}

} // namespace
