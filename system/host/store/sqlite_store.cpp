/*
 * sqlite_store.cpp - the SQLite backend of the queue store (sqlite_store.h):
 * the schema, the message data files, jobs and their recipients and notes,
 * the leases, the runs' changes, administration and the statistics.
 *
 * Every statement binds its values; no text from outside becomes SQL. The
 * store's lock is recursive: an operation may use another one inside it.
 * Return contract: 1 (or an id, a count) success, 0 failure.
 */
#include "system/host/store/sqlite_store.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/host_interface.h"
#include "system/host/services/host_log.h"
#include "system/host/settings/host_settings.h"
#include "system/host/store/job_query.h"
#include "system/host/store/lease_owner.h"
#include "system/host/store/settled.h"
#include "system/host/store/sql_states.h"
#include "system/host/store/stored_subject.h"
#include "system/host/store/wire_size.h"
#include "system/host/util/clock.h"
#include "system/host/util/files.h"

namespace tolvane::host {

using Guard = std::lock_guard<std::recursive_mutex>;

static const std::string SCHEMA =
    "CREATE TABLE IF NOT EXISTS jobs("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " sender TEXT NOT NULL,"
    " data_file TEXT NOT NULL,"
    " size INTEGER NOT NULL,"
    " created INTEGER NOT NULL,"
    " held INTEGER NOT NULL DEFAULT 0,"
    " kind INTEGER NOT NULL DEFAULT " +
    SQL_KIND_MESSAGE +
    ","
    " owner_pid INTEGER NOT NULL DEFAULT 0,"
    " owner_start INTEGER NOT NULL DEFAULT 0,"
    " lease_expiry INTEGER NOT NULL DEFAULT 0,"
    " wire_size INTEGER NOT NULL DEFAULT 0,"
    " eight_bit INTEGER NOT NULL DEFAULT 0,"
    " subject TEXT);"
    "CREATE TABLE IF NOT EXISTS recipients("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " job_id INTEGER NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,"
    " position INTEGER NOT NULL,"
    " address TEXT NOT NULL,"
    " state INTEGER NOT NULL DEFAULT " +
    SQL_PENDING +
    ","
    " attempts INTEGER NOT NULL DEFAULT 0,"
    " next_try INTEGER NOT NULL DEFAULT 0,"
    " last_try INTEGER NOT NULL DEFAULT 0,"
    " server0 TEXT NOT NULL DEFAULT '', server1 TEXT NOT NULL DEFAULT '',"
    " server2 TEXT NOT NULL DEFAULT '', server3 TEXT NOT NULL DEFAULT '',"
    " reported INTEGER NOT NULL DEFAULT 0,"
    " warned INTEGER NOT NULL DEFAULT 0,"
    " orig_address TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX IF NOT EXISTS recipients_job ON recipients(job_id);"
    /* the two searches of a poll read only the recipients they find: a queue
     * of many jobs waiting for their retry costs nothing until they are due */
    "CREATE INDEX IF NOT EXISTS recipients_never_tried ON recipients(job_id)"
    " WHERE state=" +
    SQL_PENDING +
    " AND attempts=0;"
    "CREATE INDEX IF NOT EXISTS recipients_retry ON recipients(next_try)"
    " WHERE state=" +
    SQL_PENDING +
    " AND attempts>0;"
    "CREATE TABLE IF NOT EXISTS notes("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " job_id INTEGER NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,"
    " recipient_id INTEGER NOT NULL DEFAULT 0,"
    " kind INTEGER NOT NULL,"
    " time INTEGER NOT NULL,"
    " text TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS notes_job ON notes(job_id);"
    /* the removal journal: a job that leaves names its data here in the same
     * transaction, and the name goes once the files are gone; a crash between
     * the two leaves the name, so the next sweep removes the files and
     * recovery never queues the message again (sqlite_lost_data.cpp) */
    "CREATE TABLE IF NOT EXISTS finished_data(data_file TEXT PRIMARY KEY) WITHOUT ROWID;"
    "CREATE TRIGGER IF NOT EXISTS jobs_finished AFTER DELETE ON jobs BEGIN"
    " INSERT OR IGNORE INTO finished_data(data_file) VALUES(old.data_file); END;"
    "CREATE TABLE IF NOT EXISTS stat_sets("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " name TEXT NOT NULL UNIQUE,"
    " created INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS stat_counters("
    " set_id INTEGER NOT NULL REFERENCES stat_sets(id) ON DELETE CASCADE,"
    " counter_id INTEGER NOT NULL,"
    " label TEXT NOT NULL,"
    " value INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY(set_id, counter_id));";

/* The columns of a job (job_from_row), from the database's schema: one made
 * before the sizes as sent and the 8-bit mark (opened for reading only, so
 * not brought up to date) gives the stored size and no mark for them. */
static const char *const JOB_COLUMNS =
    "SELECT id, sender, data_file, size, created, held, kind, owner_pid, owner_start,"
    " lease_expiry, wire_size, eight_bit FROM jobs";
static const char *const JOB_COLUMNS_BEFORE_WIRE =
    "SELECT id, sender, data_file, size, created, held, kind, owner_pid, owner_start,"
    " lease_expiry, size, 0 FROM jobs";

/* job_columns - the SELECT of a job's columns. */
static std::string job_columns(bool wire_columns)
{
    return wire_columns ? JOB_COLUMNS : JOB_COLUMNS_BEFORE_WIRE;
}

/* has_column - whether table has the column. */
static bool has_column(SqliteConnection &db, const char *table, const char *column)
{
    Statement q(db, "SELECT count(*) FROM pragma_table_info(?) WHERE name=?");
    q.bind(1, std::string(table)).bind(2, std::string(column));
    return q.step() == SQLITE_ROW && q.i64(0) > 0;
}

/* add_columns - what a database made before column lacks, added by sql under
 * the write lock (another process may be doing the same). */
static bool add_columns(SqliteConnection &db, const char *table, const char *column,
                        const char *sql)
{
    if (has_column(db, table, column))
        return true;
    Transaction tx(db);
    if (!tx.is_open())
        return false;
    if (has_column(db, table, column))
        return true;
    return db.exec(sql) && tx.commit();
}

/* add_missing_columns - the columns of later versions: the stored size of a
 * job queued before the sizes as sent stands for its size as sent, and it has
 * no 8-bit mark (the module declares neither more than it did then); a
 * recipient queued before the original addresses has none; a job queued
 * before the Subject it is sorted by has none (NULL) and sorts as without one. */
static bool add_missing_columns(SqliteConnection &db)
{
    return add_columns(db, "jobs", "wire_size",
                       "ALTER TABLE jobs ADD COLUMN wire_size INTEGER NOT NULL DEFAULT 0;"
                       "ALTER TABLE jobs ADD COLUMN eight_bit INTEGER NOT NULL DEFAULT 0;"
                       "UPDATE jobs SET wire_size=size") &&
           add_columns(db, "recipients", "orig_address",
                       "ALTER TABLE recipients ADD COLUMN orig_address TEXT NOT NULL DEFAULT ''") &&
           add_columns(db, "jobs", "subject", "ALTER TABLE jobs ADD COLUMN subject TEXT");
}

static const char *const INSERT_NOTE =
    "INSERT INTO notes(job_id, recipient_id, kind, time, text) VALUES(?,?,?,?,?)";

/* job_from_row - a job's own columns of a JOB_COLUMNS row. */
static StoreJob job_from_row(Statement &q, int64_t now)
{
    StoreJob j;
    j.id = q.i64(0);
    j.sender = q.text(1);
    j.data_file = q.text(2);
    j.size = q.i64(3);
    j.created = q.i64(4);
    j.held = (int)q.i64(5);
    j.kind = (int)q.i64(6);
    j.owner_pid = (int)q.i64(7);
    j.owner_start = (uint64_t)q.i64(8);
    j.lease_expiry = q.i64(9);
    j.wire_size = q.i64(10);
    j.eight_bit = q.i64(11) != 0;
    j.lease_live = lease_live({j.owner_pid, j.owner_start}, j.lease_expiry, now);
    if (j.lease_live)
        j.lease_host = g_host_settings.host_id; /* one machine: a lease is held here */
    return j;
}

/* FileMessageReader - a data file read line by line through a buffer of its
 * own, a block at a time (a character at a time was a third of the CPU that a
 * large message cost). */
class FileMessageReader : public MessageReader {
public:
    explicit FileMessageReader(FILE *file) : file_(file) { setvbuf(file_, nullptr, _IONBF, 0); }
    ~FileMessageReader() override { fclose(file_); }
    FileMessageReader(const FileMessageReader &) = delete;
    FileMessageReader &operator=(const FileMessageReader &) = delete;

