/*
 * sqlite_store.h - the queue store in SQLite (WAL) at base/queue/queue.db,
 * with every message's data in a file of its own under base/queue/data,
 * durable before its envelope commits (written in base/queue/incoming and
 * moved there once whole; sqlite_lost_data.cpp keeps what no job names and
 * removes what a finished job left).
 *
 * One connection per process, used under the store's lock; other processes
 * meet through SQLite's locks (busy time-out) and the lease columns.
 *
 * Durability: commits do not wait for the disk one by one; sync_durable, one
 * fsync of the write-ahead log shared by every thread that asks while it runs,
 * makes durable what must survive a power loss: a new job before add_job
 * returns (the submitter's "queued" is true), and the removal of a job before
 * its data file is deleted (a row never comes back without its data; the
 * reaper, data_reaper.h, deletes the files so that nobody waits for it). Leases,
 * run outcomes and statistics ride along with the next fsync; losing one to a
 * power loss repeats a delivery or an attempt and drops nothing. A crash of
 * the process loses nothing at all.
 */
#ifndef TV_SYSTEM_HOST_STORE_SQLITE_STORE_H
#define TV_SYSTEM_HOST_STORE_SQLITE_STORE_H

#include <mutex>
#include <optional>
#include <span>

#include "system/host/store/data_reaper.h"
#include "system/host/store/queue_store.h"
#include "system/host/store/run_batch.h"
#include "system/host/store/sqlite_connection.h"
#include "system/host/store/wal_sync.h"

namespace tolvane::host {

/* write_envelope - the envelope kept beside a job's data, not forced to disk
 * (sqlite_lost_data.cpp); nothing is left when it cannot be written. */
void write_envelope(const std::string &path, const NewJob &job);
/* incoming_name - a name in queue/incoming for data this process writes now. */
std::string incoming_name(unsigned serial);

class SqliteQueueStore : public QueueStore {
public:
    int open(const std::string &base, std::string *error) override;
    int open_for_recovery(const std::string &base, std::string *error) override;
    int open_for_reading(const std::string &base, std::string *error) override;
    void close() override;
    int is_open() const override;
    int sync_durable() override;
    int settle_removed_data() override;
    int check_integrity(std::string *error) override;

    int64_t add_job(const NewJob &job, const std::string &data, std::string *error) override;
    std::unique_ptr<MessageReader> open_message(const StoreJob &job) override;
    int set_aside_orphaned_data(int64_t min_age) override;
    int recover_lost_data(std::vector<std::string> *lines) override;

    int load_job(int64_t id, StoreJob *job, bool with_notes = true) override;
    int list_jobs(std::vector<StoreJob> *jobs) override;
    int select_jobs(const JobQuery &query, JobPage *page) override;
    int tally_queue(const std::vector<int64_t> &ages, int64_t now, QueueTally *tally) override;
    using QueueStore::find_jobs;
    int find_jobs(int kind, int64_t now, std::vector<FoundJob> *jobs) override;
    int32_t job_flags(int64_t id) override;

    OpenResult open_job(int64_t id, int64_t lease_seconds, StoreJob *job) override;
    int claim_jobs(const std::vector<int64_t> &ids, int64_t lease_seconds,
                   std::vector<StoreJob> *claimed) override;
    int take_lease(int64_t id, int64_t lease_seconds) override;
    int release_lease(int64_t id) override;
    int renew_leases(const std::vector<HeldLease> &held, int64_t lease_seconds,
                     std::vector<int64_t> *lost) override;
    int release_dead_leases() override;
    int apply_run(int64_t id, const RunRecord &run, int *removed) override;

    int jobs_needing_finish(std::vector<int64_t> *ids) override;
    int mark_reported(const std::vector<int64_t> &recipient_ids) override;
    int mark_warned(const std::vector<int64_t> &recipient_ids) override;
    int delete_job(int64_t id) override;

    int set_held(int64_t id, int held) override;
    int make_due(int64_t id, const std::string &domain) override;
    int fail_pending(int64_t id, const std::string &note, int64_t now) override;

