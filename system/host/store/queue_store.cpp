/*
 * queue_store.cpp - the store of this process and what every backend shares:
 * reading a whole message and claiming several jobs one by one.
 *
 * The store is made on first use and lives as long as the process: delivery
 * threads that outlive a run's end still find an object (a closed one). An
 * installed backend replaces it; the old object is closed, never freed.
 */
#include "system/host/store/queue_store.h"

#include <atomic>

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

/* The process's store: made on first use, never destroyed. */
static std::atomic<QueueStore *> g_store{nullptr};

QueueStore &queue_store()
{
    QueueStore *store = g_store.load();
    if (store)
        return *store;
    auto *made = new SqliteQueueStore;
    if (g_store.compare_exchange_strong(store, made))
        return *made;
    delete made; /* another thread made one first */
    return *store;
}

void install_queue_store(std::unique_ptr<QueueStore> store)
{
    QueueStore *before = g_store.exchange(store.release());
    if (before)
        before->close();
}

int open_queue_store(const std::string &base, std::string *error)
{
    return queue_store().open(base, error);
}

int open_queue_store_for_recovery(const std::string &base, std::string *error)
{
    return queue_store().open_for_recovery(base, error);
}

void close_queue_store()
{
    queue_store().close();
}

} // namespace tolvane::host
