/*
 * queue_store.h - the queue store behind one interface: the envelopes, the
 * recipients with their states, the diagnostic notes, the message data, the
 * leases of the processes that deliver, and the statistics. A backend is one
 * class (sqlite_store.h keeps the queue in SQLite and the data in files); the
 * process holds one store, opened by the command line or `run`.
 *
 * The store only stores: the retry schedule, the queue lifetime, reports and
 * warnings are the queue's policy (system/host/queue/), which tells the store
 * what to set. Message data is written and read through the store alone.
 *
 * Every operation may be called from many threads at once; a backend locks
 * what it must and no more. Return contract: 1 (or an id, a count) success,
 * 0 failure (with *error where one is given).
 */
#ifndef TV_SYSTEM_HOST_STORE_QUEUE_STORE_H
#define TV_SYSTEM_HOST_STORE_QUEUE_STORE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "system/host/store/records.h"

namespace tolvane::host {

/* MessageReader - the message data of one job, read line by line. */
class MessageReader {
public:
    virtual ~MessageReader() = default;
    /* read_line - the next line with its line end into buffer (a longer line
     * comes in pieces of size-1), NUL-terminated; the bytes stored, 0 at the end. */
    virtual int32_t read_line(char *buffer, int32_t size) = 0;
    /* rewind - back to the first byte; 0 when that fails. */
    virtual int rewind() = 0;
};

class QueueStore {
public:
    virtual ~QueueStore() = default;

    /* open - the store of base (SQLite: created when new); refused when the store
     * was emptied while message data of its jobs is left. close - let it go. */
    virtual int open(const std::string &base, std::string *error) = 0;
    /* open_for_recovery - open as open does, also a store that was emptied; a
     * damaged one is set aside and a new one made in its place. */
    virtual int open_for_recovery(const std::string &base, std::string *error) = 0;
    /* open_for_reading - open as open does, or, where that cannot be (a
     * read-only base directory), for reading only. */
    virtual int open_for_reading(const std::string &base, std::string *error)
    {
        return open(base, error);
    }
    /* create - make the store ready (PostgreSQL: its schema created or brought
     * to this version), then open it. */
    virtual int create(const std::string &base, std::string *error) { return open(base, error); }
    virtual void close() = 0;
    virtual int is_open() const = 0;
    /* sync_durable - every commit this process made before the call survives a
     * power loss once this gives 1. */
    virtual int sync_durable() = 0;
    /* check_integrity - 1 when the store reads whole; 0 with *error naming
     * the damage and `tolvane queue recover` (a backend without files of its
     * own leaves this to its server). */
    virtual int check_integrity(std::string *error) { return 1; }
    /* settle_removed_data - the data of every job removed before the call is
     * gone when this returns (a backend may delete it a moment after the job
     * left). */
    virtual int settle_removed_data() { return 1; }

    /* ---- messages ---- */
    /* add_job - the data and the envelope of a new message, durable before
     * the id is given, with its size as sent and its 8-bit mark measured from
     * the data (wire_size.h); 0 with *error (nothing queued). */
    [[nodiscard]] virtual int64_t add_job(const NewJob &job, const std::string &data,
                                          std::string *error) = 0;
    /* open_message - the data of a job, from its first byte; null when missing. */
    virtual std::unique_ptr<MessageReader> open_message(const StoreJob &job) = 0;
    /* read_message - the whole data of a job. */
    int read_message(const StoreJob &job, std::string *data);
    /* read_headers - the header block of a job's message (up to the first empty
     * line), line ends as "\n", no line begun once max bytes are read; 0 when the
     * data is missing. */
    int read_headers(const StoreJob &job, size_t max, std::string *headers);
    /* set_aside_orphaned_data - data that no job names and that is older than
     * min_age seconds, moved to the store's lost+found; the number moved. */
    virtual int set_aside_orphaned_data(int64_t min_age) = 0;
    /* recover_lost_data - set aside what no job names and queue everything set
     * aside again from its envelope; one line per file; the number queued. */
    virtual int recover_lost_data(std::vector<std::string> *lines) = 0;