    int32_t read_line(char *buffer, int32_t size) override
    {
        if (!buffer || size < 1)
            return 0;
        size_t n = 0, room = (size_t)size - 1;
        while (n < room) {
            if (pos_ == len_ && !fill())
                break;
            size_t want = std::min(room - n, len_ - pos_);
            const char *start = block_ + pos_;
            const char *nl = (const char *)memchr(start, '\n', want);
            size_t take = nl ? (size_t)(nl - start) + 1 : want;
            memcpy(buffer + n, start, take);
            n += take;
            pos_ += take;
            if (nl)
                break;
        }
        buffer[n] = 0;
        return (int32_t)n;
    }
    int rewind() override
    {
        ::rewind(file_);
        pos_ = len_ = 0;
        return 1;
    }

private:
    /* fill - the next block of the file; false at its end (or on an error). */
    bool fill()
    {
        pos_ = 0;
        len_ = fread(block_, 1, sizeof block_, file_);
        return len_ > 0;
    }

    FILE *file_;
    size_t pos_ = 0, len_ = 0; /* unread bytes are block_[pos_, len_) */
    char block_[16384];
};

/* has_msg_suffix - path names a data file (NAME.msg) */
static bool has_msg_suffix(const std::string &path)
{
    return path.size() > 4 && path.compare(path.size() - 4, 4, ".msg") == 0;
}

/* ---- opening ---- */

/* open - open (and create) the database of base. */
int SqliteQueueStore::open(const std::string &base, std::string *error)
{
    return open_store(base, false, error);
}

int SqliteQueueStore::open_for_recovery(const std::string &base, std::string *error)
{
    return open_store(base, true, error);
}

/* owner_only - the database and its -wal and -shm files readable by the owner
 * alone (a new one is made so, and SQLite gives its companions its mode). */
static int owner_only(const std::string &path, std::string *error)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) {
            *error = "cannot create " + path + ": " + strerror(errno);
            return 0;
        }
        if (fd >= 0)
            ::close(fd);
    }
    for (const char *companion : {"", "-wal", "-shm"})
        if (stat((path + companion).c_str(), &st) == 0 && (st.st_mode & 077) != 0 &&
            st.st_uid == geteuid())
            chmod((path + companion).c_str(), 0600);
    return 1;
}

/* open_for_reading - open; on a base directory this process cannot write, the
 * database as it stands, for reading only (nothing is swept or created). */
int SqliteQueueStore::open_for_reading(const std::string &base, std::string *error)
{
    if (open_store(base, false, error))
        return 1;
    std::string queue_dir = base + "/queue";
    if (access(queue_dir.c_str(), W_OK) == 0)
        return 0; /* not a matter of rights: the first error stands */
    Guard guard(mutex_);
    set_queue_dir(queue_dir);
    std::string read_error;
    if (!db_.open_read_only(queue_dir_ + "/queue.db", &read_error)) {
        *error += "; " + read_error;
        return 0;
    }
    wire_columns_ = has_column(db_, "jobs", "wire_size");
    orig_column_ = has_column(db_, "recipients", "orig_address");
    subject_column_ = has_column(db_, "jobs", "subject");
    error->clear();
    return 1;
}

/* open_store - the directories, the database (refused when it was emptied
 * while data of its jobs is left, unless recovering), the schema. */
