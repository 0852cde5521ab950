/*
 * timed_store.cpp - every call of the queue store counted and timed
 * (timed_store.h): the process's figures per operation, and the forwarding
 * of each operation to the backend through one timed call.
 *
 * Serves queue_store.cpp (which wraps every backend) and /metrics. Owns the
 * figures; nothing here changes what an operation does or returns.
 */
#include "system/host/store/timed_store.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <utility>

#include "system/host/services/host_log.h"

namespace tolvane::host {

namespace {

// Wraps a backend store so that a forwarded operation leaves its count, failures, total time and
// longest time in process-wide atomics. A forwarding method puts a Call on its stack, runs the
// backend and, where some result means failure, passes that result through failed_on; the Call's
// destructor then hands the elapsed time to record, which adds it to g_figures. store_op_figures
// and store_op_name read numbers and names back out. StoreOp is the shared index into both arrays,
// so the names here must stand in the order of its enumerators.
constexpr std::array<const char *, STORE_OP_COUNT> OP_NAMES = {
    "open",
    "open_for_recovery",
    "open_for_reading",
    "create",
    "close",
    "is_open",
    "sync_durable",
    "check_integrity",
    "settle_removed_data",
    "add_job",
    "open_message",
    "set_aside_orphaned_data",
    "recover_lost_data",
    "load_job",
    "list_jobs",
    "select_jobs",
    "tally_queue",
    "find_jobs",
    "job_flags",
    "job_flags_many",
    "open_job",
    "claim_jobs",
    "claim_due",
    "take_lease",
    "release_lease",
    "renew_leases",
    "watch_new_jobs",
    "release_dead_leases",
    "apply_run",
    "jobs_needing_finish",
    "mark_reported",
    "mark_warned",
    "delete_job",
    "set_held",
    "make_due",
    "fail_pending",
    "stats_set",
    "stats_counter",
    "stats_add",
    "stats_list",
    "stats_list_cluster",
};
// A list that is too short leaves null pointers at the end of the array, which this catches; one
// that is too long does not compile at all. Two swapped names pass both checks, so a new
// operation's name has to be put at its enumerator's position by hand.
static_assert(OP_NAMES.back() != nullptr, "a name for every operation");

/* The figures of one operation, added to by every thread that calls it. */
struct LiveFigures {
    // The four fields are separate atomics with no lock around them, so threads in different
    // operations, or in the same one, add without waiting for each other.
    std::atomic<uint64_t> calls{0};
    std::atomic<uint64_t> failures{0};
    std::atomic<uint64_t> total_ns{0};
    // A high-water mark: it only rises while the process runs, so one slow call stays visible in
    // it.
    std::atomic<uint64_t> max_ns{0};
};
// Static storage, shared by every TimedStore in the process; two wrapped stores add to the same
// figures.
std::array<LiveFigures, STORE_OP_COUNT> g_figures;

/* record - one call of op that took ns, failed or not; its debug line. */
void record(StoreOp op, uint64_t ns, bool failed)
{
    // op is used as an index without a range check, so it must be a real operation and not the
    // count.
    LiveFigures &f = g_figures[(size_t)op];
    // Relaxed order is enough because no other data is published through these counters; each
    // addition is still atomic, so none is lost.
    f.calls.fetch_add(1, std::memory_order_relaxed);
    f.total_ns.fetch_add(ns, std::memory_order_relaxed);
    if (failed)
        f.failures.fetch_add(1, std::memory_order_relaxed);
    uint64_t longest = f.max_ns.load(std::memory_order_relaxed);
    // Raises the maximum without a lock. When the exchange fails, longest is reloaded with the
    // current value and compared again. With ns 9 and longest 5, a thread that stores 7 first
    // causes another try, which writes 9; one that stores 12 first ends the loop and 12 stays.
    while (ns > longest &&
           !f.max_ns.compare_exchange_weak(longest, ns, std::memory_order_relaxed)) {
    }
    // Checked first so that the line is formatted only while debug logging is on. Dividing by 1e6
    // turns nanoseconds into milliseconds: 1500000 ns prints as 1.500 ms.
    if (g_log_debug.load(std::memory_order_relaxed))
        host_log_line("store: %s took %.3f ms%s", store_op_name(op), (double)ns / 1e6,
                      failed ? ", failed" : "");
}

/* Call - one call of an operation, timed from its start to the end of its
 * scope; failed when its result says so or when it ends by an exception. */
class Call {
public:
    // Remembers how many exceptions are already in flight, so that a call made from a destructor
    // during unwinding is not taken for a failed one.
    explicit Call(StoreOp op)
        : op_(op), start_(std::chrono::steady_clock::now()), exceptions_(std::uncaught_exceptions())
    {
    }
    ~Call()
    {
        // The clock is read before record runs, so the time spent on the figures and the log line
        // is not part of the measurement. A steady clock keeps changes of the system time out of
        // it.
        auto took = std::chrono::steady_clock::now() - start_;
        // A count above the remembered one means that this scope is being left by a new exception.
        // If it was 1 at the start and is 1 now, the call itself did not throw; 2 marks it failed
        // even though failed_on never ran.
        record(op_, (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(took).count(),
               failed_ || std::uncaught_exceptions() > exceptions_);
    }
    // A copy would record the same call a second time from its own destructor.
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;

    /* failed_on - value, which fails the call when it is failure. */
    template <typename Result>
    Result failed_on(Result value, Result failure)
    {
        // Assigns rather than accumulates, so the last use in a scope decides. In a return
        // statement it runs before the Call's destructor, which therefore sees the outcome.
        failed_ = value == failure;
        return value;
    }

private:
    StoreOp op_;
    std::chrono::steady_clock::time_point start_;
    int exceptions_;
    bool failed_ = false;
};

} // namespace

const char *store_op_name(StoreOp op)
{
    // Points to a string literal, so the caller may keep it and must not free it.
    return OP_NAMES[(size_t)op];
}

std::array<StoreOpFigures, STORE_OP_COUNT> store_op_figures()
{
    // Not one consistent snapshot: calls may finish between the loads, so a call can already be in
    // calls while its time is not yet in total_ns. An average taken from them can be slightly off
    // under load.
    std::array<StoreOpFigures, STORE_OP_COUNT> out;
    for (size_t i = 0; i < STORE_OP_COUNT; i++) {
        const LiveFigures &f = g_figures[i];
        out[i] = {
            f.calls.load(std::memory_order_relaxed), f.failures.load(std::memory_order_relaxed),
            f.total_ns.load(std::memory_order_relaxed), f.max_ns.load(std::memory_order_relaxed)};
    }
    return out;
}

// Takes ownership of the backend, which must not be null: the methods below use it unchecked.
TimedStore::TimedStore(std::unique_ptr<QueueStore> backend) : backend_(std::move(backend)) {}

/* ---- opening ---- */

int TimedStore::open(const std::string &base, std::string *error)
{
    Call call(StoreOp::open);
    return call.failed_on(backend_->open(base, error), 0);
}

int TimedStore::open_for_recovery(const std::string &base, std::string *error)
{
    Call call(StoreOp::open_for_recovery);
    return call.failed_on(backend_->open_for_recovery(base, error), 0);
}

int TimedStore::open_for_reading(const std::string &base, std::string *error)
{
    Call call(StoreOp::open_for_reading);
    return call.failed_on(backend_->open_for_reading(base, error), 0);
}

int TimedStore::create(const std::string &base, std::string *error)
{
    Call call(StoreOp::create);
    return call.failed_on(backend_->create(base, error), 0);
}

void TimedStore::close()
{
    Call call(StoreOp::close);
    backend_->close();
}

int TimedStore::is_open() const
{
    Call call(StoreOp::is_open);
    // A closed store is a normal answer, so 0 is not counted as a failure here.
    return backend_->is_open();
}

int TimedStore::sync_durable()
{
    Call call(StoreOp::sync_durable);
    return call.failed_on(backend_->sync_durable(), 0);
}

int TimedStore::check_integrity(std::string *error)
{
    Call call(StoreOp::check_integrity);
    return call.failed_on(backend_->check_integrity(error), 0);
}

int TimedStore::settle_removed_data()
{
    Call call(StoreOp::settle_removed_data);
    return call.failed_on(backend_->settle_removed_data(), 0);
}

/* ---- messages ---- */

int64_t TimedStore::add_job(const NewJob &job, const std::string &data, std::string *error)
{
    Call call(StoreOp::add_job);
    // The cast gives both arguments one type; a plain 0 is an int and the template's Result could
    // not be deduced.
    return call.failed_on(backend_->add_job(job, data, error), (int64_t)0);
}

std::unique_ptr<MessageReader> TimedStore::open_message(const StoreJob &job)
{
    Call call(StoreOp::open_message);
    std::unique_ptr<MessageReader> reader = backend_->open_message(job);
    // Only the outcome of the null test goes through failed_on, so the reader stays in its local
    // variable and moves out to the caller.
    call.failed_on(reader == nullptr, true);
    return reader;
}

int TimedStore::set_aside_orphaned_data(int64_t min_age)
{
    Call call(StoreOp::set_aside_orphaned_data);
    // The result is passed on unjudged; only an exception counts this operation as failed.
    return backend_->set_aside_orphaned_data(min_age);
}

int TimedStore::recover_lost_data(std::vector<std::string> *lines)
{
    Call call(StoreOp::recover_lost_data);
    return backend_->recover_lost_data(lines);
}

/* ---- reading ---- */

int TimedStore::load_job(int64_t id, StoreJob *job, bool with_notes)
{
    Call call(StoreOp::load_job);
    return call.failed_on(backend_->load_job(id, job, with_notes), 0);
}

int TimedStore::list_jobs(std::vector<StoreJob> *jobs)
{
    Call call(StoreOp::list_jobs);
    return call.failed_on(backend_->list_jobs(jobs), 0);
}

int TimedStore::select_jobs(const JobQuery &query, JobPage *page)
{
    Call call(StoreOp::select_jobs);
    return call.failed_on(backend_->select_jobs(query, page), 0);
}

int TimedStore::tally_queue(const std::vector<int64_t> &ages, int64_t now, QueueTally *tally)
{
    Call call(StoreOp::tally_queue);
    return call.failed_on(backend_->tally_queue(ages, now, tally), 0);
}

int TimedStore::find_jobs(int kind, int64_t now, std::vector<FoundJob> *jobs)
{
    Call call(StoreOp::find_jobs);
    return call.failed_on(backend_->find_jobs(kind, now, jobs), 0);
}

int32_t TimedStore::job_flags(int64_t id)
{
    Call call(StoreOp::job_flags);
    // No flags value is singled out as a failure, so a result of 0 leaves the failure count alone.
    return backend_->job_flags(id);
}

int TimedStore::job_flags_many(const std::vector<int64_t> &ids, std::vector<int32_t> *flags)
{
    Call call(StoreOp::job_flags_many);
    return call.failed_on(backend_->job_flags_many(ids, flags), 0);
}

/* ---- runs ---- */

OpenResult TimedStore::open_job(int64_t id, int64_t lease_seconds, StoreJob *job)
{
    Call call(StoreOp::open_job);
    // Other results than Failed count as successful calls, even when the job was not opened.
    return call.failed_on(backend_->open_job(id, lease_seconds, job), OpenResult::Failed);
}

int TimedStore::claim_jobs(const std::vector<int64_t> &ids, int64_t lease_seconds,
                           std::vector<StoreJob> *claimed)
{
    Call call(StoreOp::claim_jobs);
    return backend_->claim_jobs(ids, lease_seconds, claimed);
}

int TimedStore::claim_due(const DueClaim &ask, int64_t lease_seconds,
                          std::vector<StoreJob> *claimed)
{
    Call call(StoreOp::claim_due);
    // Failure is -1 here, unlike the 0 of most neighbours, so claiming nothing is not counted as
    // failed.
    return call.failed_on(backend_->claim_due(ask, lease_seconds, claimed), -1);
}

int TimedStore::take_lease(int64_t id, int64_t lease_seconds)
{
    Call call(StoreOp::take_lease);
    return backend_->take_lease(id, lease_seconds);
}

int TimedStore::release_lease(int64_t id)
{
    Call call(StoreOp::release_lease);
    return call.failed_on(backend_->release_lease(id), 0);
}

int TimedStore::renew_leases(const std::vector<HeldLease> &held, int64_t lease_seconds,
                             std::vector<int64_t> *lost)
{
    Call call(StoreOp::renew_leases);
    return call.failed_on(backend_->renew_leases(held, lease_seconds, lost), 0);
}

void TimedStore::watch_new_jobs(void (*signal)())
{
    Call call(StoreOp::watch_new_jobs);
    // Times just the handing over of signal; nothing that happens after the backend returns is
    // measured.
    backend_->watch_new_jobs(signal);
}

int TimedStore::release_dead_leases()
{
    Call call(StoreOp::release_dead_leases);
    return backend_->release_dead_leases();
}

int TimedStore::apply_run(int64_t id, const RunRecord &run, int *removed)
{
    Call call(StoreOp::apply_run);
    int stored = backend_->apply_run(id, run, removed);
    // Two results mean failure, so the combined test is compared with true and the stored code
    // itself is returned unchanged.
    call.failed_on(stored == RUN_NOT_STORED || stored == RUN_UNKNOWN, true);
    return stored;
}

/* ---- finishing ---- */

int TimedStore::jobs_needing_finish(std::vector<int64_t> *ids)
{
    Call call(StoreOp::jobs_needing_finish);
    return call.failed_on(backend_->jobs_needing_finish(ids), 0);
}

int TimedStore::mark_reported(const std::vector<int64_t> &recipient_ids)
{
    Call call(StoreOp::mark_reported);
    return call.failed_on(backend_->mark_reported(recipient_ids), 0);
}

int TimedStore::mark_warned(const std::vector<int64_t> &recipient_ids)
{
    Call call(StoreOp::mark_warned);
    return call.failed_on(backend_->mark_warned(recipient_ids), 0);
}

int TimedStore::delete_job(int64_t id)
{
    Call call(StoreOp::delete_job);
    return call.failed_on(backend_->delete_job(id), 0);
}

/* ---- administration ---- */

int TimedStore::set_held(int64_t id, int held)
{
    Call call(StoreOp::set_held);
    return call.failed_on(backend_->set_held(id, held), 0);
}

int TimedStore::make_due(int64_t id, const std::string &domain)
{
    Call call(StoreOp::make_due);
    return call.failed_on(backend_->make_due(id, domain), 0);
}

int TimedStore::fail_pending(int64_t id, const std::string &note, int64_t now)
{
    Call call(StoreOp::fail_pending);
    // Unlike make_due, a result of 0 is not counted as a failure here.
    return backend_->fail_pending(id, note, now);
}

/* ---- statistics ---- */

int64_t TimedStore::stats_set(const std::string &name)
{
    Call call(StoreOp::stats_set);
    // 0 is the failure value, so a usable set number is never 0; the cast matches the 64-bit
    // result as in add_job.
    return call.failed_on(backend_->stats_set(name), (int64_t)0);
}

int TimedStore::stats_counter(int64_t set, int32_t id, const std::string &label)
{
    Call call(StoreOp::stats_counter);
    return call.failed_on(backend_->stats_counter(set, id, label), 0);
}

int TimedStore::stats_add(int64_t set, int32_t id, int64_t amount)
{
    Call call(StoreOp::stats_add);
    return call.failed_on(backend_->stats_add(set, id, amount), 0);
}

int TimedStore::stats_list(std::vector<StatSet> *sets)
{
    Call call(StoreOp::stats_list);
    return call.failed_on(backend_->stats_list(sets), 0);
}

int TimedStore::stats_list_cluster(std::vector<StatSet> *sets)
{
    Call call(StoreOp::stats_list_cluster);
    return call.failed_on(backend_->stats_list_cluster(sets), 0);
}

} // namespace tolvane::host