    /* ---- reading ---- */
    /* load_job - the job with its recipients and (unless with_notes is false)
     * its notes; 0 when there is none. */
    [[nodiscard]] virtual int load_job(int64_t id, StoreJob *job, bool with_notes = true) = 0;
    /* list_jobs - every job whole, oldest first. */
    virtual int list_jobs(std::vector<StoreJob> *jobs) = 0;
    /* select_jobs - one page of the jobs a query selects, with the count of all
     * of them (the console's queue page, queue administration). */
    virtual int select_jobs(const JobQuery &query, JobPage *page) = 0;
    /* tally_queue - the jobs and held jobs, and every recipient counted by its
     * domain and state, the pending ones also by their message's age at now
     * (ages: the lower bounds in seconds, rising, the first 0), with each
     * domain's newest note. Backends answer in a few statements; this one
     * counts list_jobs (the reference they agree with). */
    virtual int tally_queue(const std::vector<int64_t> &ages, int64_t now, QueueTally *tally);
    /* find_jobs - jobs for a search kind, oldest first: JOB_FIND_NEVER_TRIED
     * with a recipient never tried, JOB_FIND_RETRY_DUE with a tried recipient
     * whose retry time has come; each with the address of one recipient the
     * search found (the hand-out judges its destination by it). */
    virtual int find_jobs(int kind, int64_t now, std::vector<FoundJob> *jobs) = 0;
    /* find_jobs - the same, the ids alone. */
    int find_jobs(int kind, int64_t now, std::vector<int64_t> *ids);
    /* job_flags - -1 no such job, else JOB_FLAG_HELD | JOB_FLAG_TAKEN_ELSEWHERE |
     * JOB_FLAG_8BIT. */
    virtual int32_t job_flags(int64_t id) = 0;
    /* job_flags_many - job_flags of each id, in their order (a backend may
     * answer them in one step). */
    virtual int job_flags_many(const std::vector<int64_t> &ids, std::vector<int32_t> *flags);

    /* ---- runs ---- */
    /* open_job - check the hold, take the lease and load the job (without notes)
     * in one step: Opened with *job filled, or why not (TakenElsewhere also when
     * this process has the job open already). */
    [[nodiscard]] virtual OpenResult open_job(int64_t id, int64_t lease_seconds, StoreJob *job) = 0;
    /* claim_jobs - open_job for several jobs; the jobs opened. A backend may do
     * it in one transaction. */
    virtual int claim_jobs(const std::vector<int64_t> &ids, int64_t lease_seconds,
                           std::vector<StoreJob> *claimed);
    /* claims_due - the backend claims the next due jobs in one step
     * (claim_due); without it the hand-out finds the jobs, asks their flags
     * and claims them by id. */
    virtual bool claims_due() const { return false; }
    /* claim_due - claim_jobs for up to ask.limit jobs of a search kind that
     * are due at ask.now, not held and under no live lease, oldest first
     * from ask.after_id on (a search claims batch after batch: each walks on
     * from where the last one ended, not again over what lies before it),
     * passing over ask.skip_ids and the jobs whose due recipients are all in
     * ask.skip_domains (domain_of's form); -1 when the store failed. Only
     * where claims_due() holds. */
    virtual int claim_due(const DueClaim &ask, int64_t lease_seconds,
                          std::vector<StoreJob> *claimed)
    {
        return -1;
    }
    /* take_lease - take the job for this process unless a live process holds an
     * unexpired lease on it: 1 taken, 0 not (also when it does not exist or this
     * process has it already). */
    [[nodiscard]] virtual int take_lease(int64_t id, int64_t lease_seconds) = 0;
    virtual int release_lease(int64_t id) = 0;
    /* renew_leases - push the expiry of the leases named (the jobs this
     * process has in hand); every other lease of this process is released,
     * but for one taken less than half a lease ago. A named lease that is no longer this process's (another took the job,
     * or it left the queue) goes into *lost. 1 when the store answered. */
    virtual int renew_leases(const std::vector<HeldLease> &held, int64_t lease_seconds,
                             std::vector<int64_t> *lost) = 0;
    /* watch_new_jobs - signal is called (on a thread of the store's) soon
     * after another process sharing the queue adds a job, so that an idle host
     * takes it at once; null stops it. Nothing where no other host shares
     * the queue (SQLite: new jobs are signalled by queue_message). */
    virtual void watch_new_jobs(void (*signal)()) {}
    /* release_dead_leases - release leases of processes that are gone; the number. */
    virtual int release_dead_leases() = 0;
    /* apply_run - the recipients' changes and the notes of one run, in one
     * transaction; with remove_when_settled the job leaves in it when no
     * recipient is pending and no failure is unreported (*removed then 1; its
     * data goes once that is durable). A RunStored value: RUN_NOT_STORED when
     * nothing reached the store; a run applied twice under one generation
     * (after RUN_UNKNOWN) changes nothing the second time. */
    [[nodiscard]] virtual int apply_run(int64_t id, const RunRecord &run, int *removed) = 0;