int SqliteQueueStore::open_store(const std::string &base, bool recovering, std::string *error)
{
    Guard guard(mutex_);
    if (db_.is_open())
        return 1;
    set_queue_dir(base + "/queue");
    for (const char *folder : {"/data", "/incoming"}) {
        if (!make_directory(queue_dir_ + folder, 0700)) {
            *error = "cannot create " + queue_dir_ + folder;
            return 0;
        }
    }
    std::string path = queue_dir_ + "/queue.db";
    struct stat st;
    bool database_was_new = stat(path.c_str(), &st) != 0 || st.st_size == 0;
    if (!recovering && store_was_emptied(database_was_new, error))
        return 0;
    if (!owner_only(path, error))
        return 0;
    std::string damage;
    if (recovering && (!open_database(path, &damage) || !check_integrity(&damage))) {
        /* recovery queues every message again from its data: the damaged
         * database goes aside (kept for a look), a new one takes its place;
         * the data its removal journal still names (finished jobs) goes first,
         * as far as that can be read */
        if (db_.is_open()) {
            Statement q(db_, "SELECT data_file FROM finished_data");
            while (q.step() == SQLITE_ROW) {
                std::string name = q.text(0);
                if (name.empty() || name.find("..") != std::string::npos || !has_msg_suffix(name))
                    continue;
                unlink((queue_dir_ + "/" + name).c_str());
                unlink((queue_dir_ + "/" + name.substr(0, name.size() - 4) + ".env").c_str());
            }
        }
        db_.close();
        std::string aside = path + ".damaged-" + std::to_string(unix_time_now());
        for (const char *companion : {"", "-wal", "-shm"})
            rename((path + companion).c_str(), (aside + companion).c_str());
        host_log_line("queue recover: %s set aside as %s: %s", path.c_str(), aside.c_str(),
                      damage.c_str());
        if (!owner_only(path, error))
            return 0;
    }
    if (!db_.is_open() && !open_database(path, error))
        return 0;
    wire_columns_ = orig_column_ = subject_column_ = true;
    this_lease_owner();
    remove_partial_data();
    reaper_.start([this]() { return sync_durable(); },
                  [this](const std::vector<std::string> &gone) { forget_finished(gone); });
    return 1;
}

/* open_database - open path, its settings, its schema. */
int SqliteQueueStore::open_database(const std::string &path, std::string *error)
{
    if (!db_.open(path, error))
        return 0;
    if (!db_.exec("PRAGMA journal_mode=WAL") || !db_.exec("PRAGMA synchronous=NORMAL") ||
        !db_.exec("PRAGMA foreign_keys=ON") || !db_.exec(SCHEMA.c_str()) ||
        !add_missing_columns(db_)) {
        *error = "cannot set up the queue store " + path + ": " + db_.error_text() +
                 "; if the file is damaged, `tolvane queue recover` sets it aside and queues "
                 "every message again from its data";
        db_.close();
        return 0;
    }
    return 1;
}

/* check_integrity - SQLite's quick check of every page of the database. */
int SqliteQueueStore::check_integrity(std::string *error)
{
    const Locked open(*this);
    if (!open)
        return 0;
    std::string found;
    {
        Statement q(db_, "PRAGMA quick_check");
        int step = q.step();
        if (step == SQLITE_ROW)
            found = q.text(0);
        else
            found = db_.error_text();
    }
    if (found == "ok")
        return 1;
    *error = "the queue store " + queue_dir_ + "/queue.db is damaged (" + found.substr(0, 200) +
             "); stop every tolvane process on this base and run `tolvane queue recover`: it "
             "sets the damaged database aside and queues every message again from its data "
             "(recipients are tried again from the start)";
    return 0;
}

/* close - close the database, once the data of removed jobs is gone. */
void SqliteQueueStore::close()
{
    reaper_.stop();
    Guard guard(mutex_);
    db_.close();
}

/* settle_removed_data - wait for the reaper. */
int SqliteQueueStore::settle_removed_data()
{
    reaper_.flush();
    return 1;
}

int SqliteQueueStore::is_open() const
{
    Guard guard(mutex_);
    return db_.is_open() ? 1 : 0;
}

/* set_queue_dir - the queue's folder of the base being opened; the store
 * lock is held. */
void SqliteQueueStore::set_queue_dir(const std::string &dir)
{
    std::lock_guard<std::mutex> guard(dir_mutex_);
    queue_dir_ = dir;
}

/* queue_dir - the queue's folder, without waiting for the store lock: the
 * poller opens every job's data through it while delivery threads commit. */
std::string SqliteQueueStore::queue_dir() const
{
    std::lock_guard<std::mutex> guard(dir_mutex_);
    return queue_dir_;
}

/* sync_durable - every commit made before the call; the store lock is not
 * held meanwhile. */
int SqliteQueueStore::sync_durable()
{
    {
        const Locked open(*this);
        if (!open)
            return 0;
    }
    return wal_.sync(queue_dir());
}

/* ---- messages ---- */

/* write_data - data into a new file of queue/incoming, fsynced, its envelope
 * beside its final name, then moved into queue/data with the entry fsynced: a
 * file of queue/data is always whole. The entry in queue/incoming is never
 * fsynced: the fsync of queue/data covers the move, and a crash before it
 * leaves at most a file of an unanswered submission there. */
int SqliteQueueStore::write_data(const NewJob &job, const std::string &data, std::string *name,
                                 std::string *error)
{
    static std::atomic<unsigned> serial{0};
    unsigned n = serial.fetch_add(1);
    char file[96];
    snprintf(file, sizeof file, "data/%lld-%d-%u-%ld", (long long)unix_time_now(), (int)getpid(), n,
             (long)(random() & 0xffffff));
    std::string dir = queue_dir();
    std::string partial = dir + "/incoming/" + incoming_name(n);
    std::string path = dir + "/" + file + ".msg";
    int written = write_new_file_durable(partial, data, 0600, NewEntry::renamed_later);
    if (written != 1) {
        *error = "cannot write " + partial + ": " + strerror(written == 2 ? EEXIST : errno);
        return 0;
    }
    std::string envelope = dir + "/" + file + ".env";
    write_envelope(envelope, job); /* recovery only: the message goes on without it */
    if (rename(partial.c_str(), path.c_str()) != 0 || !fsync_directory(path)) {
        *error = "cannot move " + partial + " to " + path + ": " + strerror(errno);
        unlink(partial.c_str());
        unlink(path.c_str());
        unlink(envelope.c_str());
        return 0;
    }
    *name = file + std::string(".msg");
    return 1;
}

