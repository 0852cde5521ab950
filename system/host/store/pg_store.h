/*
 * pg_store.h - the queue store in PostgreSQL ([Host] QUEUE_DATABASE), shared
 * by every host that names the same database: envelopes, recipients, notes,
 * the message data (in chunks of bytea), the leases and each host's
 * statistics. Hosts share no file system.
 *
 * Durability: a new job (data and envelope) is one transaction whose commit
 * returns only once the server made it durable (synchronous commit), before
 * add_job gives the id. Runs' outcomes commit the same way.
 *
 * Leases: a row per job taken, naming the host (HOST_ID), the machine (its
 * boot id), the process (pid and start time) and an expiry in the database's
 * clock, so that hosts whose clocks differ agree on it. A job is taken with

 * Closing a run checks the lease: when another host took the job meanwhile
 * (this one was cut off for longer than LEASE_TIME), only the deliveries of
 * the run are kept, and the other host decides retries and reports.
 *
 * The database away: every call fails at once (no new jobs are taken); the
 * outcome of a run that closes meanwhile, the release of its lease and
 * statistics are kept in memory and applied, in their order, as soon as a
 * connection works again. A process that ends before that loses them, and the
 * job is delivered again once its lease expires: repeated, never lost.
 */
#ifndef TV_SYSTEM_HOST_STORE_PG_STORE_H
#define TV_SYSTEM_HOST_STORE_PG_STORE_H

#include <deque>
#include <map>
#include <mutex>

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
    using QueueStore::find_jobs;
    int find_jobs(int kind, int64_t now, std::vector<FoundJob> *jobs) override;
    int32_t job_flags(int64_t id) override;
    int job_flags_many(const std::vector<int64_t> &ids, std::vector<int32_t> *flags) override;

    OpenResult open_job(int64_t id, int64_t lease_seconds, StoreJob *job) override;
    int claim_jobs(const std::vector<int64_t> &ids, int64_t lease_seconds,
                   std::vector<StoreJob> *claimed) override;
    int take_lease(int64_t id, int64_t lease_seconds) override;
    int release_lease(int64_t id) override;
    int renew_leases(int64_t lease_seconds) override;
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
    int stats_list_cluster(std::vector<StatSet> *sets) override;

    /* read_chunk - chunk seq of a job's data (the message reader's source). */
    int read_chunk(int64_t id, int seq, std::string *chunk);

    /* deferred_count - outcomes, releases and statistics kept while the
     * database is away (tests and the log). */
    size_t deferred_count() const;

private:
    /* Who this process is in the lease rows. */
    struct Me {
        std::string host, machine;
        LeaseOwner owner;
    };
    /* What is kept while the database is away, applied in order. */
    struct Deferred {
        bool release = false; /* false: a run's outcome */
        int64_t id = 0;
        RunRecord run;
        int64_t lease_seconds = 0;
    };

    /* connect - a connection; a recovered one first applies what was kept. */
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
    static void add_recipients(const PgResult &r, StoreJob *job);
    void load_rows(PgConnection &c, std::vector<StoreJob> *jobs, bool with_notes);
    int apply_run_on(PgConnection &c, int64_t id, const RunRecord &run, int *removed);
    int release_on(PgConnection &c, int64_t id);
    int stats_add_on(PgConnection &c, int64_t set, int32_t id, int64_t amount);
    int mark(const char *sql, const std::vector<int64_t> &ids);
    int list_sets(const char *sql, bool mine, std::vector<StatSet> *sets);
    /* flush_deferred - apply what was kept, in order; stops at a failure. */
    void flush_deferred(PgConnection &c);
    void defer(Deferred item);

    PgPool pool_;
    mutable std::mutex mutex_; /* open_, me_ and the kept items */
    bool open_ = false;
    Me me_;
    std::deque<Deferred> deferred_;
    std::map<std::pair<int64_t, int32_t>, int64_t> deferred_stats_;
};

} // namespace tolvane::host

#endif
