/*
 * host_store.cpp - the queue store: an SQLite database (WAL) in
 * base/queue/queue.db holding the envelopes, recipients with their states,
 * attempts, next tries and server fields, the diagnostic notes, the leases of
 * the processes that deliver, and the statistics.
 *
 * Serves host_jobs.cpp (runs of jobs), host_submit.cpp (new messages),
 * host_services.cpp (statistics) and the commands. Message data lives in files
 * under base/queue/data that are durable before their envelope commits.
 * Every statement binds its values; no text from outside becomes SQL.
 *
 * Durability: commits do not wait for the disk one by one (synchronous=NORMAL);
 * what must survive a power loss is made durable by store_sync_wal, one fsync
 * of the write-ahead log shared by every thread that asks while it runs: a new
 * job before store_insert_job returns (the submitter's "queued" is true), and
 * the removal of a job before its data file is deleted (a row never comes back
 * without its data). Leases, run outcomes and statistics ride along with the
 * next fsync; losing one to a power loss repeats a delivery or an attempt and
 * drops nothing. A crash of the process loses nothing at all.
 * One connection per process, used under g_store_mutex; other processes meet
 * through SQLite's locks (busy time-out) and the lease columns.
 * Return contract: 1 (or an id) success, 0 failure.
 */
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "system/host/host.h"

static sqlite3 *g_db = nullptr;
static std::recursive_mutex g_store_mutex;
static std::string g_queue_dir;
static int g_owner_pid = 0;
static uint64_t g_owner_start = 0;

/* store_sync_wal's shared fsync: tickets asked and covered, one run at a time.
 * Never destroyed: a delivery thread may still wait on it while the process
 * exits. */
struct SyncState {
    std::mutex mutex;
    std::condition_variable done;
    uint64_t asked = 0, covered = 0;
    bool running = false;
    ino_t wal_inode = 0; /* the log whose directory entry was made durable */
};

/* sync_state - the shared fsync's state, made on first use. */
static SyncState &sync_state()
{
    static SyncState *state = new SyncState;
    return *state;
}

static const char *const SCHEMA =
    "CREATE TABLE IF NOT EXISTS jobs("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " sender TEXT NOT NULL,"
    " data_file TEXT NOT NULL,"
    " size INTEGER NOT NULL,"
    " created INTEGER NOT NULL,"
    " held INTEGER NOT NULL DEFAULT 0,"
    " kind INTEGER NOT NULL DEFAULT 0,"
    " owner_pid INTEGER NOT NULL DEFAULT 0,"
    " owner_start INTEGER NOT NULL DEFAULT 0,"
    " lease_expiry INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS recipients("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " job_id INTEGER NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,"
    " position INTEGER NOT NULL,"
    " address TEXT NOT NULL,"
    " state INTEGER NOT NULL DEFAULT 0,"
    " attempts INTEGER NOT NULL DEFAULT 0,"
    " next_try INTEGER NOT NULL DEFAULT 0,"
    " last_try INTEGER NOT NULL DEFAULT 0,"
    " server0 TEXT NOT NULL DEFAULT '', server1 TEXT NOT NULL DEFAULT '',"
    " server2 TEXT NOT NULL DEFAULT '', server3 TEXT NOT NULL DEFAULT '',"
    " reported INTEGER NOT NULL DEFAULT 0,"
    " warned INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS recipients_job ON recipients(job_id);"
    "CREATE TABLE IF NOT EXISTS notes("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " job_id INTEGER NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,"
    " recipient_id INTEGER NOT NULL DEFAULT 0,"
    " kind INTEGER NOT NULL,"
    " time INTEGER NOT NULL,"
    " text TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS notes_job ON notes(job_id);"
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

/* Prepared statements are kept for reuse, one per SQL text: parsing them
 * again for every call was most of the cost of the small statements each job
 * makes. A text whose kept statement is in use (a nested use of the same
 * text) gets a statement of its own for that use. Used under g_store_mutex. */
