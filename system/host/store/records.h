/*
 * records.h - the queue's records as every backend of the queue store gives
 * and takes them: jobs with their recipients and diagnostic notes, what a run
 * changes, selections of jobs for listings and administration, and the
 * statistics sets.
 *
 * Plain values: a record read from the store is a copy, owned by the caller.
 */
#ifndef TV_SYSTEM_HOST_STORE_RECORDS_H
#define TV_SYSTEM_HOST_STORE_RECORDS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::host {

/* A recipient's state in the store (the statuses the module gives are
 * RCPT_STATUS_* of platform/host_interface.h). */
enum { RCPT_PENDING = 0, RCPT_FAILED = 1, RCPT_DELIVERED = 3 };
/* What a job is: a message, or a report of the host's own (never reported on). */
enum { JOB_KIND_MESSAGE = 0, JOB_KIND_REPORT = 1 };

struct StoreNote {
    int64_t recipient_id = 0; /* 0: about the job */
    int kind = 0;             /* NOTE_RECIPIENT or NOTE_TRANSACTION */
    int64_t time = 0;
    std::string text;
};

struct StoreRecipient {
    int64_t id = 0;
    std::string address;
    int state = RCPT_PENDING;
    int attempts = 0;
    int64_t next_try = 0;
    int64_t last_try = 0;
    std::string servers[4];
    int reported = 0;         /* a non-delivery report covers its failure */
    int warned = 0;           /* a delay warning covers it */
    std::string orig_address; /* the address an alias of this host expanded to it; "" none */
};

/* A job a search found, with the address of one of its recipients that the
 * search found. */
struct FoundJob {
    int64_t id = 0;
    std::string address;
};

/* DueClaim - what QueueStore::claim_due asks for. */
struct DueClaim {
    int kind = 6;    /* the search kind: 6 never tried, 1 retry due (host_interface.h) */
    int64_t now = 0; /* the host's clock */
    size_t limit = 0;
    int64_t after_id = 0; /* only jobs of greater ids (where the last batch ended) */
    std::vector<std::string> skip_domains; /* lower case */
    std::vector<int64_t> skip_ids;
};

struct StoreJob {
    int64_t id = 0;
    std::string sender;
    std::string data_file;  /* where the backend keeps the message (SQLite: a file under queue/) */
    int64_t size = 0;       /* the bytes stored */
    int64_t wire_size = 0;  /* the size as the module sends it (wire_size.h) */
    bool eight_bit = false; /* the data holds bytes above 127 */
    int64_t created = 0;
    int held = 0;
    int kind = JOB_KIND_MESSAGE;
    int owner_pid = 0;
    uint64_t owner_start = 0;
    int64_t lease_expiry = 0;
    /* The generation of the lease this process took with open_job or
     * claim_jobs: it grows with every take-over, and a run's outcome written
     * under it (RunRecord::lease_generation) changes the job only while no
     * one took the job since. 0 where the backend has no generations. */
    int64_t lease_generation = 0;
    bool lease_live = false; /* a live process holds an unexpired lease (listings and load_job) */
    std::string lease_host;  /* the HOST_ID of the host whose process holds the lease */
    std::vector<StoreRecipient> recipients;
    std::vector<StoreNote> notes; /* oldest first: the job's history */
    /* The whole data of a small job, when the backend read it with the job
     * (PostgreSQL's batch claim): open_message then needs no further read. */
    bool has_data = false;
    std::string data;
};

/* A message for the queue: its envelope; the data goes with it to add_job. A
 * report names the recipients of the reported job that it covers, so that the
 * marks commit with the report. */
struct NewJob {
    std::string sender;
    std::vector<std::string> recipients;
    /* beside each recipient, the address an alias expanded to it ("" none);
     * empty: none has one */
    std::vector<std::string> orig_recipients;
    int kind = JOB_KIND_MESSAGE;
    std::vector<int64_t> reported; /* recipients whose failure this report covers */
    std::vector<int64_t> warned;   /* recipients whose delay this warning covers */
};

/* What one run found for one recipient (job_close). */
struct RunOutcome {
    int64_t recipient_id = 0;
    int attempts = 0; /* before the run */
    int status = 0;   /* 0 none: untouched; RCPT_STATUS_* */
    bool servers_set = false;
    std::string servers[4];
};

/* What the store sets on one recipient of a pending state, as the queue's
 * policy decided it. */
struct RecipientUpdate {
    int64_t recipient_id = 0;
    bool servers_set = false;
    std::string servers[4];
    bool state_set = false; /* false: only the servers change */
    int state = RCPT_PENDING;
    int attempts = 0;
    std::optional<int64_t> next_try; /* unset: kept */
    int64_t last_try = 0;
};

/* Everything one run changes, stored in one transaction. */
struct RunRecord {
    std::vector<RecipientUpdate> recipients;
    std::vector<StoreNote> notes;     /* in this order after the job's older notes */
    bool remove_when_settled = false; /* the job leaves when nothing is pending or unreported */
    /* The lease the run was made under (StoreJob::lease_generation): when
     * another process took the job since, only the run's deliveries are
     * written (a late "delivered" is a fact, a late "deferred" or "failed"
     * is not); 0: the run is not fenced (administration). */
    int64_t lease_generation = 0;
};

