/*
 * pg_pool.cpp - the PostgreSQL queue store's pool of connections
 * (pg_pool.h): hand-out and return, connecting outside the lock, the one log
 * line when the database goes away and the one when it is back, and the
 * growing pause between tries while it is away.
 */
#include "system/host/store/pg_pool.h"

#include <algorithm>

#include "system/host/services/host_log.h"
#include "system/host/util/clock.h"

namespace tolvane::host {

static const int64_t LONGEST_PAUSE = 8;

PgPool::Handle::~Handle()
{
    if (pool_ && connection_)
        pool_->give_back(std::move(connection_), epoch_);
}

/* configure - a new target; every connection of the old one goes. */
void PgPool::configure(const std::string &conninfo, const std::string &shown, size_t size,
                       int64_t answer_wait_ms)
{
    std::lock_guard<std::mutex> guard(mutex_);
    conninfo_ = conninfo;
    answer_wait_ms_ = answer_wait_ms;
    shown_ = shown;
    size_ = size;
    idle_.clear();
    epoch_++;
    away_ = false;
    pause_ = 0;
}

/* close - no more hand-outs; idle connections close now. */
void PgPool::close()
{
    std::vector<Idle> gone;
    std::lock_guard<std::mutex> guard(mutex_);
    size_ = 0;
    epoch_++;
    gone.swap(idle_);
    returned_.notify_all();
}

bool PgPool::away() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return away_;
}

/* went_away - the first loss is logged; the pause grows with each failed try. */
void PgPool::went_away(const std::string &why)
{
    int64_t now = unix_time_now();
    if (!away_) {
        host_log_line("queue database %s unreachable: %s; no new jobs are taken, deliveries in "
                      "progress finish and keep their results until it is back; reconnecting",
                      shown_.c_str(), why.c_str());
        away_ = true;
        away_since_ = now;
        pause_ = 0;
    }
    pause_ = pause_ == 0 ? 1 : std::min(pause_ * 2, LONGEST_PAUSE);
    next_try_ = now + pause_;
    epoch_++;
}

/* take - an idle connection of this epoch, or a slot connected anew. */
PgPool::Handle PgPool::take()
{
    std::unique_lock<std::mutex> lock(mutex_);
    std::unique_ptr<PgConnection> connection;
    uint64_t opened_in = 0;
    for (;;) {
        if (size_ == 0)
            return Handle();
        if (!idle_.empty()) {
            connection = std::move(idle_.back().connection);
            opened_in = idle_.back().epoch;
            idle_.pop_back();
            break;
        }
        if (out_ < size_) {
            connection = std::make_unique<PgConnection>();
            break;
        }
        returned_.wait(lock);
    }
    out_++;
    if (opened_in == epoch_ && connection->is_open())
        return Handle(this, std::move(connection), epoch_, false);
    if (away_ && unix_time_now() < next_try_) {
        connection->close();
        out_--;
        idle_.push_back({std::move(connection), 0});
        returned_.notify_one();
        return Handle();
    }
    std::string conninfo = conninfo_;
    int64_t answer_wait_ms = answer_wait_ms_;
    lock.unlock();
    std::string error;
    int ok = connection->open(conninfo, answer_wait_ms, &error);
    lock.lock();
    if (!ok) {
        went_away(error);
        out_--;
        idle_.push_back({std::move(connection), 0});
        returned_.notify_one();
        return Handle();
    }
    bool recovered = away_;
    if (away_) {
        host_log_line("queue database %s reachable again after %lld s; taking jobs again",
                      shown_.c_str(), (long long)(unix_time_now() - away_since_));
        away_ = false;
        pause_ = 0;
    }
    return Handle(this, std::move(connection), epoch_, recovered);
}

/* give_back - a lost connection closes and marks the database away. */
void PgPool::give_back(std::unique_ptr<PgConnection> connection, uint64_t epoch)
{
    std::lock_guard<std::mutex> guard(mutex_);
    out_--;
    if (connection->lost()) {
        std::string why = connection->error_text();
        connection->close();
        if (epoch == epoch_ && size_ > 0)
            went_away(why);
        epoch = 0;
    }
    if (size_ > 0 && epoch == epoch_)
        idle_.push_back({std::move(connection), epoch});
    else if (size_ > 0)
        idle_.push_back({std::make_unique<PgConnection>(), 0});
    returned_.notify_one();
}

} // namespace tolvane::host