/* insert_job - envelope and recipients (and the report's marks) in one transaction. */
int64_t SqliteQueueStore::insert_job(const NewJob &job, const std::string &data_file,
                                     const std::string &data, std::string *error)
{
    const Locked open(*this);
    if (!open) {
        *error = "the queue store is not open";
        return 0;
    }
    Transaction tx(db_);
    Statement row(db_, "INSERT INTO jobs(sender, data_file, size, created, kind, wire_size,"
                       " eight_bit, subject) VALUES(?,?,?,?,?,?,?,?)");
    row.bind(1, job.sender).bind(2, data_file).bind(3, (int64_t)data.size());
    row.bind(4, unix_time_now()).bind(5, job.kind).bind(6, wire_size(data));
    row.bind(7, (int64_t)(has_8bit(data) ? 1 : 0)).bind(8, stored_subject(data));
    if (!tx.is_open() || !row.run()) {
        *error = std::string("cannot add the job to the queue store: ") + db_.error_text();
        return 0;
    }
    int64_t id = db_.last_insert_id();
    int position = 0;
    for (size_t i = 0; i < job.recipients.size(); i++) {
        Statement rcpt(db_, "INSERT INTO recipients(job_id, position, address, orig_address)"
                            " VALUES(?,?,?,?)");
        rcpt.bind(1, id).bind(2, position++).bind(3, job.recipients[i]);
        rcpt.bind(4, i < job.orig_recipients.size() ? job.orig_recipients[i] : std::string());
        if (!rcpt.run()) {
            *error = std::string("cannot add a recipient: ") + db_.error_text();
            return 0;
        }
    }
    for (int pass = 0; pass < 2; pass++) {
        for (int64_t r : pass == 0 ? job.reported : job.warned) {
            Statement u(db_, pass == 0 ? "UPDATE recipients SET reported=1 WHERE id=?"
                                       : "UPDATE recipients SET warned=1 WHERE id=?");
            u.bind(1, r);
            if (!u.run()) {
                *error = std::string("cannot mark a reported recipient: ") + db_.error_text();
                return 0;
            }
        }
    }
    if (!tx.commit()) {
        *error = std::string("cannot commit the job: ") + db_.error_text();
        return 0;
    }
    return id;
}

/* add_job - the data file durable, then the envelope, durable before its id
 * is given. A job committed but not made durable stays queued; the failure is
 * reported, so the message may be delivered twice, never lost. */
int64_t SqliteQueueStore::add_job(const NewJob &job, const std::string &data, std::string *error)
{
    if (!is_open()) {
        *error = "the queue store is not open";
        return 0;
    }
    std::string data_file;
    if (!write_data(job, data, &data_file, error))
        return 0;
    int64_t id = insert_job(job, data_file, data, error);
    if (!id) {
        std::string dir = queue_dir();
        unlink((dir + "/" + data_file).c_str());
        unlink((dir + "/" + data_file.substr(0, data_file.size() - 4) + ".env").c_str());
        return 0;
    }
    if (!sync_durable()) {
        *error = std::string("cannot make the job durable: ") + strerror(errno);
        return 0;
    }
    return id;
}

/* open_message - the job's data file. */
std::unique_ptr<MessageReader> SqliteQueueStore::open_message(const StoreJob &job)
{
    if (job.data_file.empty() || job.data_file.find("..") != std::string::npos)
        return nullptr;
    std::string path = queue_dir() + "/" + job.data_file;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return nullptr;
    try {
        return std::make_unique<FileMessageReader>(f);
    } catch (const std::bad_alloc &) {
        fclose(f);
        return nullptr;
    }
}

/* remove_data - the data file of a removed job and its envelope, once the
 * removal is durable (a row never comes back without its data). */
int SqliteQueueStore::remove_data(const std::string &data_file)
{
    if (data_file.empty() || data_file.find("..") != std::string::npos)
        return 0;
    std::string path = queue_dir() + "/" + data_file;
    /* the envelope serves recovery only; it goes first, with the data, so that
     * no delivery thread waits for the deletion (a discard on some disks) */
    if (has_msg_suffix(path))
        reaper_.remove(path.substr(0, path.size() - 4) + ".env");
    return reaper_.remove(path);
}

/* data_file_of - the data file a job names; false for no such job (*missing
 * then true) or when it cannot be read. */
bool SqliteQueueStore::data_file_of(int64_t id, std::string *data_file, bool *missing)
{
    if (missing)
        *missing = false;
    if (!db_.is_open())
        return false;
    Statement q(db_, "SELECT data_file FROM jobs WHERE id=?");
    q.bind(1, id);
    int step = q.step();
    if (missing)
        *missing = step == SQLITE_DONE;
    if (step != SQLITE_ROW)
        return false;
    *data_file = q.text(0);
    return true;
}

/* ---- reading ---- */

/* load_rows - the recipients of a job in their order, and its notes. */
void SqliteQueueStore::load_rows(StoreJob *job, bool with_notes)
{
    /* a database made before the original addresses (opened for reading
     * only) has none */
    std::string sql = std::string("SELECT id, address, state, attempts, next_try, last_try,"
                                  " server0, server1, server2, server3, reported, warned, ") +
                      (orig_column_ ? "orig_address" : "''") +
                      " FROM recipients WHERE job_id=? ORDER BY position";
    Statement q(db_, sql.c_str());
    q.bind(1, job->id);
    while (q.step() == SQLITE_ROW) {
        StoreRecipient r;
        r.id = q.i64(0);
        r.address = q.text(1);
        r.state = (int)q.i64(2);
        r.attempts = (int)q.i64(3);
        r.next_try = q.i64(4);
        r.last_try = q.i64(5);
        for (int i = 0; i < 4; i++)
            r.servers[i] = q.text(6 + i);
        r.reported = (int)q.i64(10);
        r.warned = (int)q.i64(11);
        r.orig_address = q.text(12);
        job->recipients.push_back(r);
    }
    if (!with_notes)
        return;
    Statement n(db_, "SELECT recipient_id, kind, time, text FROM notes WHERE job_id=? ORDER BY id");
    n.bind(1, job->id);
    while (n.step() == SQLITE_ROW) {
        StoreNote note;
        note.recipient_id = n.i64(0);
        note.kind = (int)n.i64(1);
        note.time = n.i64(2);
        note.text = n.text(3);
        job->notes.push_back(note);
    }
}

/* load_job - one job whole. */
int SqliteQueueStore::load_job(int64_t id, StoreJob *job, bool with_notes)
{
    const Locked open(*this);
    if (!open)
        return 0;
    std::string sql = std::string(job_columns(wire_columns_)) + " WHERE id=?";
    Statement q(db_, sql.c_str());
    q.bind(1, id);
    if (q.step() != SQLITE_ROW)
        return 0;
    *job = job_from_row(q, unix_time_now());
    load_rows(job, with_notes);
    return 1;
}

