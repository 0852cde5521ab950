/*
 * activity.cpp - the last hour of the host's work, minute by minute
 * (activity.h): a ring of ACTIVITY_MINUTES slots, each tagged with its epoch
 * minute, under one mutex.
 *
 * Serves the console's plots (live.cpp), fed by the host where recipients get
 * their final state of a run and where the queue is counted. Talks to no other
 * file.
 */
#include "system/host/console/activity.h"

#include <array>
#include <ctime>
#include <mutex>

#include <nlohmann/json.hpp>

namespace tolvane::host {

namespace {

struct Minute {
    int64_t minute = -1; /* epoch minute of the numbers, -1: none */
    int64_t delivered = 0, deferred = 0, failed = 0;
    int64_t queue = -1; /* -1: not sampled */
};

std::mutex g_mutex;
std::array<Minute, ACTIVITY_MINUTES> g_ring;

// slot - the current minute's slot, emptied when it held an older minute.
Minute &slot(int64_t minute)
{
    Minute &m = g_ring[static_cast<size_t>(minute % ACTIVITY_MINUTES)];
    if (m.minute != minute)
        m = Minute{minute, 0, 0, 0, -1};
    return m;
}

int64_t current_minute(int64_t now)
{
    return (now ? now : static_cast<int64_t>(time(nullptr))) / 60;
}

} // namespace

void activity_note(Outcome outcome, int64_t count)
{
    std::lock_guard<std::mutex> guard(g_mutex);
    Minute &m = slot(current_minute(0));
    if (outcome == Outcome::delivered)
        m.delivered += count;
    else if (outcome == Outcome::deferred)
        m.deferred += count;
    else
        m.failed += count;
}

void activity_queue_size(int64_t jobs)
{
    std::lock_guard<std::mutex> guard(g_mutex);
    slot(current_minute(0)).queue = jobs;
}

std::string activity_json(int64_t now)
{
    nlohmann::json minutes = nlohmann::json::array();
    int64_t last = current_minute(now);
    int64_t queue = 0;
    std::lock_guard<std::mutex> guard(g_mutex);
    for (int64_t minute = last - ACTIVITY_MINUTES + 1; minute <= last; minute++) {
        const Minute &m = g_ring[static_cast<size_t>(minute % ACTIVITY_MINUTES)];
        bool have = m.minute == minute;
        if (have && m.queue >= 0)
            queue = m.queue;
        minutes.push_back({{"minute", minute},
                           {"delivered", have ? m.delivered : 0},
                           {"deferred", have ? m.deferred : 0},
                           {"failed", have ? m.failed : 0},
                           {"queue", queue}});
    }
    return nlohmann::json{{"minutes", minutes}}.dump();
}

void activity_reset()
{
    std::lock_guard<std::mutex> guard(g_mutex);
    g_ring.fill(Minute{});
}

} // namespace tolvane::host