struct KeptStatement {
    sqlite3_stmt *stmt = nullptr;
    bool busy = false;
};
static std::unordered_map<std::string, KeptStatement> g_kept;

/* forget_kept_statements - finalize every kept statement (before closing). */
static void forget_kept_statements()
{
    for (auto &k : g_kept)
        sqlite3_finalize(k.second.stmt);
    g_kept.clear();
}

/* Statement - a prepared statement: a kept one is reset and handed back at
 * the end of its use, any other finalizes itself. */
struct Statement {
    sqlite3_stmt *stmt = nullptr;
    KeptStatement *kept = nullptr;
    explicit Statement(const char *sql)
    {
        if (!g_db)
            return;
        auto it = g_kept.find(sql);
        if (it != g_kept.end() && !it->second.busy) {
            kept = &it->second;
            kept->busy = true;
            stmt = kept->stmt;
            return;
        }
        if (sqlite3_prepare_v3(g_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
            SQLITE_OK) {
            host_log_line("store: cannot prepare statement: %s", sqlite3_errmsg(g_db));
            sqlite3_finalize(stmt);
            stmt = nullptr;
            return;
        }
        if (it == g_kept.end()) {
            try {
                kept = &g_kept[sql];
                kept->stmt = stmt;
                kept->busy = true;
            } catch (...) {
                kept = nullptr;
            }
        }
    }
    ~Statement()
    {
        if (kept) {
            sqlite3_reset(stmt);
            sqlite3_clear_bindings(stmt);
            kept->busy = false;
        } else {
            sqlite3_finalize(stmt);
        }
    }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    Statement &bind(int i, int64_t v)
    {
        if (stmt)
            sqlite3_bind_int64(stmt, i, v);
        return *this;
    }
    Statement &bind(int i, const std::string &v)
    {
        if (stmt)
            sqlite3_bind_text(stmt, i, v.c_str(), (int)v.size(), SQLITE_TRANSIENT);
        return *this;
    }
    /* step - SQLITE_ROW, SQLITE_DONE or an error */
    int step() { return stmt ? sqlite3_step(stmt) : SQLITE_ERROR; }
    bool run() { return step() == SQLITE_DONE; }
    int64_t i64(int c) { return sqlite3_column_int64(stmt, c); }
    std::string text(int c)
    {
        const unsigned char *t = sqlite3_column_text(stmt, c);
        return t ? std::string((const char *)t, (size_t)sqlite3_column_bytes(stmt, c)) : "";
    }
};

/* exec - a statement without results. */
static bool exec(const char *sql)
{
    char *message = nullptr;
    int rc = sqlite3_exec(g_db, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        host_log_line("store: %s failed: %s", sql, message ? message : "?");
        sqlite3_free(message);
        return false;
    }
    return true;
}

/* Transaction - BEGIN IMMEDIATE, rolled back unless committed. */
struct Transaction {
    bool open = false;
    Transaction()
    {
        open = Statement("BEGIN IMMEDIATE").run();
        if (!open)
            host_log_line("store: BEGIN IMMEDIATE failed: %s", sqlite3_errmsg(g_db));
    }
    bool commit()
    {
        if (!open)
            return false;
        open = false;
        if (Statement("COMMIT").run())
            return true;
        host_log_line("store: COMMIT failed: %s", sqlite3_errmsg(g_db));
        Statement("ROLLBACK").run();
        return false;
    }
    ~Transaction()
    {
        if (open && !Statement("ROLLBACK").run())
            host_log_line("store: ROLLBACK failed: %s", sqlite3_errmsg(g_db));
    }
};

/* store_this_owner - pid and start time of this process. */
void store_this_owner(int *pid, uint64_t *start)
{
    int me = (int)getpid();
    if (g_owner_pid != me) {
        g_owner_pid = me;
        g_owner_start = process_start_ticks(me);
    }
    *pid = g_owner_pid;
    *start = g_owner_start;
}

/* store_open - open (and create) the database of base. */
int store_open(const std::string &base, std::string *error)
{
    std::lock_guard<std::recursive_mutex> guard(g_store_mutex);
    if (g_db)
        return 1;
    g_queue_dir = base + "/queue";
    if (!make_directory(g_queue_dir + "/data", 0700)) {
        *error = "cannot create " + g_queue_dir + "/data";
        return 0;
    }
    std::string path = g_queue_dir + "/queue.db";
    if (sqlite3_open_v2(path.c_str(), &g_db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        *error = "cannot open " + path + ": " + (g_db ? sqlite3_errmsg(g_db) : "no memory");
        sqlite3_close(g_db);
        g_db = nullptr;
        return 0;
    }
    sqlite3_busy_timeout(g_db, 10000);
    if (!exec("PRAGMA journal_mode=WAL") || !exec("PRAGMA synchronous=NORMAL") ||
        !exec("PRAGMA foreign_keys=ON") || !exec(SCHEMA)) {
        *error = "cannot set up the queue store " + path + ": " + sqlite3_errmsg(g_db);
        sqlite3_close(g_db);
        g_db = nullptr;
        return 0;
    }
    int pid;
    uint64_t start;
    store_this_owner(&pid, &start);
    return 1;
}

/* store_close - close the database. */
void store_close()
{
    std::lock_guard<std::recursive_mutex> guard(g_store_mutex);
    forget_kept_statements();
    if (g_db)
        sqlite3_close(g_db);
    g_db = nullptr;
}

int store_is_open()
{
    return g_db != nullptr;
}

std::string store_queue_dir()
{
    return g_queue_dir;
}

/* sync_wal_once - fsync the write-ahead log (and, when it is new, its
 * directory entry); 1 when every commit made so far is durable. Without a log
 * file the last checkpoint wrote everything into the database file. */
static int sync_wal_once(const std::string &queue_dir, ino_t *known_inode)
{
    std::string wal = queue_dir + "/queue.db-wal";
    int fd = open(wal.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 1 : 0;
    struct stat st;
    int ok = fstat(fd, &st) == 0 && fdatasync(fd) == 0;
    int saved = errno;
    close(fd);
    errno = saved;
    if (ok && st.st_ino != *known_inode) {
        ok = fsync_directory(wal);
        if (ok)
            *known_inode = st.st_ino;
    }
    return ok;
}

/* store_sync_wal - make every commit this process finished before the call
 * durable. Threads that ask while an fsync runs share the next one; the store
 * lock is not held meanwhile. 1 durable, 0 the fsync failed. */
int store_sync_wal()
{
    std::string queue_dir;
    {
        std::lock_guard<std::recursive_mutex> guard(g_store_mutex);
        if (!g_db)
            return 0;
        queue_dir = g_queue_dir;
    }
    SyncState &sync = sync_state();
    std::unique_lock<std::mutex> lock(sync.mutex);
    uint64_t ticket = ++sync.asked;
    while (sync.covered < ticket) {
        if (sync.running) {
            sync.done.wait(lock);
            continue;
        }
        sync.running = true;
        uint64_t upto = sync.asked;
        ino_t inode = sync.wal_inode;
        lock.unlock();
        int ok = sync_wal_once(queue_dir, &inode);
        int saved = errno;
        lock.lock();
        sync.running = false;
        sync.wal_inode = inode;
        if (ok && upto > sync.covered)
            sync.covered = upto;
        sync.done.notify_all();
        if (!ok) {
            host_log_line("store: cannot fsync the queue store's log: %s", strerror(saved));
            errno = saved;
            return 0;
        }
    }
    return 1;
}

/* store_insert_job - envelope and recipients in one transaction. */
static int64_t insert_job(const std::string &sender, const std::string &data_file, int64_t size,
                          const std::vector<std::string> &recipients, int kind, std::string *error,
                          const std::vector<int64_t> *reported, const std::vector<int64_t> *warned)
{
    std::lock_guard<std::recursive_mutex> guard(g_store_mutex);
    if (!g_db) {
        *error = "the queue store is not open";
        return 0;
    }
    Transaction tx;
    Statement job("INSERT INTO jobs(sender, data_file, size, created, kind) VALUES(?,?,?,?,?)");
    job.bind(1, sender).bind(2, data_file).bind(3, size).bind(4, now_seconds()).bind(5, kind);
    if (!tx.open || !job.run()) {
        *error = std::string("cannot add the job to the queue store: ") + sqlite3_errmsg(g_db);
        return 0;
    }
    int64_t id = sqlite3_last_insert_rowid(g_db);
    int position = 0;
    for (const std::string &r : recipients) {
        Statement rcpt("INSERT INTO recipients(job_id, position, address) VALUES(?,?,?)");
        rcpt.bind(1, id).bind(2, position++).bind(3, r);
        if (!rcpt.run()) {
            *error = std::string("cannot add a recipient: ") + sqlite3_errmsg(g_db);
            return 0;
        }
    }
    for (int pass = 0; pass < 2; pass++) {
        const std::vector<int64_t> *ids = pass == 0 ? reported : warned;
        if (!ids)
            continue;
        for (int64_t r : *ids) {
            Statement u(pass == 0 ? "UPDATE recipients SET reported=1 WHERE id=?"
                                  : "UPDATE recipients SET warned=1 WHERE id=?");
            u.bind(1, r);
            if (!u.run()) {
                *error = std::string("cannot mark a reported recipient: ") + sqlite3_errmsg(g_db);
                return 0;
            }
        }
    }
    if (!tx.commit()) {
        *error = std::string("cannot commit the job: ") + sqlite3_errmsg(g_db);
        return 0;
    }
    return id;
}

/* store_insert_job - the new job, durable before its id is given. A job
 * committed but not made durable stays queued; the caller keeps its data file
 * and reports the failure, so the message may be delivered twice, never lost. */
int64_t store_insert_job(const std::string &sender, const std::string &data_file, int64_t size,
                         const std::vector<std::string> &recipients, int kind, std::string *error,
                         const std::vector<int64_t> *reported, const std::vector<int64_t> *warned)
{
    int64_t id = insert_job(sender, data_file, size, recipients, kind, error, reported, warned);
    if (id && !store_sync_wal()) {
        *error = std::string("cannot make the job durable: ") + strerror(errno);
        return 0;
    }
    return id;
}

/* StoreLock - take the store's lock for the caller's several calls. */
StoreLock::StoreLock()
{
    g_store_mutex.lock();
}

/* ~StoreLock - leave it. */
StoreLock::~StoreLock()
{
    g_store_mutex.unlock();
}

/* load_recipients - the recipients of a job in their order, and its notes. */
static void load_recipients(StoreJob *job, bool with_notes = true)
{
    Statement q("SELECT id, address, state, attempts, next_try, last_try, server0, server1,"
                " server2, server3, reported, warned FROM recipients WHERE job_id=?"
                " ORDER BY position");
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
        job->recipients.push_back(r);
    }
    if (!with_notes)
        return;
    Statement n("SELECT recipient_id, kind, time, text FROM notes WHERE job_id=? ORDER BY id");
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

static const char *const JOB_COLUMNS =
    "SELECT id, sender, data_file, size, created, held, kind, owner_pid, owner_start,"
    " lease_expiry FROM jobs";

/* job_from_row - a job's own columns. */
static StoreJob job_from_row(Statement &q)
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
    return j;
}

/* store_load_job - one job whole. */
int store_load_job(int64_t id, StoreJob *job, bool with_notes)
{
    std::lock_guard<std::recursive_mutex> guard(g_store_mutex);
    if (!g_db)
        return 0;
    std::string sql = std::string(JOB_COLUMNS) + " WHERE id=?";
    Statement q(sql.c_str());
    q.bind(1, id);
    if (q.step() != SQLITE_ROW)
        return 0;
    *job = job_from_row(q);
    load_recipients(job, with_notes);
    return 1;
}

/* store_list_jobs - all jobs whole. */
int store_list_jobs(std::vector<StoreJob> *jobs)
{
    std::lock_guard<std::recursive_mutex> guard(g_store_mutex);
    if (!g_db)
        return 0;
    jobs->clear();
    std::string sql = std::string(JOB_COLUMNS) + " ORDER BY id";
    Statement q(sql.c_str());
    while (q.step() == SQLITE_ROW)
        jobs->push_back(job_from_row(q));
    for (StoreJob &j : *jobs)
        load_recipients(&j);
    return 1;
}

/* store_find_jobs - the jobs of one search kind, oldest first. */
int store_find_jobs(int kind, int64_t now, std::vector<int64_t> *ids)
{
    std::lock_guard<std::recursive_mutex> guard(g_store_mutex);
    ids->clear();
    if (!g_db)
        return 0;
    const char *sql = kind == JOB_FIND_NEVER_TRIED
                          ? "SELECT DISTINCT job_id FROM recipients WHERE state=0 AND attempts=0"
                            " ORDER BY job_id"
                          : "SELECT DISTINCT job_id FROM recipients WHERE state=0 AND attempts>0"
                            " AND next_try<=? ORDER BY job_id";
    Statement q(sql);
    if (kind != JOB_FIND_NEVER_TRIED)
        q.bind(1, now);
    while (q.step() == SQLITE_ROW)
        ids->push_back(q.i64(0));
    return 1;
}

/* owner_alive - the owner pair names a running process. */
static bool owner_alive(int pid, uint64_t start)
{
    if (pid <= 0)
        return false;
    uint64_t ticks = process_start_ticks(pid);
    return ticks != 0 && ticks == start;
}

/* held_by_other - a live process other than this one holds an unexpired lease. */
static bool held_by_other(int pid, uint64_t start, int64_t expiry, int64_t now)
{
    if (pid == 0)
        return false;
    if (pid == g_owner_pid && start == g_owner_start)
        return false;
    return expiry > now && owner_alive(pid, start);
}

/* store_take_lease - take a job for this process. */
int store_take_lease(int64_t id, int64_t lease_seconds)
{
    std::lock_guard<std::recursive_mutex> guard(g_store_mutex);
    if (!g_db)
        return 0;
    int me;
    uint64_t start;
    store_this_owner(&me, &start);
    Transaction tx;
    if (!tx.open)
        return 0;
    Statement q("SELECT owner_pid, owner_start, lease_expiry FROM jobs WHERE id=?");
    q.bind(1, id);
    if (q.step() != SQLITE_ROW)
        return 0;
    int pid = (int)q.i64(0);
    uint64_t owner_start = (uint64_t)q.i64(1);
    int64_t expiry = q.i64(2);
    int64_t now = now_seconds();
    if (pid == me && owner_start == start)
        return 0; /* this process has it open already */
    if (held_by_other(pid, owner_start, expiry, now))
        return 0;
    Statement u("UPDATE jobs SET owner_pid=?, owner_start=?, lease_expiry=? WHERE id=?");
    u.bind(1, me).bind(2, (int64_t)start).bind(3, now + lease_seconds).bind(4, id);
    if (!u.run())
        return 0;
    return tx.commit() ? 1 : 0;
}

/* store_release_lease - give a job back (only when this process holds it). */
int store_release_lease(int64_t id)
{
    std::lock_guard<std::recursive_mutex> guard(g_store_mutex);
    if (!g_db)
        return 0;
    Statement u("UPDATE jobs SET owner_pid=0, owner_start=0, lease_expiry=0"
                " WHERE id=? AND owner_pid=? AND owner_start=?");
    u.bind(1, id).bind(2, g_owner_pid).bind(3, (int64_t)g_owner_start);
    return u.run() ? 1 : 0;
}

/* store_renew_leases - this process's leases run on. */
int store_renew_leases(int64_t lease_seconds)
{
    std::lock_guard<std::recursive_mutex> guard(g_store_mutex);
    if (!g_db)
        return 0;
    Statement u("UPDATE jobs SET lease_expiry=? WHERE owner_pid=? AND owner_start=?");
    u.bind(1, now_seconds() + lease_seconds).bind(2, g_owner_pid).bind(3, (int64_t)g_owner_start);
    return u.run() ? 1 : 0;
}

/* store_release_dead_leases - leases of processes that are gone. */
int store_release_dead_leases()
{
    std::lock_guard<std::recursive_mutex> guard(g_store_mutex);
    if (!g_db)
        return 0;
    std::vector<int64_t> dead;
    {
        Statement q("SELECT id, owner_pid, owner_start FROM jobs WHERE owner_pid<>0");
        while (q.step() == SQLITE_ROW) {
            int pid = (int)q.i64(1);
            uint64_t start = (uint64_t)q.i64(2);
            bool mine = pid == g_owner_pid && start == g_owner_start;
            if (!mine && !owner_alive(pid, start))
                dead.push_back(q.i64(0));
        }
    }
    int released = 0;
    for (int64_t id : dead) {
        Statement u("UPDATE jobs SET owner_pid=0, owner_start=0, lease_expiry=0 WHERE id=?");
        u.bind(1, id);
        if (u.run())
            released++;
    }
    return released;
}

/* store_job_flags - hold and lease bits of a job. */
int32_t store_job_flags(int64_t id)
{
    std::lock_guard<std::recursive_mutex> guard(g_store_mutex);
    if (!g_db)
        return -1;
    Statement q("SELECT held, owner_pid, owner_start, lease_expiry FROM jobs WHERE id=?");
    q.bind(1, id);
    if (q.step() != SQLITE_ROW)
        return -1;
    int32_t flags = 0;
    if (q.i64(0))
        flags |= JOB_FLAG_HELD;
    if (held_by_other((int)q.i64(1), (uint64_t)q.i64(2), q.i64(3), now_seconds()))
        flags |= JOB_FLAG_TAKEN_ELSEWHERE;
    return flags;
}

/* store_make_due - pending recipients of the job due now. */
int store_make_due(int64_t id)
{
    std::lock_guard<std::recursive_mutex> guard(g_store_mutex);
    if (!g_db)
        return 0;
    Statement u("UPDATE recipients SET next_try=? WHERE job_id=? AND state=0");
    u.bind(1, now_seconds()).bind(2, id);
    return u.run() ? 1 : 0;
}

/* store_set_held - set or clear the administrator's hold. */
int store_set_held(int64_t id, int held)
{
    std::lock_guard<std::recursive_mutex> guard(g_store_mutex);
    if (!g_db)
        return 0;
    Statement u("UPDATE jobs SET held=? WHERE id=?");
    u.bind(1, held ? 1 : 0).bind(2, id);
    return u.run() && sqlite3_changes(g_db) == 1;
}

/* store_apply_run - what one run learnt, in one transaction. */
int store_apply_run(int64_t id, const std::vector<RunOutcome> &outcomes,
                    const std::vector<StoreNote> &notes, const HostSettings &settings, int64_t now,
                    std::string *removed_data)
{
    std::lock_guard<std::recursive_mutex> guard(g_store_mutex);
    if (removed_data)
        removed_data->clear();
    if (!g_db)
        return 0;
    int64_t created = 0;
    std::string data_file;
    {
        Statement q("SELECT created, data_file FROM jobs WHERE id=?");
        q.bind(1, id);
        if (q.step() != SQLITE_ROW)
            return 0;
        created = q.i64(0);
        data_file = q.text(1);
    }
    Transaction tx;
    if (!tx.open)
        return 0;
    for (const RunOutcome &o : outcomes) {
        if (o.servers_set) {
            Statement s("UPDATE recipients SET server0=?, server1=?, server2=?, server3=?"
                        " WHERE id=? AND job_id=?");
            s.bind(1, o.servers[0]).bind(2, o.servers[1]).bind(3, o.servers[2]);
            s.bind(4, o.servers[3]).bind(5, o.recipient_id).bind(6, id);
            if (!s.run())
                return 0;
        }
        if (o.status == RCPT_STATUS_ACCEPTED || o.status == RCPT_STATUS_FAILED) {
            Statement s("UPDATE recipients SET state=?, attempts=attempts+1, last_try=?"
                        " WHERE id=? AND job_id=? AND state=0");
            s.bind(1, o.status == RCPT_STATUS_ACCEPTED ? RCPT_DELIVERED : RCPT_FAILED);
            s.bind(2, now).bind(3, o.recipient_id).bind(4, id);
            if (!s.run())
                return 0;
        } else if (o.status == RCPT_STATUS_RETRY) {
            int attempts = 0;
            {
                Statement q("SELECT attempts FROM recipients WHERE id=? AND job_id=? AND state=0");
                q.bind(1, o.recipient_id).bind(2, id);
                if (q.step() != SQLITE_ROW)
                    continue;
                attempts = (int)q.i64(0) + 1;
            }
            int64_t next = now + retry_delay(settings, attempts);
            bool expired = now - created >= settings.queue_lifetime;
            Statement s("UPDATE recipients SET state=?, attempts=?, next_try=?, last_try=?"
                        " WHERE id=? AND job_id=?");
            s.bind(1, expired ? RCPT_FAILED : RCPT_PENDING).bind(2, attempts).bind(3, next);
            s.bind(4, now).bind(5, o.recipient_id).bind(6, id);
            if (!s.run())
                return 0;
            if (expired) {
                Statement n("INSERT INTO notes(job_id, recipient_id, kind, time, text)"
                            " VALUES(?,?,?,?,?)");
                n.bind(1, id).bind(2, o.recipient_id).bind(3, NOTE_RECIPIENT).bind(4, now);
                n.bind(5, "Gave up: the message stayed in the queue longer than the queue "
                          "lifetime of " +
                              std::to_string(settings.queue_lifetime / 3600) + " hours.");
                if (!n.run())
                    return 0;
            }
        }
    }
    for (const StoreNote &note : notes) {
        Statement n("INSERT INTO notes(job_id, recipient_id, kind, time, text) VALUES(?,?,?,?,?)");
        n.bind(1, id).bind(2, note.recipient_id).bind(3, note.kind).bind(4, note.time);
        n.bind(5, note.text);
        if (!n.run())
            return 0;
    }
    bool finished = false;
    if (removed_data) {
        /* nothing pending and no failure to report: the job leaves with this run */
        Statement q("SELECT count(*) FROM recipients WHERE job_id=? AND"
                    " (state=0 OR (state=1 AND reported=0))");
        q.bind(1, id);
        if (q.step() != SQLITE_ROW)
            return 0;
        finished = q.i64(0) == 0;
    }
    if (finished) {
        Statement d("DELETE FROM jobs WHERE id=?");
        d.bind(1, id);
        if (!d.run())
            return 0;
    }
    if (!tx.commit())
        return 0;
    if (finished)
        *removed_data = data_file;
    return 1;
}

/* mark - set a column to 1 for recipients, in one transaction. */
static int mark(const char *sql, const std::vector<int64_t> &ids)
{
    std::lock_guard<std::recursive_mutex> guard(g_store_mutex);
    if (!g_db)
        return 0;
    Transaction tx;
    if (!tx.open)
        return 0;
    for (int64_t r : ids) {
        Statement u(sql);
        u.bind(1, r);
        if (!u.run())
            return 0;
    }
    return tx.commit() ? 1 : 0;
}

int store_mark_reported(const std::vector<int64_t> &ids)
{
    return mark("UPDATE recipients SET reported=1 WHERE id=?", ids);
}

int store_mark_warned(const std::vector<int64_t> &ids)
{
    return mark("UPDATE recipients SET warned=1 WHERE id=?", ids);
}

/* store_delete_job - the job leaves the queue; then its data file goes. */
int store_delete_job(int64_t id)
{
    std::unique_lock<std::recursive_mutex> guard(g_store_mutex);
    if (!g_db)
        return 0;
    std::string data_file;
    {
        Statement q("SELECT data_file FROM jobs WHERE id=?");
        q.bind(1, id);
        if (q.step() != SQLITE_ROW)
            return 0;
        data_file = q.text(0);
    }
    {
        Statement d("DELETE FROM jobs WHERE id=?");
        d.bind(1, id);
        if (!d.run())
            return 0;
    }
    guard.unlock();
    store_remove_data(data_file);
    return 1;
}

/* store_remove_data - the data file of a removed job, once the removal is
 * durable (a row never comes back without its data). */
int store_remove_data(const std::string &data_file)
{
    if (data_file.empty() || data_file.find("..") != std::string::npos)
        return 0;
    std::string path;
    {
        std::lock_guard<std::recursive_mutex> guard(g_store_mutex);
        path = g_queue_dir + "/" + data_file;
    }
    if (!store_sync_wal())
        return 0; /* the file stays; nothing needs it any more */
    return unlink(path.c_str()) == 0 ? 1 : 0;
}

/* store_jobs_needing_finish - candidates for queue_sweep. */
int store_jobs_needing_finish(std::vector<int64_t> *ids)
{
    std::lock_guard<std::recursive_mutex> guard(g_store_mutex);
    ids->clear();
    if (!g_db)
        return 0;
    Statement q("SELECT j.id FROM jobs j WHERE j.owner_pid=0 AND ("
                " EXISTS(SELECT 1 FROM recipients r WHERE r.job_id=j.id AND r.state=1"
                " AND r.reported=0)"
                " OR NOT EXISTS(SELECT 1 FROM recipients r WHERE r.job_id=j.id AND r.state=0))"
                " ORDER BY j.id");
    while (q.step() == SQLITE_ROW)
        ids->push_back(q.i64(0));
    return 1;
}

/* ---- statistics ---- */

/* store_stats_set - find or create a set by name. */
int64_t store_stats_set(const std::string &name)
{
    std::lock_guard<std::recursive_mutex> guard(g_store_mutex);
    if (!g_db)
        return 0;
    {
        Statement q("SELECT id FROM stat_sets WHERE name=?");
        q.bind(1, name);
        if (q.step() == SQLITE_ROW)
            return q.i64(0);
    }
    Statement i("INSERT INTO stat_sets(name, created) VALUES(?,?)");
    i.bind(1, name).bind(2, now_seconds());
    if (!i.run())
        return 0;
    return sqlite3_last_insert_rowid(g_db);
}

/* store_stats_counter - add a counter (kept with its value when it exists). */
int store_stats_counter(int64_t set, int32_t id, const std::string &label)
{
    std::lock_guard<std::recursive_mutex> guard(g_store_mutex);
    if (!g_db)
        return 0;
    Statement i("INSERT INTO stat_counters(set_id, counter_id, label) VALUES(?,?,?)"
                " ON CONFLICT(set_id, counter_id) DO UPDATE SET label=excluded.label");
    i.bind(1, set).bind(2, id).bind(3, label);
    return i.run() ? 1 : 0;
}

/* store_stats_add - add to a counter. */
int store_stats_add(int64_t set, int32_t id, int64_t amount)
{
    std::lock_guard<std::recursive_mutex> guard(g_store_mutex);
    if (!g_db)
        return 0;
    Statement u("UPDATE stat_counters SET value=value+? WHERE set_id=? AND counter_id=?");
    u.bind(1, amount).bind(2, set).bind(3, id);
    return u.run() && sqlite3_changes(g_db) == 1;
}

/* store_stats_list - every set with its counters. */
int store_stats_list(std::vector<StatSet> *sets)
{
    std::lock_guard<std::recursive_mutex> guard(g_store_mutex);
    sets->clear();
    if (!g_db)
        return 0;
    Statement q("SELECT id, name FROM stat_sets ORDER BY id");
    while (q.step() == SQLITE_ROW) {
        StatSet s;
        s.id = q.i64(0);
        s.name = q.text(1);
        sets->push_back(s);
    }
    for (StatSet &s : *sets) {
        Statement c("SELECT counter_id, label, value FROM stat_counters WHERE set_id=?"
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