/* list_jobs - all jobs whole. */
int SqliteQueueStore::list_jobs(std::vector<StoreJob> *jobs)
{
    const Locked open(*this);
    if (!open)
        return 0;
    jobs->clear();
    std::string sql = std::string(job_columns(wire_columns_)) + " ORDER BY id";
    Statement q(db_, sql.c_str());
    int64_t now = unix_time_now();
    while (q.step() == SQLITE_ROW)
        jobs->push_back(job_from_row(q, now));
    for (StoreJob &j : *jobs)
        load_rows(&j, true);
    return 1;
}

/* bind_values - the values of a selection, in their order. */
static void bind_values(Statement &q, const std::vector<QueryValue> &values)
{
    for (size_t i = 0; i < values.size(); i++) {
        if (values[i].is_text)
            q.bind((int)i + 1, values[i].text);
        else
            q.bind((int)i + 1, values[i].number);
    }
}

/* select_jobs - the count of the matches, then one page of them. */
int SqliteQueueStore::select_jobs(const JobQuery &query, JobPage *page)
{
    page->jobs.clear();
    page->total = 0;
    QueryWhere where = job_query_where(query, SqlDialect::Sqlite);
    const Locked open(*this);
    if (!open)
        return 0;
    {
        std::string sql = "SELECT count(*) FROM jobs" + where.sql;
        Statement q(db_, sql.c_str());
        bind_values(q, where.values);
        if (q.step() != SQLITE_ROW)
            return 0;
        page->total = q.i64(0);
    }
    std::string sql = job_columns(wire_columns_) + where.sql +
                      job_query_order(query, SqlDialect::Sqlite, subject_column_) +
                      " LIMIT ? OFFSET ?";
    Statement q(db_, sql.c_str());
    bind_values(q, where.values);
    int next = (int)where.values.size() + 1;
    q.bind(next, query.limit > 0 ? (int64_t)query.limit : (int64_t)-1);
    q.bind(next + 1, (int64_t)query.offset);
    int64_t now = unix_time_now();
    while (q.step() == SQLITE_ROW)
        page->jobs.push_back(job_from_row(q, now));
    for (StoreJob &j : page->jobs)
        load_rows(&j, query.with_notes);
    return 1;
}

/* tally_queue - the jobs, then the recipients by domain (the pending ones by
 * age with a sum per bucket of arrival times), then each domain's newest note
 * (SQLite gives the text of the row with the highest id). */
int SqliteQueueStore::tally_queue(const std::vector<int64_t> &ages, int64_t now, QueueTally *tally)
{
    *tally = QueueTally();
    Guard guard(mutex_);
    if (!db_.is_open())
        return 0;
    {
        Statement q(db_, "SELECT count(*), coalesce(sum(held<>0), 0) FROM jobs");
        if (q.step() != SQLITE_ROW)
            return 0;
        tally->jobs = q.i64(0);
        tally->held_jobs = q.i64(1);
    }
    std::vector<int64_t> arrivals;
    std::string sql = "SELECT " + tally_columns(ages, now, SqlDialect::Sqlite, &arrivals) +
                      " FROM (SELECT " + domain_sql("r.address", SqlDialect::Sqlite) +
                      " AS d, r.state, r.attempts, r.reported, j.created FROM recipients r JOIN"
                      " jobs j ON j.id=r.job_id) GROUP BY d ORDER BY d";
    std::map<std::string, size_t> at;
    {
        Statement q(db_, sql.c_str());
        for (size_t i = 0; i < arrivals.size(); i++)
            q.bind((int)i + 1, arrivals[i]);
        int step;
        while ((step = q.step()) == SQLITE_ROW) {
            DomainTally d;
            d.domain = q.text(0);
            d.fresh = q.i64(1);
            d.deferred = q.i64(2);
            d.failed = q.i64(3);
            d.settled = q.i64(4);
            for (size_t i = 0; i < ages.size(); i++)
                d.pending_by_age.push_back(q.i64(5 + (int)i));
            at[d.domain] = tally->domains.size();
            tally->domains.push_back(std::move(d));
        }
        if (step != SQLITE_DONE)
            return 0;
    }
    std::string notes = "SELECT " + domain_sql("r.address", SqlDialect::Sqlite) +
                        " AS d, max(n.id), n.text, n.time FROM notes n JOIN recipients r ON"
                        " r.id=n.recipient_id GROUP BY d";
    Statement q(db_, notes.c_str());
    int step;
    while ((step = q.step()) == SQLITE_ROW) {
        auto it = at.find(q.text(0));
        if (it == at.end())
            continue;
        tally->domains[it->second].last_note = q.text(2);
        tally->domains[it->second].last_note_time = q.i64(3);
    }
    return step == SQLITE_DONE;
}

/* find_jobs - the jobs of one search kind, oldest first, each with the first
 * of its recipients the search found. */
int SqliteQueueStore::find_jobs(int kind, int64_t now, std::vector<FoundJob> *jobs)
{
    const Locked open(*this);
    jobs->clear();
    if (!open)
        return 0;
    /* the indexes of the two searches, named: without statistics the planner
     * would rather walk every recipient in job order than sort what is due */
    static const std::string never_tried =
        "SELECT job_id, address FROM recipients INDEXED BY recipients_never_tried WHERE state=" +
        SQL_PENDING + " AND attempts=0 ORDER BY job_id";
    static const std::string due =
        "SELECT job_id, address FROM recipients INDEXED BY recipients_retry WHERE state=" +
        SQL_PENDING + " AND attempts>0 AND next_try<=? ORDER BY job_id";
    Statement q(db_, kind == JOB_FIND_NEVER_TRIED ? never_tried.c_str() : due.c_str());
    if (kind != JOB_FIND_NEVER_TRIED)
        q.bind(1, now);
    while (q.step() == SQLITE_ROW) {
        int64_t id = q.i64(0);
        if (!jobs->empty() && jobs->back().id == id)
            continue;
        jobs->push_back({id, q.text(1)});
    }
    return 1;
}

