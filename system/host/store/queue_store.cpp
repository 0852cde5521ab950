/*
 * queue_store.cpp - the store of this process and what every backend shares:
 * reading a whole message or its header block and claiming several jobs one
 * by one; the choice of the backend by the settings.
 *
 * The store is made on first use and lives as long as the process: delivery
 * threads that outlive a run's end still find an object (a closed one). An
 * installed backend replaces it; the old object is closed, never freed. Every
 * backend sits inside a TimedStore (timed_store.h), which counts and times
 * its calls.
 */
#include "system/host/store/queue_store.h"

#include <atomic>
#include <map>
#include <mutex>

#include "system/host/jobs/destinations.h"
#include "system/host/settings/host_settings.h"
#include "system/host/store/pg_store.h"
#include "system/host/store/settled.h"
#include "system/host/store/sqlite_store.h"
#include "system/host/store/timed_store.h"

namespace tolvane::host {

/* find_jobs - the ids of the jobs a search finds. */
int QueueStore::find_jobs(int kind, int64_t now, std::vector<int64_t> *ids)
{
    std::vector<FoundJob> found;
    ids->clear();
    int ok = find_jobs(kind, now, &found);
    for (const FoundJob &f : found)
        ids->push_back(f.id);
    return ok;
}

/* read_message - every line of the job's data. */
int QueueStore::read_message(const StoreJob &job, std::string *data)
{
    std::unique_ptr<MessageReader> reader = open_message(job);
    if (!reader)
        return 0;
    data->clear();
    char buffer[8192];
    int32_t n;
    while ((n = reader->read_line(buffer, sizeof buffer)) > 0)
        data->append(buffer, (size_t)n);
    return 1;
}

/* read_headers - lines up to the first empty one, without their line ends. */
int QueueStore::read_headers(const StoreJob &job, size_t max, std::string *headers)
{
    std::unique_ptr<MessageReader> reader = open_message(job);
    if (!reader)
        return 0;
    headers->clear();
    char line[2048];
    while (headers->size() < max && reader->read_line(line, sizeof line) > 0) {
        std::string l = line;
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
            l.pop_back();
        if (l.empty())
            break;
        *headers += l + "\n";
    }
    return 1;
}

/* age_bucket - the index of the last of ages at or below age (0 for a job
 * from the future). */
static size_t age_bucket(const std::vector<int64_t> &ages, int64_t age)
{
    size_t b = 0;
    for (size_t i = 0; i < ages.size(); i++)
        if (age >= ages[i])
            b = i;
    return b;
}

/* tally_queue - every job whole, counted here. */
int QueueStore::tally_queue(const std::vector<int64_t> &ages, int64_t now, QueueTally *tally)
{
    std::vector<StoreJob> jobs;
    *tally = QueueTally();
    if (!list_jobs(&jobs))
        return 0;
    std::map<std::string, DomainTally> domains;
    for (const StoreJob &j : jobs) {
        tally->jobs++;
        tally->held_jobs += j.held != 0;
        for (const StoreRecipient &r : j.recipients) {
            std::string name = domain_of(r.address);
            DomainTally &d = domains[name];
            d.domain = name;
            d.pending_by_age.resize(ages.size());
            if (recipient_pending(r)) {
                (r.attempts > 0 ? d.deferred : d.fresh)++;
                if (!ages.empty())
                    d.pending_by_age[age_bucket(ages, now - j.created)]++;
            } else if (failure_unreported(r)) {
                d.failed++;
            } else {
                d.settled++;
            }
        }
        for (const StoreNote &n : j.notes) /* the later of two at the same time wins */
            for (const StoreRecipient &r : j.recipients)
                if (r.id == n.recipient_id && n.recipient_id != 0) {
                    DomainTally &d = domains[domain_of(r.address)];
                    if (n.time >= d.last_note_time) {
                        d.last_note = n.text;
                        d.last_note_time = n.time;
                    }
                }
    }
    for (auto &entry : domains)
        tally->domains.push_back(std::move(entry.second));
    return 1;
}

/* claim_jobs - one open_job after the other. */
int QueueStore::claim_jobs(const std::vector<int64_t> &ids, int64_t lease_seconds,
                           std::vector<StoreJob> *claimed)
{
    claimed->clear();
    for (int64_t id : ids) {
        StoreJob job;
        if (open_job(id, lease_seconds, &job) == OpenResult::Opened)
            claimed->push_back(std::move(job));
    }
    return (int)claimed->size();
}

/* job_flags_many - one job_flags after the other. */
int QueueStore::job_flags_many(const std::vector<int64_t> &ids, std::vector<int32_t> *flags)
{
    flags->clear();
    for (int64_t id : ids)
        flags->push_back(job_flags(id));
    return 1;
}

/* The process's store: made on first use, never destroyed. */
static std::atomic<TimedStore *> g_store{nullptr};

/* timed_store - the process's store, the SQLite backend when none was made. */
static TimedStore &timed_store()
{
    TimedStore *store = g_store.load();
    if (store)
        return *store;
    auto *made = new TimedStore(std::make_unique<SqliteQueueStore>());
    if (g_store.compare_exchange_strong(store, made))
        return *made;
    delete made; /* another thread made one first */
    return *store;
}

QueueStore &queue_store()
{
    return timed_store();
}

QueueStore &queue_store_backend()
{
    return timed_store().backend();
}

/* retire - a replaced store, closed; kept allocated (and reachable) for a
 * thread that outlived a run and may still hold it. */
static void retire(TimedStore *before)
{
    static std::mutex retired_mutex;
    static std::vector<TimedStore *> *retired = new std::vector<TimedStore *>;
    if (!before)
        return;
    before->close();
    std::lock_guard<std::mutex> guard(retired_mutex);
    retired->push_back(before);
}

void install_queue_store(std::unique_ptr<QueueStore> store)
{
    retire(g_store.exchange(new TimedStore(std::move(store))));
}

/* choose_backend - the backend the settings ask for: PostgreSQL when they
 * name a QUEUE_DATABASE, SQLite otherwise; a store of the other kind is
 * retired. */
static QueueStore &choose_backend()
{
    bool want_pg = !g_host_settings.queue_database.empty();
    TimedStore &current = timed_store();
    if ((dynamic_cast<PgQueueStore *>(&current.backend()) != nullptr) == want_pg)
        return current;
    std::unique_ptr<QueueStore> backend;
    if (want_pg)
        backend = std::make_unique<PgQueueStore>();
    else
        backend = std::make_unique<SqliteQueueStore>();
    auto *wanted = new TimedStore(std::move(backend));
    retire(g_store.exchange(wanted));
    return *wanted;
}

int open_queue_store(const std::string &base, std::string *error)
{
    return choose_backend().open(base, error);
}

int create_queue_store(const std::string &base, std::string *error)
{
    return choose_backend().create(base, error);
}

int open_queue_store_for_recovery(const std::string &base, std::string *error)
{
    return choose_backend().open_for_recovery(base, error);
}

int open_queue_store_for_reading(const std::string &base, std::string *error)
{
    return choose_backend().open_for_reading(base, error);
}

void close_queue_store()
{
    queue_store().close();
}

} // namespace tolvane::host