/* What apply_run did with a run. */
enum RunStored {
    RUN_NOT_STORED = 0, /* nothing reached the store: the caller keeps the run */
    RUN_STORED = 1,     /* applied (also when it was applied before: the same generation) */
    RUN_FENCED = 2,     /* another process took the job since: only its deliveries written */
    RUN_JOB_GONE = 3,   /* the job is not in the queue any more: nothing to do */
    RUN_UNKNOWN = 4,    /* the answer to the commit was lost: it may or may not be in */
};

/* A lease this process holds, as the renewal names it. */
struct HeldLease {
    int64_t job_id = 0;
    int64_t generation = 0;
};

/* A job the store opened for a run, or why not. */
enum class OpenResult { Opened, NoSuchJob, Held, TakenElsewhere, Failed };

/* A job's state as the console's queue table shows and sorts it, in this
 * order: held by the administrator; a recipient failed and its report is not
 * yet sent; a recipient waits for a retry; a recipient was never tried;
 * everything settled (the job is about to leave). job_state_of decides it,
 * and the store's JOB_ORDER_STATE sorts by the same rule in SQL. */
enum JobTableState { JOB_HELD = 0, JOB_FAILED, JOB_DEFERRED, JOB_NEW, JOB_SETTLED };

/* The order of a selection: by a column of the console's queue table, each
 * ending with the job's id. JOB_ORDER_AGE sorts by the time of arrival, the
 * youngest first (the age ascending); JOB_ORDER_STATE by job_state_of's
 * order; JOB_ORDER_ERROR by the job's newest note; JOB_ORDER_RECIPIENT by its
 * first recipient; JOB_ORDER_SUBJECT by the Subject stored with it (a job
 * queued before subjects were stored sorts as an empty one). */
enum JobOrder {
    JOB_ORDER_ID = 0,
    JOB_ORDER_SENDER,
    JOB_ORDER_RECIPIENT,
    JOB_ORDER_SUBJECT,
    JOB_ORDER_SIZE,
    JOB_ORDER_AGE,
    JOB_ORDER_STATE,
    JOB_ORDER_ERROR,
};

/* A selection of jobs: the web console's queue page and queue administration.
 * Every given condition must hold; texts compare without regard to case. The
 * recipient conditions (domain, state, tried) hold for one and the same
 * recipient. */
struct JobQuery {
    std::string recipient_domain; /* a recipient's domain is this */
    std::string sender;           /* the sender is this */
    std::string search;           /* the sender or a recipient contains this */
    int recipient_state = -1;     /* a recipient is in this RCPT_* state; -1 any */
    int recipient_tried = -1;     /* 1 a recipient was tried at least once, 0 never; -1 either */
    int held = -1;                /* 1 held, 0 not held, -1 either */
    int64_t created_before = 0;   /* arrived before this time (older than an age); 0 any */
    int64_t created_after = 0;    /* arrived after this time; 0 any */
    bool newest_first = false;    /* with JOB_ORDER_ID: the highest ids first */
    int order = JOB_ORDER_ID;     /* a JobOrder */
    bool descending = false;      /* the order turned round */
    size_t offset = 0;            /* matches skipped before the page */
    size_t limit = 0;             /* jobs on the page; 0 every match */
    bool with_notes = false;
};

/* One page of a selection. */
struct JobPage {
    std::vector<StoreJob> jobs;
    int64_t total = 0; /* every match of the query, without offset and limit */
};

/* What the queue holds for one recipient domain, recipient by recipient:
 * the console's counts, the shape of the queue by age and the status page's
 * destinations. */
struct DomainTally {
    std::string domain;   /* as the hand-out of jobs names it (domain_of); "" without one */
    int64_t fresh = 0;    /* pending, never tried */
    int64_t deferred = 0; /* pending, tried at least once */
    int64_t failed = 0;   /* failed, the report not yet sent */
    int64_t settled = 0;  /* delivered, or failed and reported, in a job still queued */
    /* the pending ones by their message's age: pending_by_age[i] holds those
     * at least ages[i] seconds old and younger than ages[i+1] (tally_queue's) */
    std::vector<int64_t> pending_by_age;
    std::string last_note; /* the newest diagnostic note about one of them */
    int64_t last_note_time = 0;
};

/* The whole queue counted (tally_queue). */
struct QueueTally {
    int64_t jobs = 0;
    int64_t held_jobs = 0;
    std::vector<DomainTally> domains; /* by domain */
};

/* Statistics as the store keeps them. */
struct StatCounter {
    int32_t id = 0;
    std::string label;
    int64_t value = 0;
};
struct StatSet {
    int64_t id = 0;
    std::string host; /* the HOST_ID of the host that counts in it */
    std::string name;
    std::vector<StatCounter> counters;
};

/* job_id_text - the identifier text of queue id (8 hexadecimal digits). */
std::string job_id_text(int64_t id);

} // namespace tolvane::host

#endif