/* job_flags - hold and lease bits of a job. */
int32_t SqliteQueueStore::job_flags(int64_t id)
{
    const Locked open(*this);
    if (!open)
        return -1;
    Statement q(db_, wire_columns_ ? "SELECT held, owner_pid, owner_start, lease_expiry, eight_bit"
                                     " FROM jobs WHERE id=?"
                                   : "SELECT held, owner_pid, owner_start, lease_expiry, 0"
                                     " FROM jobs WHERE id=?");
    q.bind(1, id);
    if (q.step() != SQLITE_ROW)
        return -1;
    int32_t flags = 0;
    if (q.i64(0))
        flags |= JOB_FLAG_HELD;
    if (lease_held_by_other({(int)q.i64(1), (uint64_t)q.i64(2)}, q.i64(3), unix_time_now()))
        flags |= JOB_FLAG_TAKEN_ELSEWHERE;
    if (q.i64(4))
        flags |= JOB_FLAG_8BIT;
    return flags;
}

/* ---- runs ---- */

/* open_job - the hold checked, the lease taken and the job loaded under one
 * wait for the store. */
OpenResult SqliteQueueStore::open_job(int64_t id, int64_t lease_seconds, StoreJob *job)
{
    Guard guard(mutex_);
    int32_t flags = job_flags(id);
    if (flags < 0)
        return db_.is_open() ? OpenResult::NoSuchJob : OpenResult::Failed;
    if (flags & JOB_FLAG_HELD)
        return OpenResult::Held;
    if (!take_lease_locked(id, lease_seconds))
        return OpenResult::TakenElsewhere;
    if (!load_job(id, job, false)) {
        release_lease(id);
        return OpenResult::Failed;
    }
    return OpenResult::Opened;
}

/* claim_jobs - the leases of several jobs in one transaction (the held ones
 * and those another live process has are left), then each claimed job loaded. */
int SqliteQueueStore::claim_jobs(const std::vector<int64_t> &ids, int64_t lease_seconds,
                                 std::vector<StoreJob> *claimed)
{
    claimed->clear();
    const Locked open(*this);
    if (!open || ids.empty())
        return 0;
    std::vector<int64_t> taken;
    {
        LeaseOwner me = this_lease_owner();
        int64_t now = unix_time_now();
        Transaction tx(db_);
        if (!tx.is_open())
            return 0;
        for (int64_t id : ids) {
            Statement q(db_,
                        "SELECT held, owner_pid, owner_start, lease_expiry FROM jobs WHERE id=?");
            q.bind(1, id);
            if (q.step() != SQLITE_ROW)
                continue;
            LeaseOwner owner{(int)q.i64(1), (uint64_t)q.i64(2)};
            if (q.i64(0) || owner == me || lease_held_by_other(owner, q.i64(3), now))
                continue;
            Statement u(db_,
                        "UPDATE jobs SET owner_pid=?, owner_start=?, lease_expiry=? WHERE id=?");
            u.bind(1, me.pid).bind(2, (int64_t)me.start).bind(3, now + lease_seconds).bind(4, id);
            if (!u.run())
                return 0;
            taken.push_back(id);
        }
        if (!tx.commit())
            return 0;
    }
    for (int64_t id : taken) {
        StoreJob job;
        if (load_job(id, &job, false))
            claimed->push_back(std::move(job));
        else
            release_lease(id);
    }
    return (int)claimed->size();
}

/* take_lease - take a job for this process. */
int SqliteQueueStore::take_lease(int64_t id, int64_t lease_seconds)
{
    Guard guard(mutex_);
    return take_lease_locked(id, lease_seconds);
}

/* take_lease_locked - the lease in a transaction of its own; the lock is held. */
int SqliteQueueStore::take_lease_locked(int64_t id, int64_t lease_seconds)
{
    if (!db_.is_open())
        return 0;
    LeaseOwner me = this_lease_owner();
    Transaction tx(db_);
    if (!tx.is_open())
        return 0;
    Statement q(db_, "SELECT owner_pid, owner_start, lease_expiry FROM jobs WHERE id=?");
    q.bind(1, id);
    if (q.step() != SQLITE_ROW)
        return 0;
    LeaseOwner owner{(int)q.i64(0), (uint64_t)q.i64(1)};
    int64_t expiry = q.i64(2);
    int64_t now = unix_time_now();
    if (owner == me)
        return 0; /* this process has it open already */
    if (lease_held_by_other(owner, expiry, now))
        return 0;
    Statement u(db_, "UPDATE jobs SET owner_pid=?, owner_start=?, lease_expiry=? WHERE id=?");
    u.bind(1, me.pid).bind(2, (int64_t)me.start).bind(3, now + lease_seconds).bind(4, id);
    if (!u.run())
        return 0;
    return tx.commit() ? 1 : 0;
}

/* release_lease - give a job back (only when this process holds it). */
int SqliteQueueStore::release_lease(int64_t id)
{
    const Locked open(*this);
    if (!open)
        return 0;
    LeaseOwner me = this_lease_owner();
    Statement u(db_, "UPDATE jobs SET owner_pid=0, owner_start=0, lease_expiry=0"
                     " WHERE id=? AND owner_pid=? AND owner_start=?");
    u.bind(1, id).bind(2, me.pid).bind(3, (int64_t)me.start);
    return u.run() ? 1 : 0;
}

/* renew_leases - the named leases run on, this process's others go (unless
 * taken within half a lease), in one transaction; a named job that is not
 * this process's any more is lost. */
int SqliteQueueStore::renew_leases(const std::vector<HeldLease> &held, int64_t lease_seconds,
                                   std::vector<int64_t> *lost)
{
    lost->clear();
    Writing tx(*this);
    if (!tx)
        return 0;
    LeaseOwner me = this_lease_owner();
    std::set<int64_t> named;
    int64_t expiry = unix_time_now() + lease_seconds;
    for (const HeldLease &h : held) {
        named.insert(h.job_id);
        Statement u(db_, "UPDATE jobs SET lease_expiry=? WHERE id=? AND owner_pid=? AND"
                         " owner_start=?");
        u.bind(1, expiry).bind(2, h.job_id).bind(3, me.pid).bind(4, (int64_t)me.start);
        if (!u.run())
            return 0;
        if (db_.changes() == 0)
            lost->push_back(h.job_id);
    }
    std::vector<int64_t> others;
    {
        /* a lease taken a moment ago (less than half a lease) stays */
        Statement q(db_, "SELECT id FROM jobs WHERE owner_pid=? AND owner_start=? AND"
                         " lease_expiry < ?");
        q.bind(1, me.pid).bind(2, (int64_t)me.start).bind(3, expiry - lease_seconds / 2);
        while (q.step() == SQLITE_ROW)
            if (named.count(q.i64(0)) == 0)
                others.push_back(q.i64(0));
    }
    for (int64_t id : others) {
        Statement u(db_, "UPDATE jobs SET owner_pid=0, owner_start=0, lease_expiry=0 WHERE id=?");
        u.bind(1, id);
        if (!u.run())
            return 0;
    }
    return tx.commit() ? 1 : 0;
}