    int64_t stats_set(const std::string &name) override;
    int stats_counter(int64_t set, int32_t id, const std::string &label) override;
    int stats_add(int64_t set, int32_t id, int64_t amount) override;
    int stats_list(std::vector<StatSet> *sets) override;

private:
    /* Locked - one operation's hold on the store: the store's lock, and
     * whether the database is open under it (an operation on a closed store
     * fails at once). */
    class Locked {
    public:
        explicit Locked(const SqliteQueueStore &store)
            : guard_(store.mutex_), open_(store.db_.is_open())
        {
        }
        explicit operator bool() const { return open_; }

    private:
        std::lock_guard<std::recursive_mutex> guard_;
        bool open_;
    };
    /* Writing - Locked with a transaction begun on the open database: true
     * when it began; rolled back unless committed. */
    class Writing {
    public:
        explicit Writing(SqliteQueueStore &store) : locked_(store)
        {
            if (locked_)
                tx_.emplace(store.db_);
        }
        explicit operator bool() const { return tx_ && tx_->is_open(); }
        bool commit() { return tx_ && tx_->commit(); }

    private:
        Locked locked_;
        std::optional<Transaction> tx_;
    };

    /* open_store - open, refusing an emptied store unless recovering. */
    int open_store(const std::string &base, bool recovering, std::string *error);
    /* open_database - the database at path with its settings and schema; 0
     * with *error (closed again) when it cannot be used. */
    int open_database(const std::string &path, std::string *error);
    /* write_data - a new durable data file for data (its envelope beside it);
     * its name under queue/. */
    int write_data(const NewJob &job, const std::string &data, std::string *name,
                   std::string *error);
    /* sqlite_lost_data.cpp: partial data of ended submissions, an emptied
     * store, data set aside into lost+found. */
    int remove_partial_data();
    bool store_was_emptied(bool database_was_new, std::string *error) const;
    int set_aside(const std::string &name, const char *why);
    int set_aside_unnamed(int64_t min_age, bool spare_live_writers);
    /* insert_job - the job's rows; its sizes and 8-bit mark measured from data. */
    int64_t insert_job(const NewJob &job, const std::string &data_file, const std::string &data,
                       std::string *error);
    /* remove_finished_data - the files the removal journal still names,
     * once that is durable, and their names; the number of files removed. */
    int remove_finished_data();
    /* forget_finished - the journal's names of data files that are gone
     * (paths as handed to the reaper). */
    void forget_finished(const std::vector<std::string> &paths);
    /* remove_data - the data file of a removed job to the reaper, which
     * deletes it once the removal is durable; 0 when it stays. */
    int remove_data(const std::string &data_file);
    /* data_file_of - the data file a job names; the lock is held. */
    bool data_file_of(int64_t id, std::string *data_file, bool *missing = nullptr);
    /* load_rows - a job's recipients and (with_notes) its notes; the lock is held. */
    void load_rows(StoreJob *job, bool with_notes);
    int take_lease_locked(int64_t id, int64_t lease_seconds);
    /* apply_runs - a batch of closed runs in one transaction (run_batch.h). */
    void apply_runs(std::span<QueuedRun *const> runs);
    int mark(const char *sql, const std::vector<int64_t> &ids);

    /* set_queue_dir, queue_dir - queue_dir_ is written under both locks and
     * read under either. */
    void set_queue_dir(const std::string &dir);
    std::string queue_dir() const;

    mutable std::recursive_mutex mutex_;
    SqliteConnection db_;
    mutable std::mutex dir_mutex_;
    std::string queue_dir_;
    bool wire_columns_ = true;   /* the jobs table has wire_size and eight_bit */
    bool orig_column_ = true;    /* the recipients table has orig_address */
    bool subject_column_ = true; /* the jobs table has subject */
    WalSync wal_;
    DataReaper reaper_; /* the data of removed jobs, deleted once that is durable */
    RunBatch batch_;    /* runs closed at the same moment, committed together */
};

} // namespace tolvane::host

#endif
