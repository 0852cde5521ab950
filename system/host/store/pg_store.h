/*
 * pg_store.h - the queue store in PostgreSQL ([Host] QUEUE_DATABASE), shared
 * by every host that names the same database: envelopes, recipients, notes,
 * the message data (in chunks of bytea), the leases and each host's
 * statistics. Hosts share no file system.
 *
 * Durability: a new job (data and envelope) is one transaction whose commit
 * returns only once the server made it durable (synchronous commit), before
 * add_job gives the id. Claims, renewals and runs' outcomes commit the same
 * way, so that a crash of the server takes back no lease a host acts on and
 * no outcome it reported.
 *
 * Leases: a row per job taken, naming the host (HOST_ID), the machine (its
 * boot id), the process (pid and start time) and an expiry in the database's
 * clock, so that hosts whose clocks differ agree on it. A renewal names the
 * jobs in hand; the process's other lease rows go with it.
 *
 * Hand-out: the host's search claims the next due jobs in one statement
 * (claim_due: SELECT ... FOR UPDATE SKIP LOCKED LIMIT n over the due
 * recipients' indexes), with their recipients and small data in the same
 * round trip; hosts that claim at once take different jobs and wait for none.
 *
 * Fencing: every take-over of a job draws a new lease generation; a run's
 * outcome names the generation it was delivered under and is written in full
 * only while no one took the job since (else only its deliveries), and once:
 * applied again after an answer that was lost, it changes nothing.
 *
 * New jobs: add_job notifies the channel tv_new_jobs as it commits; a host
 * that watches (watch_new_jobs) LISTENs on a connection of its own and offers
 * them to its module at once, so that an idle host takes a job another host
 * queued without waiting for its next poll.
 *
 * The database away: every call fails at once (no new jobs are taken), and
 * one that stops answering fails after QUEUE_TIMEOUT (pg_connection.h); a
 * run's outcome is refused (RUN_NOT_STORED), and the host keeps it
 * (jobs/unstored_runs); statistics counts are kept in memory and added as soon
 * as a connection works again.
 */
#ifndef TV_SYSTEM_HOST_STORE_PG_STORE_H
#define TV_SYSTEM_HOST_STORE_PG_STORE_H

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "system/host/store/lease_owner.h"
#include "system/host/store/pg_pool.h"
#include "system/host/store/queue_store.h"

namespace tolvane::host {

class PgQueueStore : public QueueStore {
public:
    int open(const std::string &base, std::string *error) override;
    int open_for_recovery(const std::string &base, std::string *error) override;
    int create(const std::string &base, std::string *error) override;
    void close() override;
    int is_open() const override;
    int sync_durable() override;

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
    int job_flags_many(const std::vector<int64_t> &ids, std::vector<int32_t> *flags) override;

    OpenResult open_job(int64_t id, int64_t lease_seconds, StoreJob *job) override;
    int claim_jobs(const std::vector<int64_t> &ids, int64_t lease_seconds,
                   std::vector<StoreJob> *claimed) override;
    bool claims_due() const override { return true; }
    int claim_due(const DueClaim &ask, int64_t lease_seconds,
                  std::vector<StoreJob> *claimed) override;
    int take_lease(int64_t id, int64_t lease_seconds) override;
    int release_lease(int64_t id) override;
    int renew_leases(const std::vector<HeldLease> &held, int64_t lease_seconds,
                     std::vector<int64_t> *lost) override;
    int release_dead_leases() override;
    void watch_new_jobs(void (*signal)()) override;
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
    int stats_list_cluster(std::vector<StatSet> *sets) override;

    /* read_chunk - chunk seq of a job's data (the message reader's source). */
    int read_chunk(int64_t id, int seq, std::string *chunk);

    /* deferred_count - statistics counts kept while the database is away
     * (tests and the log). */
    size_t deferred_count() const;

private:
    /* Who this process is in the lease rows. */
    struct Me {
        std::string host, machine;
        LeaseOwner owner;
    };
    /* connect - a connection; the counts kept are added first. */
    PgPool::Handle connect();
    /* prepare - conninfo from the settings, the pool, this process's identity. */
    int prepare(std::string *error);
    int check_schema(PgConnection &c, std::string *error);
    /* lease_of_other - a live lease of another process in a row of the
     * lease columns (machine, pid, start, expiry, database time). */
    bool lease_of_other(const PgResult &r, int row, int column) const;
    bool lease_is_mine(const PgResult &r, int row, int column) const;
    /* job_from_row - a job with its lease from a row of the job columns. */
    StoreJob job_from_row(const PgResult &r, int row) const;
    /* claim - the lease of a job taken in one round trip, the job loaded
     * with it when job is given; why_not_claimed - the reason of a failed
     * claim (and whether a dead lease of this host was cleared). */
    OpenResult claim(PgConnection &c, int64_t id, int64_t lease_seconds, bool check_held,
                     StoreJob *job);
    OpenResult why_not_claimed(PgConnection &c, int64_t id, bool check_held, bool *again);
    PgValues claim_values(int64_t id, int64_t lease_seconds, bool check_held) const;
    /* claimed_jobs - the jobs of a batch claim's three results (the claim,
     * the recipients, the small data), by id. */
    std::map<int64_t, StoreJob> claimed_jobs(const std::vector<PgResult> &r) const;
    void add_recipient(const PgResult &r, int i, StoreJob *job) const;
    void add_recipients(const PgResult &r, StoreJob *job) const;
    /* The database's clock: note_database_time measures it against this
     * host's; to_database and from_database convert a time either way. */
    void note_database_time(int64_t database_now) const;
    int64_t to_database(int64_t t) const;
    int64_t from_database(int64_t t) const;
    void load_rows(PgConnection &c, std::vector<StoreJob> *jobs, bool with_notes);
    int apply_run_on(PgConnection &c, int64_t id, const RunRecord &run, int *removed);
    int release_on(PgConnection &c, int64_t id);
    int stats_add_on(PgConnection &c, int64_t set, int32_t id, int64_t amount);
    int mark(const char *sql, const std::vector<int64_t> &ids);
    int list_sets(const char *sql, bool mine, std::vector<StatSet> *sets);
    /* flush_deferred - add the counts kept. */
    void flush_deferred(PgConnection &c);

    PgPool pool_;
    mutable std::mutex mutex_; /* open_, me_ and the kept items */
    bool open_ = false;
    Me me_;
    std::map<std::pair<int64_t, int32_t>, int64_t> deferred_stats_;
    /* the database's clock less this host's, in seconds */
    mutable std::atomic<int64_t> clock_offset_{0};
    /* watch_loop - LISTEN for new jobs on a connection of its own, calling
     * the signal for each notice; connects again after a loss. */
    void watch_loop();
    void stop_watching();
    std::thread watcher_;
    std::atomic<void (*)()> new_job_signal_{nullptr};
    std::atomic<bool> watching_{false};
};

} // namespace tolvane::host

#endif
