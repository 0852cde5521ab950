/*
 * queue_store.cpp - the store of this process and what every backend shares:
 * reading a whole message and claiming several jobs one by one; the choice
 * of the backend by the settings.
 *
 * The store is made on first use and lives as long as the process: delivery
 * threads that outlive a run's end still find an object (a closed one).
 */
#include "system/host/store/queue_store.h"

#include <atomic>

#include "system/host/settings/host_settings.h"
#include "system/host/store/pg_store.h"
#include "system/host/store/sqlite_store.h"

namespace tolvane::host {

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

/* The backends, made on first use and never destroyed; the one in use. */
static QueueStore &sqlite_backend()
{
    static QueueStore *store = new SqliteQueueStore;
    return *store;
}

static QueueStore &pg_backend()
{
    static QueueStore *store = new PgQueueStore;
    return *store;
}

static std::atomic<QueueStore *> g_store{nullptr};

/* queue_store - the process's store (SQLite until one is opened). */
QueueStore &queue_store()
{
    QueueStore *store = g_store.load();
    return store ? *store : sqlite_backend();
}

/* choose_backend - the backend the settings ask for, closing another one. */
static QueueStore &choose_backend()
{
    QueueStore &wanted = g_host_settings.queue_database.empty() ? sqlite_backend() : pg_backend();
    QueueStore *current = g_store.load();
    if (current && current != &wanted)
        current->close();
    g_store.store(&wanted);
    return wanted;
}

int open_queue_store(const std::string &base, std::string *error)
{
    return choose_backend().open(base, error);
}

int create_queue_store(const std::string &base, std::string *error)
{
    return choose_backend().create(base, error);
}

void close_queue_store()
{
    queue_store().close();
}

} // namespace tolvane::host
