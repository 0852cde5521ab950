/*
 * pg_store.cpp - the PostgreSQL backend of the queue store (pg_store.h):
 * opening (the URL, this process's identity, the schema), messages and their
 * chunks, reading and selecting jobs, the hand-out of jobs with their lease
 * rows, the runs' outcomes, finishing, administration, statistics per host,
 * and what is kept while the database is away.
 *
 * Times in the database are the database's: a job's arrival, a recipient's
 * last and next try are stored in its clock and given to the host in the
 * host's (the difference is measured with every job read), so that hosts
 * whose clocks differ agree on what is due, as they do on leases.
 *
 * Every statement binds its values; no text from outside becomes SQL. Many
 * rows go in one statement as arrays (unnest), so that a job costs a few
 * round trips whatever its recipients. Return contract: 1 (or an id, a count)
 * success, 0 failure.
 */
#include "system/host/store/pg_store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <unordered_map>

#include "platform/host_interface.h"
#include "system/host/services/host_log.h"
#include "system/host/settings/host_settings.h"
#include "system/host/store/job_query.h"
#include "system/host/store/pg_schema.h"
#include "system/host/store/settled.h"
#include "system/host/store/sql_states.h"
#include "system/host/store/stored_subject.h"
#include "system/host/store/wire_size.h"
#include "system/host/util/clock.h"
#include "system/host/util/files.h"
#include "system/host/util/text.h"

namespace tolvane::host {

/* CHUNK_SIZE - the bytes of message data in one row. */
static const size_t CHUNK_SIZE = 512 * 1024;
/* POOL_SIZE - connections of one process at most. */
static const size_t POOL_SIZE = 8;

/* The columns of a job with its lease: job 0-5, lease 6-10, database time 11,
 * the size as sent and the 8-bit mark 12-13. */
static const char *const JOB_SELECT =
    "SELECT jobs.id, jobs.sender, jobs.size, jobs.created, jobs.held, jobs.kind,"
    " coalesce(l.host,''), coalesce(l.machine,''), coalesce(l.pid,0), coalesce(l.start,0),"
    " coalesce(l.expiry,0), tv_now(), jobs.wire_size, jobs.eight_bit"
    " FROM jobs LEFT JOIN leases l ON l.job_id=jobs.id";
static const int LEASE_COLUMNS = 7; /* machine, pid, start, expiry, now from here */

/* RECIPIENTS_OF_JOB - the rows load_rows reads, for one job. */
static const char *const RECIPIENTS_OF_JOB =
    "SELECT job_id, id, address, state, attempts, next_try, last_try, server0, server1,"
    " server2, server3, reported, warned, orig_address FROM recipients"
    " WHERE job_id = ANY($1::bigint[]) ORDER BY job_id, position";

/* valid_utf8_text - text with every byte that is not part of valid UTF-8
 * replaced by '?' (a diagnostic quoting a server's 8-bit reply must not make
 * a UTF-8 database refuse the whole run). */
static std::string valid_utf8_text(const std::string &in)
{
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        unsigned char c = (unsigned char)in[i];
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = n > 0 && i + n <= in.size() && c != 0;
        for (size_t k = 1; ok && k < n; k++)
            ok = ((unsigned char)in[i + k] >> 6) == 2;
        if (ok && n == 2)
            ok = c >= 0xc2;
        if (!ok) {
            out += '?';
            i++;
            continue;
        }
        out.append(in, i, n);
        i += n;
    }
    return out;
}

/* machine_key - this boot of this machine and the host's HOST_ID: with a pid
 * and its start time it names one process among every host's. Whether the
 * process of a lease still runs is asked only for leases of the same key;
 * two hosts of other names count as two machines even on one (each waits for
 * the other's leases to expire). */
static std::string machine_key()
{
    std::string id;
    read_file("/proc/sys/kernel/random/boot_id", &id);
    id = trim(id);
    return (id.empty() ? std::string("no-boot-id") : id) + "/" + g_host_settings.host_id;
}

/* with_defaults - the URL with a connect time-out, a bound on unanswered
 * sends and the host's name for the server's activity list, unless given. */
static std::string with_defaults(const std::string &url, const std::string &host_id)
{
    std::string out = url;
    auto add = [&out](const char *key, const std::string &value) {
        if (out.find(std::string(key) + "=") != std::string::npos)
            return;
        out += out.find('?') == std::string::npos ? '?' : '&';
        out += std::string(key) + "=" + value;
    };
    add("connect_timeout", "5");
    add("tcp_user_timeout", "20000");
    add("application_name", "tolvane-" + host_id);
    return out;
}

/* answer_wait_ms - the bound on each round trip with the database
 * (QUEUE_TIMEOUT): a database that accepted the connection and then answers
 * nothing fails a call after it, as one that is away does at once. */
static int64_t answer_wait_ms()
{
    return g_host_settings.queue_timeout * 1000;
}

/* PgMessageReader - a job's data, one chunk in memory at a time. */
class PgMessageReader : public MessageReader {
public:
    PgMessageReader(PgQueueStore *store, int64_t id, int chunks, std::string first)
        : store_(store), id_(id), chunks_(chunks), chunk_(std::move(first))
    {
    }
    int32_t read_line(char *buffer, int32_t size) override
    {
        if (!buffer || size < 1)
            return 0;
        int32_t n = 0;
        while (n < size - 1) {
            if (pos_ == chunk_.size() && !next_chunk())
                break;
            char c = chunk_[pos_++];
            buffer[n++] = c;
            if (c == '\n')
                break;
        }
        buffer[n] = 0;
        return n;
    }
    int rewind() override
    {
        if (seq_ != 0) {
            std::string first;
            if (!store_->read_chunk(id_, 0, &first))
                return 0;
            chunk_.swap(first);
            seq_ = 0;
        }
        pos_ = 0;
        return 1;
    }

private:
    /* next_chunk - the following chunk; false at the end or when it cannot
     * be read (the data then ends short, which the module notices). */
    bool next_chunk()
    {
        if (seq_ + 1 >= chunks_)
            return false;
        std::string next;
        if (!store_->read_chunk(id_, seq_ + 1, &next) || next.empty())
            return false;
        chunk_.swap(next);
        seq_++;
        pos_ = 0;
        return true;
    }
    PgQueueStore *store_;
    int64_t id_;
    int chunks_;
    int seq_ = 0;
    std::string chunk_;
    size_t pos_ = 0;
};

/* ---- opening ---- */

/* prepare - the pool for the settings' URL and who this process is. */
int PgQueueStore::prepare(std::string *error)
{
    const std::string &url = g_host_settings.queue_database;
    std::string problem = queue_url_problem(url);
    if (!problem.empty()) {
        *error = problem;
        return 0;
    }
    me_.host = g_host_settings.host_id.empty() ? "localhost" : g_host_settings.host_id;
    me_.machine = machine_key();
    me_.owner = this_lease_owner();
    pool_.configure(with_defaults(url, me_.host), queue_url_shown(url), POOL_SIZE,
                    answer_wait_ms());
    return 1;
}

/* check_schema - the database holds the queue of this version (older ones
 * are brought up to it). */
int PgQueueStore::check_schema(PgConnection &c, std::string *error)
{
    std::string shown = queue_url_shown(g_host_settings.queue_database);
    int version = pg_schema_version(c, error);
    if (version < 0)
        return 0;
    if (version == 0) {
        *error = "the queue database " + shown +
                 " holds no queue yet (tolvane init --queue URL creates it)";
        return 0;
    }
    if (version == PG_SCHEMA_VERSION)
        return 1;
    int before = pg_migrate(c, error);
    if (before < 0)
        return 0;
    host_log_line("queue database %s: schema brought from version %d to %d", shown.c_str(), before,
                  PG_SCHEMA_VERSION);
    return 1;
}

/* open - connect once to check the database, then serve from the pool. */
int PgQueueStore::open(const std::string &base, std::string *error)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (open_)
        return 1;
    if (!prepare(error))
        return 0;
    PgConnection probe;
    std::string why;
    if (!probe.open(with_defaults(g_host_settings.queue_database, me_.host), answer_wait_ms(),
                    &why)) {
        *error = "cannot reach the queue database " +
                 queue_url_shown(g_host_settings.queue_database) + ": " + why;
        pool_.close();
        return 0;
    }
    if (!check_schema(probe, error)) {
        pool_.close();
        return 0;
    }
    PgResult clock = probe.exec("SELECT tv_now()");
    if (clock.ok() && clock.rows() == 1)
        note_database_time(clock.i64(0, 0));
    open_ = true;
    return 1;
}