/* release_dead_leases - leases of processes that are gone. */
int SqliteQueueStore::release_dead_leases()
{
    const Locked open(*this);
    if (!open)
        return 0;
    LeaseOwner me = this_lease_owner();
    std::vector<int64_t> dead;
    {
        Statement q(db_, "SELECT id, owner_pid, owner_start FROM jobs WHERE owner_pid<>0");
        while (q.step() == SQLITE_ROW) {
            LeaseOwner owner{(int)q.i64(1), (uint64_t)q.i64(2)};
            if (!(owner == me) && !owner_alive(owner))
                dead.push_back(q.i64(0));
        }
    }
    int released = 0;
    for (int64_t id : dead) {
        Statement u(db_, "UPDATE jobs SET owner_pid=0, owner_start=0, lease_expiry=0 WHERE id=?");
        u.bind(1, id);
        if (u.run())
            released++;
    }
    return released;
}

/* update_recipient - one recipient's change of a run; only a pending one changes. */
static bool update_recipient(SqliteConnection &db, int64_t job, const RecipientUpdate &u)
{
    if (u.servers_set) {
        Statement s(db, "UPDATE recipients SET server0=?, server1=?, server2=?, server3=?"
                        " WHERE id=? AND job_id=?");
        s.bind(1, u.servers[0]).bind(2, u.servers[1]).bind(3, u.servers[2]);
        s.bind(4, u.servers[3]).bind(5, u.recipient_id).bind(6, job);
        if (!s.run())
            return false;
    }
    if (!u.state_set)
        return true;
    static const std::string keep_next =
        "UPDATE recipients SET state=?, attempts=?, last_try=? WHERE id=? AND job_id=? AND state=" +
        SQL_PENDING;
    static const std::string set_next = "UPDATE recipients SET state=?, attempts=?, last_try=?,"
                                        " next_try=? WHERE id=? AND job_id=? AND state=" +
                                        SQL_PENDING;
    if (!u.next_try) {
        Statement s(db, keep_next.c_str());
        s.bind(1, u.state).bind(2, u.attempts).bind(3, u.last_try);
        s.bind(4, u.recipient_id).bind(5, job);
        return s.run();
    }
    Statement s(db, set_next.c_str());
    s.bind(1, u.state).bind(2, u.attempts).bind(3, u.last_try).bind(4, *u.next_try);
    s.bind(5, u.recipient_id).bind(6, job);
    return s.run();
}

/* apply_one - what one run learnt, inside the batch's transaction: false when
 * a statement failed (the caller rolls the run back). */
static bool apply_one(SqliteConnection &db, QueuedRun *q)
{
    const RunRecord &run = *q->run;
    for (const RecipientUpdate &u : run.recipients)
        if (!update_recipient(db, q->id, u))
            return false;
    for (const StoreNote &note : run.notes) {
        Statement n(db, INSERT_NOTE);
        n.bind(1, q->id).bind(2, note.recipient_id).bind(3, note.kind).bind(4, note.time);
        n.bind(5, note.text);
        if (!n.run())
            return false;
    }
    if (!run.remove_when_settled)
        return true;
    /* nothing pending and no failure to report: the job leaves with this run */
    static const std::string holding =
        "SELECT count(*) FROM recipients WHERE job_id=? AND " + sql_holds_job("state", "reported");
    Statement c(db, holding.c_str());
    c.bind(1, q->id);
    if (c.step() != SQLITE_ROW)
        return false;
    if (c.i64(0) != 0)
        return true;
    Statement d(db, "DELETE FROM jobs WHERE id=?");
    d.bind(1, q->id);
    if (!d.run())
        return false;
    q->removed = 1;
    return true;
}

/* apply_runs - the runs of one batch in one transaction, each in a savepoint
 * of its own; the lock is taken here. A failure that ends the transaction
 * itself fails every run of the batch (none of them is stored). */
void SqliteQueueStore::apply_runs(std::span<QueuedRun *const> runs)
{
    for (QueuedRun *q : runs)
        q->result = q->removed = 0;
    Writing tx(*this);
    if (!tx)
        return;
    bool missing = false;
    if (runs.size() == 1) { /* nobody else closed a run meanwhile */
        QueuedRun *q = runs[0];
        if (data_file_of(q->id, &q->data_file, &missing) && apply_one(db_, q) && tx.commit())
            q->result = RUN_STORED;
        else
            q->removed = 0;
        if (missing)
            q->result = RUN_JOB_GONE;
        return;
    }
    for (QueuedRun *q : runs) {
        if (!data_file_of(q->id, &q->data_file, &missing)) {
            q->result = missing ? RUN_JOB_GONE : RUN_NOT_STORED;
            continue;
        }
        if (!Statement(db_, "SAVEPOINT run").run())
            return;
        q->result = apply_one(db_, q) ? 1 : 0;
        if (!q->result) {
            q->removed = 0;
            Statement(db_, "ROLLBACK TO run").run();
        }
        if (!Statement(db_, "RELEASE run").run() || !db_.in_transaction()) {
            for (QueuedRun *r : runs)
                r->result = r->removed = 0;
            return;
        }
    }
    if (!tx.commit())
        for (QueuedRun *q : runs)
            q->result = q->removed = 0;
}

/* apply_run - what one run learnt, committed with the runs other threads
 * close at the same moment (run_batch.h); then a removed job's data goes. */
int SqliteQueueStore::apply_run(int64_t id, const RunRecord &run, int *removed)
{
    if (removed)
        *removed = 0;
    QueuedRun q;
    q.id = id;
    q.run = &run;
    batch_.apply(&q, [this](std::span<QueuedRun *const> runs) { apply_runs(runs); });
    if (q.result != RUN_STORED)
        return q.result;
    if (q.removed) {
        if (removed)
            *removed = 1;
        remove_data(q.data_file);
    }
    return RUN_STORED;
}

/* ---- finishing ---- */