    /* ---- finishing ---- */
    /* jobs_needing_finish - unleased jobs with unreported failures, or with
     * every recipient final. */
    virtual int jobs_needing_finish(std::vector<int64_t> *ids) = 0;
    /* mark_reported / mark_warned - recipients covered by a report. */
    [[nodiscard]] virtual int mark_reported(const std::vector<int64_t> &recipient_ids) = 0;
    [[nodiscard]] virtual int mark_warned(const std::vector<int64_t> &recipient_ids) = 0;
    /* delete_job - the job leaves the queue; its data goes once that is durable. */
    [[nodiscard]] virtual int delete_job(int64_t id) = 0;

    /* ---- administration ---- */
    /* set_held - the administrator's hold (1) or release (0). */
    [[nodiscard]] virtual int set_held(int64_t id, int held) = 0;
    /* make_due - the pending recipients of the job are due now ("retry now"):
     * every one, or (domain not empty) those whose address is in that domain,
     * compared without regard to case. 1 done (also when none matched). */
    [[nodiscard]] virtual int make_due(int64_t id, const std::string &domain) = 0;
    /* fail_pending - every pending recipient fails now with the note ("bounce
     * now"); the reports follow when the job is finished. The number failed. */
    [[nodiscard]] virtual int fail_pending(int64_t id, const std::string &note, int64_t now) = 0;

    /* ---- statistics ---- */
    /* stats_set - find or create a set by name; its id, 0 on failure. */
    [[nodiscard]] virtual int64_t stats_set(const std::string &name) = 0;
    /* stats_counter - add a counter (its value kept when it exists). */
    virtual int stats_counter(int64_t set, int32_t id, const std::string &label) = 0;
    virtual int stats_add(int64_t set, int32_t id, int64_t amount) = 0;
    /* stats_list - this host's sets; stats_list_cluster - the sets of every
     * host that shares the queue (one host's alone for SQLite). */
    virtual int stats_list(std::vector<StatSet> *sets) = 0;
    virtual int stats_list_cluster(std::vector<StatSet> *sets) { return stats_list(sets); }
};

/* queue_store - the store of this process (closed until open_queue_store);
 * the SQLite backend unless another was installed. */
QueueStore &queue_store();
/* queue_store_backend - the backend underneath the process's store (which
 * counts and times every call, timed_store.h): for what only one backend has. */
QueueStore &queue_store_backend();
/* install_queue_store - the backend of this process from now on, installed
 * before any thread uses the store. The one before is closed and stays
 * allocated, since a thread that outlived a run may still hold it. */
void install_queue_store(std::unique_ptr<QueueStore> store);
/* open_queue_store - open the store of base: PostgreSQL when the settings of
 * the process (g_host_settings) name a QUEUE_DATABASE, SQLite otherwise (an
 * installed store of the asked kind is used as it is); create_queue_store -
 * the same after making it ready (tolvane init); close_queue_store - close it. */
int open_queue_store(const std::string &base, std::string *error);
/* open_queue_store_for_recovery - open it even when it was emptied. */
int open_queue_store_for_recovery(const std::string &base, std::string *error);
/* open_queue_store_for_reading - open it for listing (also a read-only base). */
int open_queue_store_for_reading(const std::string &base, std::string *error);
int create_queue_store(const std::string &base, std::string *error);
void close_queue_store();

} // namespace tolvane::host

#endif