/* create - the schema made or migrated, then open. */
int PgQueueStore::create(const std::string &base, std::string *error)
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        std::string problem = queue_url_problem(g_host_settings.queue_database);
        if (!problem.empty()) {
            *error = problem;
            return 0;
        }
        PgConnection c;
        std::string why;
        if (!c.open(with_defaults(g_host_settings.queue_database, g_host_settings.host_id),
                    answer_wait_ms(), &why)) {
            *error = "cannot reach the queue database " +
                     queue_url_shown(g_host_settings.queue_database) + ": " + why;
            return 0;
        }
        if (pg_migrate(c, error) < 0)
            return 0;
    }
    return open(base, error);
}

/* close - the counts kept get one more chance, then every connection goes. */
void PgQueueStore::close()
{
    stop_watching();
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!open_)
            return;
    }
    if (deferred_count() > 0) {
        PgPool::Handle c = connect();
        if (deferred_count() > 0)
            host_log_line("queue database: %zu kept statistics count(s) are lost with this "
                          "process",
                          deferred_count());
    }
    std::lock_guard<std::mutex> guard(mutex_);
    open_ = false;
    deferred_stats_.clear();
    pool_.close();
}

int PgQueueStore::is_open() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return open_ ? 1 : 0;
}

/* sync_durable - every durable commit was durable when it returned. */
int PgQueueStore::sync_durable()
{
    return is_open();
}

/* connect - a connection from the pool; kept counts go first. */
PgPool::Handle PgQueueStore::connect()
{
    if (!is_open())
        return PgPool::Handle();
    PgPool::Handle c = pool_.take();
    if (c && deferred_count() > 0)
        flush_deferred(*c);
    return c;
}

/* ---- messages ---- */

/* add_job - envelope, recipients, marks and the first chunk in one statement;
 * further chunks in the same transaction; the commit is durable. */
int64_t PgQueueStore::add_job(const NewJob &job, const std::string &data, std::string *error)
{
    PgPool::Handle c = connect();
    if (!c) {
        *error = "the queue database is not reachable";
        return 0;
    }
    PgTransaction tx(*c, Commit::Durable);
    PgValues v;
    v.add(job.sender).add((int64_t)data.size()).add(to_database(unix_time_now()));
    v.add((int64_t)job.kind);
    v.add(text_array(job.recipients));
    v.add_bytes(data.data(), std::min(data.size(), CHUNK_SIZE));
    v.add(number_array(job.reported)).add(number_array(job.warned));
    v.add(wire_size(data)).add((int64_t)(has_8bit(data) ? 1 : 0));
    v.add(valid_utf8_text(stored_subject(data)));
    std::vector<std::string> originals = job.orig_recipients;
    originals.resize(job.recipients.size());
    v.add(text_array(originals));
    PgResult r =
        c->run("WITH j AS (INSERT INTO jobs(sender, size, created, kind, wire_size, eight_bit,"
               " subject) VALUES($1,$2,$3,$4,$9,$10,$11) RETURNING id),"
               " r AS (INSERT INTO recipients(job_id, position, address, orig_address)"
               " SELECT j.id, t.ord-1, t.a, t.o"
               " FROM j, unnest($5::text[], $12::text[]) WITH ORDINALITY AS t(a, o, ord)),"
               " c AS (INSERT INTO message_chunks(job_id, seq, data) SELECT j.id, 0, $6 FROM j),"
               " m AS (UPDATE recipients SET reported=1 WHERE id = ANY($7::bigint[])),"
               " w AS (UPDATE recipients SET warned=1 WHERE id = ANY($8::bigint[]))"
               " SELECT id, pg_notify('tv_new_jobs', '') FROM j",
               v);
    if (!tx.is_open() || !r.ok() || r.rows() != 1) {
        *error = "cannot add the job to the queue database: " +
                 (c->lost() ? c->error_text() : r.error());
        return 0;
    }
    int64_t id = r.i64(0, 0);
    for (size_t at = CHUNK_SIZE, seq = 1; at < data.size(); at += CHUNK_SIZE, seq++) {
        PgValues cv;
        cv.add(id)
            .add((int64_t)seq)
            .add_bytes(data.data() + at, std::min(CHUNK_SIZE, data.size() - at));
        PgResult cr = c->run("INSERT INTO message_chunks(job_id, seq, data) VALUES($1,$2,$3)", cv);
        if (!cr.ok()) {
            *error = "cannot store the message data: " + (c->lost() ? c->error_text() : cr.error());
            return 0;
        }
    }
    if (!tx.commit()) {
        /* sent but not answered: the server may have committed it */
        *error = c->lost() ? "the queue database did not answer the commit (" + c->error_text() +
                                 "); the message may be queued all the same, and a retry may "
                                 "queue it twice"
                           : "cannot commit the job: " + c->error_text();
        return 0;
    }
    return id;
}

/* read_chunk - one chunk of a job's data. */
int PgQueueStore::read_chunk(int64_t id, int seq, std::string *chunk)
{
    PgPool::Handle c = connect();
    if (!c)
        return 0;
    PgValues v;
    v.add(id).add((int64_t)seq);
    PgResult r = c->run_binary("SELECT data FROM message_chunks WHERE job_id=$1 AND seq=$2", v);
    if (!r.ok() || r.rows() != 1)
        return 0;
    *chunk = r.bytes(0, 0);
    return 1;
}

/* open_message - the reader with the first chunk read already (or come with
 * the job). */