/* jobs_needing_finish - candidates for the queue's sweep. */
int SqliteQueueStore::jobs_needing_finish(std::vector<int64_t> *ids)
{
    const Locked open(*this);
    ids->clear();
    if (!open)
        return 0;
    static const std::string sql = "SELECT j.id FROM jobs j WHERE j.owner_pid=0 AND " +
                                   sql_needs_finish("j.id") + " ORDER BY j.id";
    Statement q(db_, sql.c_str());
    while (q.step() == SQLITE_ROW)
        ids->push_back(q.i64(0));
    return 1;
}

/* mark - set a column to 1 for recipients, in one transaction. */
int SqliteQueueStore::mark(const char *sql, const std::vector<int64_t> &ids)
{
    Writing tx(*this);
    if (!tx)
        return 0;
    for (int64_t r : ids) {
        Statement u(db_, sql);
        u.bind(1, r);
        if (!u.run())
            return 0;
    }
    return tx.commit() ? 1 : 0;
}

int SqliteQueueStore::mark_reported(const std::vector<int64_t> &ids)
{
    return mark("UPDATE recipients SET reported=1 WHERE id=?", ids);
}

int SqliteQueueStore::mark_warned(const std::vector<int64_t> &ids)
{
    return mark("UPDATE recipients SET warned=1 WHERE id=?", ids);
}

/* delete_job - the job leaves the queue; then its data file goes. */
int SqliteQueueStore::delete_job(int64_t id)
{
    std::string data_file;
    {
        Guard guard(mutex_);
        if (!data_file_of(id, &data_file))
            return 0;
        Statement d(db_, "DELETE FROM jobs WHERE id=?");
        d.bind(1, id);
        if (!d.run())
            return 0;
    }
    remove_data(data_file);
    return 1;
}

/* ---- administration ---- */

/* set_held - set or clear the administrator's hold. */
int SqliteQueueStore::set_held(int64_t id, int held)
{
    const Locked open(*this);
    if (!open)
        return 0;
    Statement u(db_, "UPDATE jobs SET held=? WHERE id=?");
    u.bind(1, held ? 1 : 0).bind(2, id);
    return u.run() && db_.changes() == 1;
}

/* make_due - pending recipients of the job (of one domain) due now. */
int SqliteQueueStore::make_due(int64_t id, const std::string &domain)
{
    const Locked open(*this);
    if (!open)
        return 0;
    std::string sql = "UPDATE recipients SET next_try=? WHERE job_id=? AND state=" + SQL_PENDING;
    if (!domain.empty())
        sql += " AND address LIKE ? ESCAPE '\\'";
    Statement u(db_, sql.c_str());
    u.bind(1, unix_time_now()).bind(2, id);
    if (!domain.empty())
        u.bind(3, like_pattern("%@", domain, ""));
    return u.run() ? 1 : 0;
}

/* fail_pending - pending recipients failed, each with the note. */
int SqliteQueueStore::fail_pending(int64_t id, const std::string &note, int64_t now)
{
    Writing tx(*this);
    if (!tx)
        return 0;
    std::vector<int64_t> pending;
    {
        static const std::string sql =
            "SELECT id FROM recipients WHERE job_id=? AND state=" + SQL_PENDING +
            " ORDER BY position";
        Statement q(db_, sql.c_str());
        q.bind(1, id);
        while (q.step() == SQLITE_ROW)
            pending.push_back(q.i64(0));
    }
    static const std::string fail = "UPDATE recipients SET state=" + SQL_FAILED +
                                    ", last_try=? WHERE id=? AND state=" + SQL_PENDING;
    for (int64_t r : pending) {
        Statement u(db_, fail.c_str());
        u.bind(1, now).bind(2, r);
        Statement n(db_, INSERT_NOTE);
        n.bind(1, id).bind(2, r).bind(3, NOTE_RECIPIENT).bind(4, now).bind(5, note);
        if (!u.run() || !n.run())
            return 0;
    }
    return tx.commit() ? (int)pending.size() : 0;
}

/* ---- statistics ---- */

/* stats_set - find or create a set by name. */
int64_t SqliteQueueStore::stats_set(const std::string &name)
{
    const Locked open(*this);
    if (!open)
        return 0;
    {
        Statement q(db_, "SELECT id FROM stat_sets WHERE name=?");
        q.bind(1, name);
        if (q.step() == SQLITE_ROW)
            return q.i64(0);
    }
    Statement i(db_, "INSERT INTO stat_sets(name, created) VALUES(?,?)");
    i.bind(1, name).bind(2, unix_time_now());
    if (!i.run())
        return 0;
    return db_.last_insert_id();
}

/* stats_counter - add a counter (kept with its value when it exists). */
int SqliteQueueStore::stats_counter(int64_t set, int32_t id, const std::string &label)
{
    const Locked open(*this);
    if (!open)
        return 0;
    Statement i(db_, "INSERT INTO stat_counters(set_id, counter_id, label) VALUES(?,?,?)"
                     " ON CONFLICT(set_id, counter_id) DO UPDATE SET label=excluded.label");
    i.bind(1, set).bind(2, id).bind(3, label);
    return i.run() ? 1 : 0;
}

/* stats_add - add to a counter. */
int SqliteQueueStore::stats_add(int64_t set, int32_t id, int64_t amount)
{
    const Locked open(*this);
    if (!open)
        return 0;
    Statement u(db_, "UPDATE stat_counters SET value=value+? WHERE set_id=? AND counter_id=?");
    u.bind(1, amount).bind(2, set).bind(3, id);
    return u.run() && db_.changes() == 1;
}

/* stats_list - every set with its counters. */
int SqliteQueueStore::stats_list(std::vector<StatSet> *sets)
{
    const Locked open(*this);
    sets->clear();
    if (!open)
        return 0;
    {
        Statement q(db_, "SELECT id, name FROM stat_sets ORDER BY id");
        while (q.step() == SQLITE_ROW) {
            StatSet s;
            s.id = q.i64(0);
            s.host = g_host_settings.host_id;
            s.name = q.text(1);
            sets->push_back(s);
        }
    }
    for (StatSet &s : *sets) {
        Statement c(db_, "SELECT counter_id, label, value FROM stat_counters WHERE set_id=?"
                         " ORDER BY counter_id");
        c.bind(1, s.id);
        while (c.step() == SQLITE_ROW) {
            StatCounter counter;
            counter.id = (int32_t)c.i64(0);
            counter.label = c.text(1);
            counter.value = c.i64(2);
            s.counters.push_back(counter);
        }
    }
    return 1;
}

} // namespace tolvane::host
