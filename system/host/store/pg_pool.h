/*
 * pg_pool.h - the connections of the PostgreSQL queue store: a small pool
 * that hands one connection to one thread at a time, and knows whether the
 * database is there. When it goes away (a restart, a network fault) the pool
 * says so once in the host's log, fails every request at once instead of
 * waiting, and tries to connect again after a growing pause (1 s up to 8 s):
 * no thread spins on a dead server. The first connection that works again is
 * reported as a recovery, so that the store applies what it kept meanwhile.
 */
#ifndef TV_SYSTEM_HOST_STORE_PG_POOL_H
#define TV_SYSTEM_HOST_STORE_PG_POOL_H

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "system/host/store/pg_connection.h"

namespace tolvane::host {

class PgPool {
public:
    /* Handle - one connection for the calling thread, given back at its end;
     * empty (!*this) when the database cannot be reached now. */
    class Handle {
    public:
        Handle() = default;
        Handle(PgPool *pool, std::unique_ptr<PgConnection> connection, uint64_t epoch,
               bool recovered)
            : pool_(pool), connection_(std::move(connection)), epoch_(epoch), recovered_(recovered)
        {
        }
        ~Handle();
        Handle(Handle &&other) noexcept = default;
        Handle &operator=(Handle &&other) = delete;
        Handle(const Handle &) = delete;
        Handle &operator=(const Handle &) = delete;
        explicit operator bool() const { return connection_ != nullptr; }
        PgConnection &operator*() const { return *connection_; }
        PgConnection *operator->() const { return connection_.get(); }
        /* recovered - this connection is the first after the database was away. */
        bool recovered() const { return recovered_; }

    private:
        PgPool *pool_ = nullptr;
        std::unique_ptr<PgConnection> connection_;
        uint64_t epoch_ = 0;
        bool recovered_ = false;
    };

    /* configure - where to connect (conninfo), how it is named in the log,
     * at most size connections, each round trip bounded to answer_wait_ms
     * (PgConnection::open). Closes what was open. */
    void configure(const std::string &conninfo, const std::string &shown, size_t size,
                   int64_t answer_wait_ms);
    /* take - a working connection, connecting when needed; empty while the
     * database is away and the next try is not due. */
    Handle take();
    /* close - every connection goes; those in use when they come back. */
    void close();
    /* away - the database was found unreachable and is not back. */
    bool away() const;

private:
    /* An idle connection with the epoch it was opened in: one opened before
     * the database was last found away is stale and opened again. */
    struct Idle {
        std::unique_ptr<PgConnection> connection;
        uint64_t epoch = 0;
    };
    void give_back(std::unique_ptr<PgConnection> connection, uint64_t epoch);
    /* went_away - log the loss once, set the next try; the lock is held. */
    void went_away(const std::string &why);

    mutable std::mutex mutex_;
    std::condition_variable returned_;
    std::string conninfo_, shown_;
    size_t size_ = 0, out_ = 0;
    int64_t answer_wait_ms_ = 0;
    uint64_t epoch_ = 1; /* raised by every loss and by close */
    std::vector<Idle> idle_;
    bool away_ = false;
    int64_t away_since_ = 0, next_try_ = 0, pause_ = 0;
};

} // namespace tolvane::host

#endif