std::unique_ptr<MessageReader> PgQueueStore::open_message(const StoreJob &job)
{
    std::string first;
    if (job.has_data && job.size <= (int64_t)CHUNK_SIZE)
        first = job.data;
    else if (!read_chunk(job.id, 0, &first))
        return nullptr;
    int chunks = job.size <= 0 ? 1 : (int)((job.size + (int64_t)CHUNK_SIZE - 1) / CHUNK_SIZE);
    try {
        return std::make_unique<PgMessageReader>(this, job.id, chunks, std::move(first));
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

/* set_aside_orphaned_data - the data goes with its job: nothing is left over. */
int PgQueueStore::set_aside_orphaned_data(int64_t min_age)
{
    return 0;
}

/* recover_lost_data - nothing is ever set aside here. */
int PgQueueStore::recover_lost_data(std::vector<std::string> *lines)
{
    return 0;
}

/* open_for_recovery - the data lives in the database: nothing can be left
 * without its job, so this is open. */
int PgQueueStore::open_for_recovery(const std::string &base, std::string *error)
{
    return open(base, error);
}

/* ---- reading ---- */

/* note_database_time - the database's now as a statement just gave it: the
 * difference to this host's clock from here on (a second or so of round trip
 * makes no difference to retry times). Both clocks are read in whole seconds,
 * so one measure differs from the last by a second now and then; the kept
 * difference moves only when a measure is further off than that, so that a
 * time written and read back comes back as it was written. */
void PgQueueStore::note_database_time(int64_t database_now) const
{
    if (database_now <= 0)
        return;
    int64_t measured = database_now - unix_time_now();
    int64_t kept = clock_offset_.load(std::memory_order_relaxed);
    if (measured - kept > 1 || kept - measured > 1)
        clock_offset_.store(measured, std::memory_order_relaxed);
}

/* to_database / from_database - a time of this host's clock in the
 * database's and back; 0 (never) stays 0. */
int64_t PgQueueStore::to_database(int64_t t) const
{
    return t == 0 ? 0 : t + clock_offset_.load(std::memory_order_relaxed);
}

int64_t PgQueueStore::from_database(int64_t t) const
{
    return t == 0 ? 0 : t - clock_offset_.load(std::memory_order_relaxed);
}

/* lease_is_mine - the lease columns from column name this process. */
bool PgQueueStore::lease_is_mine(const PgResult &r, int row, int column) const
{
    return r.i64(row, column + 1) != 0 && r.text(row, column) == me_.machine &&
           LeaseOwner{(int)r.i64(row, column + 1), (uint64_t)r.i64(row, column + 2)} == me_.owner;
}

/* lease_of_other - an unexpired lease of another process: on another machine
 * it counts until it expires, on this one while its process runs too. */
bool PgQueueStore::lease_of_other(const PgResult &r, int row, int column) const
{
    LeaseOwner owner{(int)r.i64(row, column + 1), (uint64_t)r.i64(row, column + 2)};
    if (owner.pid == 0 || lease_is_mine(r, row, column))
        return false;
    if (r.i64(row, column + 3) <= r.i64(row, column + 4))
        return false;
    return r.text(row, column) != me_.machine || owner_alive(owner);
}

/* job_from_row - a JOB_SELECT row. */
StoreJob PgQueueStore::job_from_row(const PgResult &r, int row) const
{
    StoreJob j;
    j.id = r.i64(row, 0);
    j.sender = r.text(row, 1);
    j.size = r.i64(row, 2);
    note_database_time(r.i64(row, 11));
    j.created = from_database(r.i64(row, 3));
    j.held = (int)r.i64(row, 4);
    j.kind = (int)r.i64(row, 5);
    j.owner_pid = (int)r.i64(row, 8);
    j.owner_start = (uint64_t)r.i64(row, 9);
    j.lease_expiry = r.i64(row, 10);
    j.lease_live = lease_is_mine(r, row, LEASE_COLUMNS) ? j.lease_expiry > r.i64(row, 11)
                                                        : lease_of_other(r, row, LEASE_COLUMNS);
    j.lease_host = j.lease_live ? r.text(row, 6) : "";
    j.wire_size = r.i64(row, 12);
    j.eight_bit = r.i64(row, 13) != 0;
    return j;
}

/* add_recipient - row i of a RECIPIENTS_OF_JOB result onto the job. */
void PgQueueStore::add_recipient(const PgResult &r, int i, StoreJob *job) const
{
    StoreRecipient rc;
    rc.id = r.i64(i, 1);
    rc.address = r.text(i, 2);
    rc.state = (int)r.i64(i, 3);
    rc.attempts = (int)r.i64(i, 4);
    rc.next_try = from_database(r.i64(i, 5));
    rc.last_try = from_database(r.i64(i, 6));
    for (int s = 0; s < 4; s++)
        rc.servers[s] = r.text(i, 7 + s);
    rc.reported = (int)r.i64(i, 11);
    rc.warned = (int)r.i64(i, 12);
    rc.orig_address = r.text(i, 13);
    job->recipients.push_back(rc);
}

/* add_recipients - every row of a RECIPIENTS_OF_JOB result of one job. */
void PgQueueStore::add_recipients(const PgResult &r, StoreJob *job) const
{
    for (int i = 0; i < r.rows(); i++)
        add_recipient(r, i, job);
}

/* load_rows - the recipients (in their order) and notes of the jobs, two
 * statements for all of them. */
void PgQueueStore::load_rows(PgConnection &c, std::vector<StoreJob> *jobs, bool with_notes)
{
    if (jobs->empty())
        return;
    std::vector<int64_t> ids;
    std::unordered_map<int64_t, size_t> at;
    for (size_t i = 0; i < jobs->size(); i++) {
        ids.push_back((*jobs)[i].id);
        at[(*jobs)[i].id] = i;
    }
    PgValues v;
    v.add(number_array(ids));
    PgResult r = c.run(RECIPIENTS_OF_JOB, v);
    for (int i = 0; i < r.rows(); i++)
        add_recipient(r, i, &(*jobs)[at[r.i64(i, 0)]]);
    if (!with_notes)
        return;
    PgResult n = c.run("SELECT job_id, recipient_id, kind, time, text FROM notes"
                       " WHERE job_id = ANY($1::bigint[]) ORDER BY id",
                       v);
    for (int i = 0; i < n.rows(); i++) {
        StoreNote note;
        note.recipient_id = n.i64(i, 1);
        note.kind = (int)n.i64(i, 2);
        note.time = n.i64(i, 3);
        note.text = n.text(i, 4);
        (*jobs)[at[n.i64(i, 0)]].notes.push_back(note);
    }
}

/* load_job - one job whole. */
int PgQueueStore::load_job(int64_t id, StoreJob *job, bool with_notes)
{
    PgPool::Handle c = connect();
    if (!c)
        return 0;
    PgValues v;
    v.add(id);
    std::string sql = std::string(JOB_SELECT) + " WHERE jobs.id=$1";
    PgResult r = c->run(sql.c_str(), v);
    if (!r.ok() || r.rows() != 1)
        return 0;
    std::vector<StoreJob> one{job_from_row(r, 0)};
    load_rows(*c, &one, with_notes);
    *job = std::move(one[0]);
    return 1;
}

/* list_jobs - every job whole, oldest first. */
int PgQueueStore::list_jobs(std::vector<StoreJob> *jobs)
{
    JobPage page;
    JobQuery all;
    all.with_notes = true;
    if (!select_jobs(all, &page))
        return 0;
    *jobs = std::move(page.jobs);
    return 1;
}

/* add_query_values - the values of a selection, in their order. */
static void add_query_values(PgValues *v, const std::vector<QueryValue> &values)
{
    for (const QueryValue &q : values) {
        if (q.is_text)
            v->add(q.text);
        else
            v->add(q.number);
    }
}

/* select_jobs - the count of the matches, then one page of them. */
int PgQueueStore::select_jobs(const JobQuery &query, JobPage *page)
{
    page->jobs.clear();
    page->total = 0;
    PgPool::Handle c = connect();
    if (!c)
        return 0;
    JobQuery in_database = query; /* arrival times in the database's clock */
    in_database.created_before = to_database(query.created_before);
    in_database.created_after = to_database(query.created_after);
    QueryWhere where = job_query_where(in_database, SqlDialect::Postgres);
    PgValues v;
    add_query_values(&v, where.values);
    std::string count_sql = "SELECT count(*) FROM jobs" + where.sql;
    PgResult count = c->run(count_sql.c_str(), v);
    if (!count.ok())
        return 0;
    page->total = count.i64(0, 0);
    size_t n = where.values.size();
    std::string sql = std::string(JOB_SELECT) + where.sql +
                      job_query_order(query, SqlDialect::Postgres, true) + " LIMIT $" +
                      std::to_string(n + 1) + " OFFSET $" + std::to_string(n + 2);
    if (query.limit > 0)
        v.add((int64_t)query.limit);
    else
        v.add_null();
    v.add((int64_t)query.offset);
    PgResult r = c->run(sql.c_str(), v);
    if (!r.ok())
        return 0;
    for (int i = 0; i < r.rows(); i++)
        page->jobs.push_back(job_from_row(r, i));
    load_rows(*c, &page->jobs, query.with_notes);
    return 1;
}

/* tally_queue - the jobs, the recipients by domain (the pending ones by age,
 * a sum per bucket of arrival times in the database's clock), and each
 * domain's newest note. */
int PgQueueStore::tally_queue(const std::vector<int64_t> &ages, int64_t now, QueueTally *tally)
{
    *tally = QueueTally();
    PgPool::Handle c = connect();
    if (!c)
        return 0;
    PgResult jobs =
        c->run("SELECT count(*), coalesce(sum((held<>0)::int), 0) FROM jobs", PgValues());
    if (!jobs.ok())
        return 0;
    tally->jobs = jobs.i64(0, 0);
    tally->held_jobs = jobs.i64(0, 1);
    std::vector<int64_t> arrivals;
    std::string sql = "SELECT " + tally_columns(ages, now, SqlDialect::Postgres, &arrivals) +
                      " FROM (SELECT " + domain_sql("r.address", SqlDialect::Postgres) +
                      " AS d, r.state, r.attempts, r.reported, j.created FROM recipients r JOIN"
                      " jobs j ON j.id=r.job_id) t GROUP BY d ORDER BY d";
    PgValues v;
    for (int64_t a : arrivals)
        v.add(to_database(a));
    PgResult r = c->run(sql.c_str(), v);
    if (!r.ok())
        return 0;
    std::map<std::string, size_t> at;
    for (int i = 0; i < r.rows(); i++) {
        DomainTally d;
        d.domain = r.text(i, 0);
        d.fresh = r.i64(i, 1);
        d.deferred = r.i64(i, 2);
        d.failed = r.i64(i, 3);
        d.settled = r.i64(i, 4);
        for (size_t b = 0; b < ages.size(); b++)
            d.pending_by_age.push_back(r.i64(i, 5 + (int)b));
        at[d.domain] = tally->domains.size();
        tally->domains.push_back(std::move(d));
    }
    std::string notes = "SELECT DISTINCT ON (d) d, text, time FROM (SELECT " +
                        domain_sql("r.address", SqlDialect::Postgres) +
                        " AS d, n.id, n.text, n.time FROM notes n JOIN recipients r ON"
                        " r.id=n.recipient_id) t ORDER BY d, id DESC";
    PgResult n = c->run(notes.c_str(), PgValues());
    if (!n.ok())
        return 0;
    for (int i = 0; i < n.rows(); i++) {
        auto it = at.find(n.text(i, 0));
        if (it == at.end())
            continue;
        tally->domains[it->second].last_note = n.text(i, 1);
        tally->domains[it->second].last_note_time = from_database(n.i64(i, 2));
    }
    return 1;
}

/* find_jobs - the jobs of one search kind that no other host holds, oldest
 * first. While other hosts deliver from the queue too, the list begins at a
 * place of its own and wraps around, so that the hosts do not all try the
 * same oldest jobs at once and pass over each other's. */
int PgQueueStore::find_jobs(int kind, int64_t now, std::vector<FoundJob> *jobs)
{
    jobs->clear();
    PgPool::Handle c = connect();
    if (!c)
        return 0;
    PgValues v;
    v.add(me_.machine);
    static const std::string never_tried =
        "SELECT DISTINCT ON (r.job_id) r.job_id, r.address FROM recipients r WHERE r.state=" +
        SQL_PENDING +
        " AND r.attempts=0 AND NOT EXISTS(SELECT 1 FROM leases l WHERE"
        " l.job_id=r.job_id AND l.machine<>$1 AND l.expiry > tv_now())"
        " ORDER BY r.job_id";
    static const std::string due =
        "SELECT DISTINCT ON (r.job_id) r.job_id, r.address FROM recipients r WHERE r.state=" +
        SQL_PENDING +
        " AND r.attempts>0 AND"
        " r.next_try<=$2 AND NOT EXISTS(SELECT 1 FROM leases l WHERE l.job_id=r.job_id"
        " AND l.machine<>$1 AND l.expiry > tv_now()) ORDER BY r.job_id";
    const char *sql = never_tried.c_str();
    if (kind != JOB_FIND_NEVER_TRIED) {
        v.add(to_database(now));
        sql = due.c_str();
    }
    PgValues me;
    me.add(me_.machine);
    std::vector<PgResult> r = c->run_together(
        {{sql, v},
         {"SELECT EXISTS(SELECT 1 FROM leases WHERE machine<>$1 AND expiry > tv_now())", me}});
    if (!r[0].ok() || !r[1].ok())
        return 0;
    for (int i = 0; i < r[0].rows(); i++)
        jobs->push_back({r[0].i64(i, 0), r[0].text(i, 1)});
    if (r[1].text(0, 0) == "t" && jobs->size() > 1) {
        static std::atomic<uint64_t> turn{0};
        uint64_t spread = (uint64_t)me_.owner.pid * 2654435761u + turn.fetch_add(1) * 40503u;
        std::rotate(jobs->begin(), jobs->begin() + (std::ptrdiff_t)(spread % jobs->size()),
                    jobs->end());
    }
    return 1;
}

/* job_flags - hold and lease bits of a job. */
int32_t PgQueueStore::job_flags(int64_t id)
{
    PgPool::Handle c = connect();
    if (!c)
        return -1;
    PgValues v;
    v.add(id);
    PgResult r = c->run("SELECT jobs.held, coalesce(l.machine,''), coalesce(l.pid,0),"
                        " coalesce(l.start,0), coalesce(l.expiry,0), tv_now(), jobs.eight_bit"
                        " FROM jobs LEFT JOIN leases l ON l.job_id=jobs.id WHERE jobs.id=$1",
                        v);
    if (!r.ok() || r.rows() != 1)
        return -1;
    int32_t flags = 0;
    if (r.i64(0, 0))
        flags |= JOB_FLAG_HELD;
    if (lease_of_other(r, 0, 1))
        flags |= JOB_FLAG_TAKEN_ELSEWHERE;
    if (r.i64(0, 6))
        flags |= JOB_FLAG_8BIT;
    return flags;
}

/* job_flags_many - the hold, lease and 8-bit bits of every id in one statement. */
int PgQueueStore::job_flags_many(const std::vector<int64_t> &ids, std::vector<int32_t> *flags)
{
    flags->assign(ids.size(), -1);
    PgPool::Handle c = connect();
    if (!c)
        return 0;
    PgValues v;
    v.add(number_array(ids));
    PgResult r = c->run("SELECT jobs.id, jobs.held, coalesce(l.machine,''), coalesce(l.pid,0),"
                        " coalesce(l.start,0), coalesce(l.expiry,0), tv_now(), jobs.eight_bit"
                        " FROM jobs LEFT JOIN leases l ON l.job_id=jobs.id"
                        " WHERE jobs.id = ANY($1::bigint[])",
                        v);
    if (!r.ok())
        return 0;
    std::unordered_map<int64_t, int32_t> found;
    for (int i = 0; i < r.rows(); i++)
        found[r.i64(i, 0)] = (r.i64(i, 1) ? JOB_FLAG_HELD : 0) |
                             (lease_of_other(r, i, 2) ? JOB_FLAG_TAKEN_ELSEWHERE : 0) |
                             (r.i64(i, 7) ? JOB_FLAG_8BIT : 0);
    for (size_t i = 0; i < ids.size(); i++) {
        auto it = found.find(ids[i]);
        if (it != found.end())
            (*flags)[i] = it->second;
    }
    return 1;
}

/* ---- runs ---- */

/* CLAIM - take a job's lease in one statement: the job's row locked without
 * waiting (SELECT ... FOR UPDATE SKIP LOCKED: a row another host is taking or
 * closing is passed over), then a new lease row, or the row of a lease that
 * expired, updated; ON CONFLICT judges the newest version of the lease row,
 * so two hosts can never both take one job. Every take-over draws a new
 * generation into the lease row and the job (the fence of the runs' outcomes).
 * A held job ($7 = 1: the hold counts) or one that is gone gives no row. The job's own columns come
 * back as JOB_SELECT's (they never change but for the hold). claim_sql - the
 * statement for the jobs a condition selects (CLAIM, CLAIM_MANY). */
static std::string claim_sql(const char *which_jobs)
{
    return std::string("WITH c AS (INSERT INTO leases(job_id, host, machine, pid, start, expiry,"
                       " generation) SELECT id, $2, $3, $4, $5, tv_now()+$6,"
                       " nextval('lease_generations') FROM jobs WHERE ") +
           which_jobs +
           " FOR UPDATE SKIP LOCKED"
           " ON CONFLICT(job_id) DO UPDATE SET host=excluded.host, machine=excluded.machine,"
           " pid=excluded.pid, start=excluded.start, expiry=excluded.expiry,"
           " generation=excluded.generation WHERE leases.expiry <= tv_now() RETURNING *),"
           " g AS (UPDATE jobs SET lease_gen=c.generation FROM c WHERE jobs.id=c.job_id"
           " RETURNING jobs.*)"
           " SELECT g.id, g.sender, g.size, g.created, g.held, g.kind, c.host,"
           " c.machine, c.pid, c.start, c.expiry, tv_now(), g.wire_size, g.eight_bit,"
           " c.generation FROM c JOIN g ON g.id=c.job_id";
}
/* CLAIM_GENERATION - the column of a claim's row with the lease's generation. */
static const int CLAIM_GENERATION = 14;
static const std::string CLAIM = claim_sql("id=$1 AND ($7=0 OR held=0)");

/* claim_values - the values of CLAIM for this process. */
PgValues PgQueueStore::claim_values(int64_t id, int64_t lease_seconds, bool check_held) const
{
    PgValues v;
    v.add(id).add(me_.host).add(me_.machine).add((int64_t)me_.owner.pid);
    v.add((int64_t)me_.owner.start).add(lease_seconds).add((int64_t)(check_held ? 1 : 0));
    return v;
}

/* why_not_claimed - why CLAIM gave no row: no such job, held, or taken; a
 * lease of a process of this host that is gone is removed (true: try again). */
OpenResult PgQueueStore::why_not_claimed(PgConnection &c, int64_t id, bool check_held, bool *again)
{
    *again = false;
    PgValues v;
    v.add(id);
    PgResult r = c.run("SELECT jobs.held, coalesce(l.machine,''), coalesce(l.pid,0),"
                       " coalesce(l.start,0), coalesce(l.expiry,0), tv_now()"
                       " FROM jobs LEFT JOIN leases l ON l.job_id=jobs.id WHERE jobs.id=$1",
                       v);
    if (!r.ok())
        return OpenResult::Failed;
    if (r.rows() == 0)
        return OpenResult::NoSuchJob;
    if (check_held && r.i64(0, 0))
        return OpenResult::Held;
    LeaseOwner owner{(int)r.i64(0, 2), (uint64_t)r.i64(0, 3)};
    if (owner.pid != 0 && r.text(0, 1) == me_.machine && !(owner == me_.owner) &&
        !owner_alive(owner)) {
        PgValues d;
        d.add(id).add(me_.machine).add((int64_t)owner.pid).add((int64_t)owner.start);
        *again = c.run("DELETE FROM leases WHERE job_id=$1 AND machine=$2 AND pid=$3 AND"
                       " start=$4",
                       d)
                     .ok();
    }
    return OpenResult::TakenElsewhere;
}

/* claim - the lease taken (and the job loaded when job is given), in one
 * round trip; a dead lease of this host is cleared and the claim made again. */
OpenResult PgQueueStore::claim(PgConnection &c, int64_t id, int64_t lease_seconds, bool check_held,
                               StoreJob *job)
{
    for (int round = 0; round < 2; round++) {
        std::vector<std::pair<const char *, PgValues>> steps;
        steps.emplace_back(CLAIM.c_str(), claim_values(id, lease_seconds, check_held));
        if (job) {
            /* a statement of its own sees what the lease's last holder committed */
            PgValues ids;
            ids.add("{" + std::to_string(id) + "}");
            steps.emplace_back(RECIPIENTS_OF_JOB, ids);
        }
        std::vector<PgResult> r = c.run_together(steps, {}, Commit::Durable);
        if (!r[0].ok() || (job && !r[1].ok()))
            return OpenResult::Failed;
        if (r[0].rows() == 1) {
            if (job) {
                *job = job_from_row(r[0], 0);
                job->lease_generation = r[0].i64(0, CLAIM_GENERATION);
                add_recipients(r[1], job);
            }
            return OpenResult::Opened;
        }
        bool again = false;
        OpenResult why = why_not_claimed(c, id, check_held, &again);
        if (!again)
            return why;
    }
    return OpenResult::TakenElsewhere;
}

/* open_job - lease and job in one round trip. */
OpenResult PgQueueStore::open_job(int64_t id, int64_t lease_seconds, StoreJob *job)
{
    PgPool::Handle c = connect();
    if (!c)
        return OpenResult::Failed;
    return claim(*c, id, lease_seconds, true, job);
}

/* CLAIM_MANY - CLAIM for the jobs of $1 at once, held ones left (the rows
 * locked in the order of their ids, without waiting); RECIPIENTS_OF_MINE and
 * DATA_OF_MINE - the recipients and the whole data of the jobs of $1 whose
 * lease this process ($2-$4) holds, the data only of those of at most $5
 * bytes. As statements of their own they see what the leases' last holders
 * committed. */
static const std::string CLAIM_MANY = claim_sql("id = ANY($1::bigint[]) AND held=0 ORDER BY id");
static const char *const RECIPIENTS_OF_MINE =
    "SELECT r.job_id, r.id, r.address, r.state, r.attempts, r.next_try, r.last_try, r.server0,"
    " r.server1, r.server2, r.server3, r.reported, r.warned, r.orig_address"
    " FROM recipients r JOIN leases l"
    " ON l.job_id=r.job_id WHERE r.job_id = ANY($1::bigint[]) AND l.machine=$2 AND l.pid=$3"
    " AND l.start=$4 ORDER BY r.job_id, r.position";
static const char *const DATA_OF_MINE =
    "SELECT c.job_id::text, c.data FROM message_chunks c JOIN jobs j ON j.id=c.job_id"
    " JOIN leases l ON l.job_id=c.job_id WHERE c.job_id = ANY($1::bigint[]) AND c.seq=0"
    " AND j.size <= $5 AND l.machine=$2 AND l.pid=$3 AND l.start=$4";

/* DATA_WITH_CLAIM - the largest message whose data comes with a batch claim
 * (a batch then holds at most CLAIM_BATCH times this in memory). */
static const int64_t DATA_WITH_CLAIM = 64 * 1024;

/* claim_jobs - the claims, the claimed jobs' recipients and the data of the
 * small ones in three statements and one round trip; a job another host
 * holds is passed over (one of this host's dead processes is released at the
 * next start, or when its lease expires). The jobs come in the order of ids. */
int PgQueueStore::claim_jobs(const std::vector<int64_t> &ids, int64_t lease_seconds,
                             std::vector<StoreJob> *claimed)
{
    claimed->clear();
    PgPool::Handle c = connect();
    if (!c || ids.empty())
        return 0;
    PgValues mine;
    mine.add(number_array(ids)).add(me_.machine).add((int64_t)me_.owner.pid);
    mine.add((int64_t)me_.owner.start);
    PgValues with_size = mine;
    with_size.add(std::min(DATA_WITH_CLAIM, (int64_t)CHUNK_SIZE));
    PgValues claim_values_many;
    claim_values_many.add(number_array(ids)).add(me_.host).add(me_.machine);
    claim_values_many.add((int64_t)me_.owner.pid).add((int64_t)me_.owner.start).add(lease_seconds);
    std::vector<PgResult> r = c->run_together({{CLAIM_MANY.c_str(), claim_values_many},
                                               {RECIPIENTS_OF_MINE, mine},
                                               {DATA_OF_MINE, with_size}},
                                              {false, false, true}, Commit::Durable);
    if (!r[0].ok() || !r[1].ok() || !r[2].ok())
        return 0; /* nothing of the batch committed */
    std::map<int64_t, StoreJob> got = claimed_jobs(r);
    for (int64_t id : ids) {
        auto it = got.find(id);
        if (it != got.end())
            claimed->push_back(std::move(it->second));
    }
    return (int)claimed->size();
}

/* claimed_jobs - the claim's rows with their recipients and data. */
std::map<int64_t, StoreJob> PgQueueStore::claimed_jobs(const std::vector<PgResult> &r) const
{
    std::map<int64_t, StoreJob> got;
    for (int i = 0; i < r[0].rows(); i++) {
        StoreJob job = job_from_row(r[0], i);
        job.lease_generation = r[0].i64(i, CLAIM_GENERATION);
        got.emplace(job.id, std::move(job));
    }
    for (int i = 0; i < r[1].rows(); i++) {
        auto it = got.find(r[1].i64(i, 0));
        if (it != got.end())
            add_recipient(r[1], i, &it->second);
    }
    for (int i = 0; i < r[2].rows(); i++) {
        auto it = got.find(std::strtoll(r[2].bytes(i, 0).c_str(), nullptr, 10));
        if (it == got.end())
            continue;
        it->second.data = r[2].bytes(i, 1);
        it->second.has_data = (int64_t)it->second.data.size() == it->second.size;
    }
    return got;
}

/* The due claim: CLAIM with the jobs chosen in the statement, the next $8
 * of ids above $9 (oldest first) that are not held, not in $7, under no live
 * lease of any process, and that have a due recipient whose domain (as
 * domain_of reads it) is not in $6; their rows are locked without waiting, so hosts that
 * claim at once take different jobs. The ids claimed are kept in the
 * transaction's setting tv.claimed for the two statements that follow (the
 * recipients and the small data, as statements of their own: they see what
 * the leases' last holders committed). due_claim_sql - for the due condition
 * of a search kind (never tried: the index of version 7; retries: that of
 * version 3 and $10, the database's now). */
static std::string due_claim_sql(const std::string &due)
{
    return "WITH c AS (INSERT INTO leases(job_id, host, machine, pid, start, expiry,"
           " generation) SELECT j.id, $1, $2, $3, $4, tv_now()+$5,"
           " nextval('lease_generations') FROM jobs j WHERE j.id > $9 AND j.held=0"
           " AND j.id <> ALL($7::bigint[])"
           " AND EXISTS(SELECT 1 FROM recipients r WHERE r.job_id=j.id AND " +
           due +
           " AND coalesce(lower(rtrim(substring(r.address from '@([^@]*)$'), '>.')), '')"
           " <> ALL($6::text[]) OFFSET 0)"
           " AND NOT EXISTS(SELECT 1 FROM leases l WHERE l.job_id=j.id AND l.expiry > tv_now()"
           " OFFSET 0) ORDER BY j.id LIMIT $8 FOR UPDATE OF j SKIP LOCKED"
           " ON CONFLICT(job_id) DO UPDATE SET host=excluded.host, machine=excluded.machine,"
           " pid=excluded.pid, start=excluded.start, expiry=excluded.expiry,"
           " generation=excluded.generation WHERE leases.expiry <= tv_now() RETURNING *),"
           " g AS (UPDATE jobs SET lease_gen=c.generation FROM c WHERE jobs.id=c.job_id"
           " RETURNING jobs.*),"
           " k AS (SELECT set_config('tv.claimed', coalesce(string_agg(job_id::text, ','), ''),"
           " true) FROM c)"
           " SELECT g.id, g.sender, g.size, g.created, g.held, g.kind, c.host,"
           " c.machine, c.pid, c.start, c.expiry, tv_now(), g.wire_size, g.eight_bit,"
           " c.generation FROM c JOIN g ON g.id=c.job_id CROSS JOIN k";
}
static const std::string CLAIM_DUE_NEW =
    due_claim_sql("r.state=" + SQL_PENDING + " AND r.attempts=0");
static const std::string CLAIM_DUE_RETRY =
    due_claim_sql("r.state=" + SQL_PENDING + " AND r.attempts>0 AND r.next_try<=$10");
/* CLAIMED_IDS - the ids the due claim kept in tv.claimed. */
static const std::string CLAIMED_IDS =
    "string_to_array(coalesce(current_setting('tv.claimed', true), ''), ',')::bigint[]";
static const std::string RECIPIENTS_CLAIMED =
    "SELECT r.job_id, r.id, r.address, r.state, r.attempts, r.next_try, r.last_try, r.server0,"
    " r.server1, r.server2, r.server3, r.reported, r.warned FROM recipients r"
    " WHERE r.job_id = ANY(" +
    CLAIMED_IDS + ") ORDER BY r.job_id, r.position";
static const std::string DATA_CLAIMED =
    "SELECT c.job_id::text, c.data FROM message_chunks c JOIN jobs j ON j.id=c.job_id"
    " WHERE c.job_id = ANY(" +
    CLAIMED_IDS + ") AND c.seq=0 AND j.size <= $1";

/* claim_due - the claim, the recipients and the small data in three
 * statements and one round trip. */
int PgQueueStore::claim_due(const DueClaim &ask, int64_t lease_seconds,
                            std::vector<StoreJob> *claimed)
{
    claimed->clear();
    if (ask.limit == 0)
        return 0;
    PgPool::Handle c = connect();
    if (!c)
        return -1;
    PgValues v;
    v.add(me_.host).add(me_.machine).add((int64_t)me_.owner.pid);
    v.add((int64_t)me_.owner.start).add(lease_seconds);
    v.add(text_array(ask.skip_domains)).add(number_array(ask.skip_ids));
    v.add((int64_t)ask.limit).add(ask.after_id);
    bool retry = ask.kind != JOB_FIND_NEVER_TRIED;
    if (retry)
        v.add(to_database(ask.now));
    PgValues size;
    size.add(std::min(DATA_WITH_CLAIM, (int64_t)CHUNK_SIZE));
    /* planned as a walk over the jobs in the order of their ids, from where
     * it begins, that probes each job's due recipients and lease by index
     * (the subqueries are fenced with OFFSET 0) and stops after the few it
     * takes, whatever the statistics say: a queue filled since they were
     * gathered looked empty to the planner, which then hashed every due
     * recipient and sorted every job, 15 ms for 6,000 */
    static const char *const PLAN_AS_A_WALK =
        "SELECT set_config('enable_seqscan', 'off', true), set_config('enable_sort', 'off', true)";
    std::vector<PgResult> r =
        c->run_together({{PLAN_AS_A_WALK, PgValues()},
                         {retry ? CLAIM_DUE_RETRY.c_str() : CLAIM_DUE_NEW.c_str(), v},
                         {RECIPIENTS_CLAIMED.c_str(), PgValues()},
                         {DATA_CLAIMED.c_str(), size}},
                        {false, false, false, true}, Commit::Durable);
    if (!r[0].ok() || !r[1].ok() || !r[2].ok() || !r[3].ok())
        return -1; /* nothing of the batch committed */
    r.erase(r.begin());
    for (auto &entry : claimed_jobs(r))
        claimed->push_back(std::move(entry.second));
    return (int)claimed->size();
}

/* take_lease - the lease alone (the sweep of finished jobs). */
int PgQueueStore::take_lease(int64_t id, int64_t lease_seconds)
{
    PgPool::Handle c = connect();
    if (!c)
        return 0;
    return claim(*c, id, lease_seconds, false, nullptr) == OpenResult::Opened ? 1 : 0;
}

/* release_on - this process's lease of the job goes. */
int PgQueueStore::release_on(PgConnection &c, int64_t id)
{
    PgValues v;
    v.add(id).add(me_.machine).add((int64_t)me_.owner.pid).add((int64_t)me_.owner.start);
    return c.run("DELETE FROM leases WHERE job_id=$1 AND machine=$2 AND pid=$3 AND start=$4", v)
                   .ok()
               ? 1
               : 0;
}

/* release_lease - given back now; when the database cannot be reached the
 * lease row stays until the next renewal releases it (it names only the
 * jobs in hand) or it expires. */
int PgQueueStore::release_lease(int64_t id)
{
    PgPool::Handle c = connect();
    return c && release_on(*c, id) ? 1 : 0;
}

/* RENEW - the leases of $4 with their generations $5 run on from the
 * database's now; every other lease row of this process ($1-$3) that is more
 * than half a lease old goes (a lease taken a moment ago, by a claim the
 * renewal did not know of yet, stays); the named jobs whose lease is not this
 * one any more come back (d runs to its end though the answer does not read
 * it). */
static const char *const RENEW =
    "WITH h AS (SELECT * FROM unnest($4::bigint[], $5::bigint[]) AS h(id, gen)),"
    " r AS (UPDATE leases l SET expiry=tv_now()+$6 FROM h WHERE l.job_id=h.id AND"
    " l.generation=h.gen AND l.machine=$1 AND l.pid=$2 AND l.start=$3 RETURNING l.job_id),"
    " d AS (DELETE FROM leases l WHERE l.machine=$1 AND l.pid=$2 AND l.start=$3 AND NOT"
    " EXISTS(SELECT 1 FROM h WHERE h.id=l.job_id AND h.gen=l.generation)"
    " AND l.expiry < tv_now() + $6 / 2)"
    " SELECT h.id FROM h WHERE NOT EXISTS(SELECT 1 FROM r WHERE r.job_id=h.id)";

/* renew_leases - the jobs in hand run on, in one durable statement (a
 * renewal lost in a crash of the server would shorten a lease behind this
 * host's back). */
int PgQueueStore::renew_leases(const std::vector<HeldLease> &held, int64_t lease_seconds,
                               std::vector<int64_t> *lost)
{
    lost->clear();
    PgPool::Handle c = connect();
    if (!c)
        return 0;
    std::vector<int64_t> ids, generations;
    for (const HeldLease &h : held) {
        ids.push_back(h.job_id);
        generations.push_back(h.generation);
    }
    PgValues v;
    v.add(me_.machine).add((int64_t)me_.owner.pid).add((int64_t)me_.owner.start);
    v.add(number_array(ids)).add(number_array(generations)).add(lease_seconds);
    std::vector<PgResult> r = c->run_together({{RENEW, v}}, {}, Commit::Durable);
    if (!r[0].ok())
        return 0;
    for (int i = 0; i < r[0].rows(); i++)
        lost->push_back(r[0].i64(i, 0));
    return 1;
}

/* release_dead_leases - leases of this machine's processes that are gone,
 * and every lease that expired. */
int PgQueueStore::release_dead_leases()
{
    PgPool::Handle c = connect();
    if (!c)
        return 0;
    PgValues v;
    v.add(me_.machine);
    PgResult r = c->run("SELECT job_id, pid, start FROM leases WHERE machine=$1", v);
    int released = 0;
    for (int i = 0; i < r.rows(); i++) {
        LeaseOwner owner{(int)r.i64(i, 1), (uint64_t)r.i64(i, 2)};
        if (owner == me_.owner || owner_alive(owner))
            continue;
        PgValues d;
        d.add(r.i64(i, 0)).add(me_.machine).add((int64_t)owner.pid).add((int64_t)owner.start);
        PgResult gone =
            c->run("DELETE FROM leases WHERE job_id=$1 AND machine=$2 AND pid=$3 AND start=$4", d);
        released += (int)gone.affected();
    }
    PgResult expired = c->run("DELETE FROM leases WHERE expiry <= tv_now()", PgValues());
    return released + (int)expired.affected();
}

/* other_lease - SQL true when an unexpired lease of another process holds
 * job $1; the owner to compare with in the placeholders m, p and s. */
static std::string other_lease(const char *m, const char *p, const char *s)
{
    return std::string("EXISTS(SELECT 1 FROM leases l WHERE l.job_id=$1 AND l.expiry > tv_now()"
                       " AND NOT (l.machine=") +
           m + " AND l.pid=" + p + " AND l.start=" + s + "))";
}

/* The statements of a run's outcome, on job $1, under the lease of this
 * process ($2-$4) of generation $5. RUN_MINE holds while the run may write
 * more than deliveries: no one took the job since its lease was taken (the
 * job's generation is still $5) and this generation's outcome is not in yet
 * (applied_gen); a run without a generation ($5 = 0, administration) may while
 * no other process holds an unexpired lease. A recipient's state changes only
 * while it is pending; under a lost lease only as a delivery: the holder of
 * the new lease decides the rest. */
static const std::string RUN_MINE =
    "EXISTS(SELECT 1 FROM jobs WHERE id=$1 AND CASE WHEN $5::bigint=0 THEN NOT " +
    other_lease("$2", "$3", "$4") + " ELSE lease_gen=$5 AND applied_gen<>$5 END)";
/* RUN_LOCK - the job's row locked; whether the lease was lost, and whether
 * this generation's outcome is in already. */
static const std::string RUN_LOCK =
    "SELECT CASE WHEN $5::bigint=0 THEN " + other_lease("$2", "$3", "$4") +
    " ELSE lease_gen<>$5 END, $5<>0 AND applied_gen=$5 FROM jobs WHERE id=$1 FOR UPDATE";
static const std::string RUN_SERVERS =
    "UPDATE recipients r SET server0=u.s0, server1=u.s1, server2=u.s2, server3=u.s3"
    " FROM unnest($6::bigint[], $7::text[], $8::text[], $9::text[], $10::text[])"
    " AS u(id, s0, s1, s2, s3) WHERE r.id=u.id AND r.job_id=$1 AND " +
    RUN_MINE;
static const std::string RUN_STATES =
    "UPDATE recipients r SET state=u.state, attempts=u.attempts, last_try=u.last_try,"
    " next_try=coalesce(u.next_try, r.next_try) FROM unnest($6::bigint[], $7::integer[],"
    " $8::integer[], $9::bigint[], $10::bigint[]) AS u(id, state, attempts, last_try, next_try)"
    " WHERE r.id=u.id AND r.job_id=$1 AND r.state=" +
    SQL_PENDING + " AND (u.state=" + SQL_DELIVERED + " OR " + RUN_MINE + ")";
static const std::string RUN_NOTES =
    "INSERT INTO notes(job_id, recipient_id, kind, time, text) SELECT $1, u.r, u.k, u.t, u.x"
    " FROM unnest($6::bigint[], $7::integer[], $8::bigint[], $9::text[]) WITH ORDINALITY"
    " AS u(r, k, t, x, ord) WHERE " +
    RUN_MINE + " ORDER BY u.ord";
/* The job leaves with this run when, the run's states ($6 ids, $7 states)
 * taken as RUN_STATES would write them, no recipient is pending and no
 * failure is unreported. It is judged before the changes are written: a job
 * that leaves costs its deletion alone, and the later statements find no rows. */
static const std::string RUN_LEAVES =
    "DELETE FROM jobs WHERE id=$1 AND " + RUN_MINE +
    " AND NOT EXISTS(SELECT 1 FROM recipients r LEFT JOIN unnest($6::bigint[], $7::integer[])"
    " AS u(id, state) ON u.id=r.id CROSS JOIN LATERAL (SELECT CASE WHEN r.state=" +
    SQL_PENDING +
    " AND u.id IS NOT NULL THEN u.state ELSE r.state END AS state) e WHERE r.job_id=$1 AND " +
    sql_holds_job("e.state", "r.reported") + ")";
/* RUN_APPLIED - this generation ($2) has its outcome in: applied again, it
 * changes nothing. */
static const char *const RUN_APPLIED =
    "UPDATE jobs SET applied_gen=$2 WHERE id=$1 AND $2::bigint<>0 AND lease_gen=$2";

/* apply_run_on - the run in one durable transaction and one round trip on c:
 * a RunStored value. */
int PgQueueStore::apply_run_on(PgConnection &c, int64_t id, const RunRecord &run, int *removed)
{
    PgValues first;
    first.add(id).add(me_.machine).add((int64_t)me_.owner.pid).add((int64_t)me_.owner.start);
    first.add(run.lease_generation);
    std::vector<int64_t> ids, states, attempts, last_tries, next_tries, server_ids;
    std::vector<bool> has_next;
    std::vector<std::string> servers[4];
    for (const RecipientUpdate &u : run.recipients) {
        if (u.servers_set) {
            server_ids.push_back(u.recipient_id);
            for (int s = 0; s < 4; s++)
                servers[s].push_back(u.servers[s]);
        }
        if (!u.state_set)
            continue;
        ids.push_back(u.recipient_id);
        states.push_back(u.state);
        attempts.push_back(u.attempts);
        last_tries.push_back(to_database(u.last_try));
        next_tries.push_back(to_database(u.next_try.value_or(0)));
        has_next.push_back(u.next_try.has_value());
    }
    std::vector<std::pair<const char *, PgValues>> steps;
    steps.emplace_back(RUN_LOCK.c_str(), first);
    if (run.remove_when_settled) {
        PgValues v = first;
        v.add(number_array(ids)).add(number_array(states));
        steps.emplace_back(RUN_LEAVES.c_str(), v);
    }
    if (!server_ids.empty()) {
        PgValues v = first;
        v.add(number_array(server_ids));
        for (auto &column : servers)
            v.add(text_array(column));
        steps.emplace_back(RUN_SERVERS.c_str(), v);
    }
    if (!ids.empty()) {
        PgValues v = first;
        v.add(number_array(ids)).add(number_array(states)).add(number_array(attempts));
        v.add(number_array(last_tries)).add(number_array(next_tries, &has_next));
        steps.emplace_back(RUN_STATES.c_str(), v);
    }
    if (!run.notes.empty()) {
        std::vector<int64_t> rcpts, kinds, times;
        std::vector<std::string> texts;
        for (const StoreNote &n : run.notes) {
            rcpts.push_back(n.recipient_id);
            kinds.push_back(n.kind);
            times.push_back(n.time);
            texts.push_back(valid_utf8_text(n.text));
        }
        PgValues v = first;
        v.add(number_array(rcpts)).add(number_array(kinds)).add(number_array(times));
        v.add(text_array(texts));
        steps.emplace_back(RUN_NOTES.c_str(), v);
    }
    PgValues generation;
    generation.add(id).add(run.lease_generation);
    steps.emplace_back(RUN_APPLIED, generation);
    std::vector<PgResult> r = c.run_together(steps, {}, Commit::Durable);
    for (const PgResult &step : r)
        if (!step.ok())
            return c.lost() ? RUN_UNKNOWN : RUN_NOT_STORED;
    if (r[0].rows() != 1)
        return RUN_JOB_GONE;
    if (r[0].text(0, 1) == "t")
        return RUN_STORED; /* in already: this was its repetition */
    if (r[0].text(0, 0) == "t") {
        host_log_line("job %s: another process took the job after this one's lease ran out; "
                      "only the deliveries of this run are kept",
                      job_id_text(id).c_str());
        return RUN_FENCED;
    }
    if (removed)
        *removed = run.remove_when_settled && r[1].affected() == 1 ? 1 : 0;
    return RUN_STORED;
}

/* apply_run - applied now, or RUN_NOT_STORED when the database cannot be
 * reached (the caller keeps the run). */
int PgQueueStore::apply_run(int64_t id, const RunRecord &run, int *removed)
{
    if (removed)
        *removed = 0;
    PgPool::Handle c = connect();
    if (!c)
        return RUN_NOT_STORED;
    return apply_run_on(*c, id, run, removed);
}

/* ---- new jobs of other hosts ---- */

/* watch_new_jobs - the watching thread started with the first signal; null
 * stops it. */
void PgQueueStore::watch_new_jobs(void (*signal)())
{
    if (!signal) {
        stop_watching();
        return;
    }
    new_job_signal_ = signal;
    if (!is_open() || watching_.exchange(true))
        return;
    watcher_ = std::thread([this] { watch_loop(); });
}

void PgQueueStore::stop_watching()
{
    new_job_signal_ = nullptr;
    if (!watching_.exchange(false))
        return;
    if (watcher_.joinable())
        watcher_.join();
}

/* watch_loop - one connection that LISTENs; a lost one is made again after
 * a few seconds (the pool says in the log when the database is away). Wakes
 * at least every 200 ms to see whether it should stop. */
void PgQueueStore::watch_loop()
{
    std::string conninfo = with_defaults(g_host_settings.queue_database, me_.host);
    while (watching_.load()) {
        PgConnection c;
        std::string why;
        if (!c.open(conninfo, answer_wait_ms(), &why) || !c.exec("LISTEN tv_new_jobs").ok()) {
            for (int i = 0; i < 15 && watching_.load(); i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            continue;
        }
        while (watching_.load()) {
            int n = c.wait_for_notices(200);
            if (n < 0)
                break;
            void (*signal)() = new_job_signal_.load();
            if (n > 0 && signal)
                signal();
        }
    }
}

/* ---- what is kept while the database is away ---- */

size_t PgQueueStore::deferred_count() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return deferred_stats_.size();
}

/* flush_deferred - the counts kept, one thread at a time; what fails on a
 * lost connection stays for the next time. */
void PgQueueStore::flush_deferred(PgConnection &c)
{
    static std::mutex flushing;
    std::unique_lock<std::mutex> one(flushing, std::try_to_lock);
    if (!one.owns_lock())
        return;
    std::map<std::pair<int64_t, int32_t>, int64_t> counts;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        counts.swap(deferred_stats_);
    }
    for (auto &entry : counts) {
        if (!stats_add_on(c, entry.first.first, entry.first.second, entry.second) && c.lost()) {
            std::lock_guard<std::mutex> guard(mutex_);
            deferred_stats_[entry.first] += entry.second;
        }
    }
}

/* ---- finishing ---- */

/* jobs_needing_finish - candidates for the queue's sweep, without a live lease. */
int PgQueueStore::jobs_needing_finish(std::vector<int64_t> *ids)
{
    ids->clear();
    PgPool::Handle c = connect();
    if (!c)
        return 0;
    static const std::string sql =
        "SELECT j.id FROM jobs j WHERE NOT EXISTS(SELECT 1 FROM leases l WHERE l.job_id=j.id"
        " AND l.expiry > tv_now()) AND " +
        sql_needs_finish("j.id") + " ORDER BY j.id";
    PgResult r = c->run(sql.c_str(), PgValues());
    if (!r.ok())
        return 0;
    for (int i = 0; i < r.rows(); i++)
        ids->push_back(r.i64(i, 0));
    return 1;
}

/* mark - a column set to 1 for the recipients, in one statement. */
int PgQueueStore::mark(const char *sql, const std::vector<int64_t> &ids)
{
    PgPool::Handle c = connect();
    if (!c)
        return 0;
    PgValues v;
    v.add(number_array(ids));
    return c->run(sql, v).ok() ? 1 : 0;
}

int PgQueueStore::mark_reported(const std::vector<int64_t> &ids)
{
    return mark("UPDATE recipients SET reported=1 WHERE id = ANY($1::bigint[])", ids);
}

int PgQueueStore::mark_warned(const std::vector<int64_t> &ids)
{
    return mark("UPDATE recipients SET warned=1 WHERE id = ANY($1::bigint[])", ids);
}

/* delete_job - the job leaves with its data, durably. */
int PgQueueStore::delete_job(int64_t id)
{
    PgPool::Handle c = connect();
    if (!c)
        return 0;
    PgTransaction tx(*c, Commit::Durable);
    PgValues v;
    v.add(id);
    PgResult r = c->run("DELETE FROM jobs WHERE id=$1", v);
    return tx.is_open() && r.ok() && r.affected() == 1 && tx.commit() ? 1 : 0;
}

/* ---- administration ---- */

int PgQueueStore::set_held(int64_t id, int held)
{
    PgPool::Handle c = connect();
    if (!c)
        return 0;
    PgValues v;
    v.add((int64_t)(held ? 1 : 0)).add(id);
    PgResult r = c->run("UPDATE jobs SET held=$1 WHERE id=$2", v);
    return r.ok() && r.affected() == 1 ? 1 : 0;
}

int PgQueueStore::make_due(int64_t id, const std::string &domain)
{
    PgPool::Handle c = connect();
    if (!c)
        return 0;
    PgValues v;
    v.add(id);
    std::string sql =
        "UPDATE recipients SET next_try=tv_now() WHERE job_id=$1 AND state=" + SQL_PENDING;
    if (!domain.empty()) {
        sql += " AND address ILIKE $2 ESCAPE '\\'";
        v.add(like_pattern("%@", domain, ""));
    }
    return c->run(sql.c_str(), v).ok() ? 1 : 0;
}

/* fail_pending - pending recipients failed with the note, in their order, in
 * one durable statement; the number failed. */
int PgQueueStore::fail_pending(int64_t id, const std::string &note, int64_t now)
{
    PgPool::Handle c = connect();
    if (!c)
        return 0;
    PgTransaction tx(*c, Commit::Durable);
    PgValues v;
    v.add(id).add(to_database(now)).add((int64_t)NOTE_RECIPIENT).add(valid_utf8_text(note));
    static const std::string sql = "WITH f AS (UPDATE recipients SET state=" + SQL_FAILED +
                                   ", last_try=$2 WHERE job_id=$1 AND state=" + SQL_PENDING +
                                   " RETURNING id, position)"
                                   " INSERT INTO notes(job_id, recipient_id, kind, time, text)"
                                   " SELECT $1, f.id, $3, $2, $4 FROM f ORDER BY f.position";
    PgResult r = c->run(sql.c_str(), v);
    if (!tx.is_open() || !r.ok() || !tx.commit())
        return 0;
    return (int)r.affected();
}

/* ---- statistics ---- */

/* stats_set - this host's set of the name, made on first use. */
int64_t PgQueueStore::stats_set(const std::string &name)
{
    PgPool::Handle c = connect();
    if (!c)
        return 0;
    PgValues v;
    v.add(me_.host).add(name).add(unix_time_now());
    PgResult r = c->run("INSERT INTO stat_sets(host, name, created) VALUES($1,$2,$3)"
                        " ON CONFLICT(host, name) DO UPDATE SET name=excluded.name RETURNING id",
                        v);
    return r.ok() && r.rows() == 1 ? r.i64(0, 0) : 0;
}

int PgQueueStore::stats_counter(int64_t set, int32_t id, const std::string &label)
{
    PgPool::Handle c = connect();
    if (!c)
        return 0;
    PgValues v;
    v.add(set).add((int64_t)id).add(valid_utf8_text(label));
    return c->run("INSERT INTO stat_counters(set_id, counter_id, label) VALUES($1,$2,$3)"
                  " ON CONFLICT(set_id, counter_id) DO UPDATE SET label=excluded.label",
                  v)
                   .ok()
               ? 1
               : 0;
}

int PgQueueStore::stats_add_on(PgConnection &c, int64_t set, int32_t id, int64_t amount)
{
    PgValues v;
    v.add(amount).add(set).add((int64_t)id);
    PgResult r =
        c.run("UPDATE stat_counters SET value=value+$1 WHERE set_id=$2 AND counter_id=$3", v);
    return r.ok() && r.affected() == 1 ? 1 : 0;
}

/* stats_add - added now, or kept until the database is back. */
int PgQueueStore::stats_add(int64_t set, int32_t id, int64_t amount)
{
    if (!is_open())
        return 0;
    PgPool::Handle c = connect();
    if (c && stats_add_on(*c, set, id, amount))
        return 1;
    if (c && !c->lost())
        return 0;
    std::lock_guard<std::mutex> guard(mutex_);
    deferred_stats_[{set, id}] += amount;
    return 1;
}

/* list_sets - the sets a statement selects with their counters. */
int PgQueueStore::list_sets(const char *sql, bool mine, std::vector<StatSet> *sets)
{
    sets->clear();
    PgPool::Handle c = connect();
    if (!c)
        return 0;
    PgValues v;
    if (mine)
        v.add(me_.host);
    PgResult r = c->run(sql, v);
    if (!r.ok())
        return 0;
    for (int i = 0; i < r.rows(); i++) {
        int64_t set = r.i64(i, 0);
        if (sets->empty() || sets->back().id != set) {
            StatSet s;
            s.id = set;
            s.host = r.text(i, 1);
            s.name = r.text(i, 2);
            sets->push_back(s);
        }
        if (r.is_null(i, 3))
            continue;
        StatCounter counter;
        counter.id = (int32_t)r.i64(i, 3);
        counter.label = r.text(i, 4);
        counter.value = r.i64(i, 5);
        sets->back().counters.push_back(counter);
    }
    return 1;
}

int PgQueueStore::stats_list(std::vector<StatSet> *sets)
{
    return list_sets("SELECT s.id, s.host, s.name, c.counter_id, c.label, c.value FROM stat_sets s"
                     " LEFT JOIN stat_counters c ON c.set_id=s.id WHERE s.host=$1"
                     " ORDER BY s.id, c.counter_id",
                     true, sets);
}

int PgQueueStore::stats_list_cluster(std::vector<StatSet> *sets)
{
    return list_sets("SELECT s.id, s.host, s.name, c.counter_id, c.label, c.value FROM stat_sets s"
                     " LEFT JOIN stat_counters c ON c.set_id=s.id ORDER BY s.host, s.id,"
                     " c.counter_id",
                     false, sets);
}

} // namespace tolvane::host
