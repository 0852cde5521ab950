/*
 * timed_store.h - the queue store as the process sees it: every operation of
 * the backend underneath (SQLite or PostgreSQL) counted and timed, with its
 * failures, and a line in the host's log per call while debug lines are
 * asked for (`run --debug`). queue_store.cpp puts every backend inside one;
 * /metrics shows the figures (services/statistics.cpp).
 *
 * The cost of a call is two reads of the steady clock and a few relaxed
 * atomic additions; the figures belong to the process, not to one store
 * object, so a backend installed later counts on in them.
 */
#ifndef TV_SYSTEM_HOST_STORE_TIMED_STORE_H
#define TV_SYSTEM_HOST_STORE_TIMED_STORE_H

#include <array>
#include <cstdint>
#include <memory>

#include "system/host/store/queue_store.h"

namespace tolvane::host {

/* The operations of the store interface, in the order of queue_store.h. */
enum class StoreOp {
    open,
    open_for_recovery,
    open_for_reading,
    create,
    close,
    is_open,
    sync_durable,
    check_integrity,
    settle_removed_data,
    add_job,
    open_message,
    set_aside_orphaned_data,
    recover_lost_data,
    load_job,
    list_jobs,
    select_jobs,
    tally_queue,
    find_jobs,
    job_flags,
    job_flags_many,
    open_job,
    claim_jobs,
    claim_due,
    take_lease,
    release_lease,
    renew_leases,
    watch_new_jobs,
    release_dead_leases,
    apply_run,
    jobs_needing_finish,
    mark_reported,
    mark_warned,
    delete_job,
    set_held,
    make_due,
    fail_pending,
    stats_set,
    stats_counter,
    stats_add,
    stats_list,
    stats_list_cluster,
};
inline constexpr size_t STORE_OP_COUNT = (size_t)StoreOp::stats_list_cluster + 1;

/* store_op_name - the operation's name as the interface spells it. */
const char *store_op_name(StoreOp op);

/* What the process's calls of one operation came to. A call fails when its
 * result says so by the interface's contract (0 for most, OpenResult::Failed,
 * RUN_NOT_STORED or RUN_UNKNOWN, no reader) or when it throws; operations
 * whose result is a count or an answer (job_flags, take_lease, claim_jobs,
 * fail_pending, ...) are timed but never judged failed. */
struct StoreOpFigures {
    uint64_t calls = 0;
    uint64_t failures = 0;
    uint64_t total_ns = 0;
    uint64_t max_ns = 0;
};
/* store_op_figures - every operation's figures as they stand, indexed by StoreOp. */
std::array<StoreOpFigures, STORE_OP_COUNT> store_op_figures();

/* TimedStore - a backend with every call counted and timed. */
class TimedStore : public QueueStore {
public:
    explicit TimedStore(std::unique_ptr<QueueStore> backend);
    /* backend - the store underneath. */
    QueueStore &backend() const { return *backend_; }

    int open(const std::string &base, std::string *error) override;
    int open_for_recovery(const std::string &base, std::string *error) override;
    int open_for_reading(const std::string &base, std::string *error) override;
    int create(const std::string &base, std::string *error) override;
    void close() override;
    int is_open() const override;
    int sync_durable() override;
    int check_integrity(std::string *error) override;
    int settle_removed_data() override;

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
    bool claims_due() const override { return backend_->claims_due(); }
    int claim_due(const DueClaim &ask, int64_t lease_seconds,
                  std::vector<StoreJob> *claimed) override;
    int take_lease(int64_t id, int64_t lease_seconds) override;
    int release_lease(int64_t id) override;
    int renew_leases(const std::vector<HeldLease> &held, int64_t lease_seconds,
                     std::vector<int64_t> *lost) override;
    void watch_new_jobs(void (*signal)()) override;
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

private:
    std::unique_ptr<QueueStore> backend_;
};

} // namespace tolvane::host

#endif
