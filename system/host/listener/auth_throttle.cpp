/*
 * auth_throttle.cpp - failed AUTH attempts by client address and by user, and
 * the wait they earn the next attempt (auth_throttle.h).
 */
#include "system/host/listener/auth_throttle.h"

#include <algorithm>

namespace tolvane::host::listener {

// Failure counts live in two tables, by address and by user, under one mutex. delay turns the
// larger count into a wait, which the caller must carry out; failed and succeeded update the
// tables. The table helpers take no lock, so mutex_ must be held already.
int AuthThrottle::count_in(Table &table, const std::string &key, Clock::time_point now)
{
    auto it = table.find(key);
    if (it == table.end())
        return 0;
    if (now - it->second.last >= FORGET_AFTER) {
        table.erase(it);
        return 0;
    }
    return it->second.count;
}

void AuthThrottle::add_to(Table &table, const std::string &key, Clock::time_point now)
{
    // Only a new key can grow the table, so a known key never evicts another.
    if (table.size() >= MAX_ENTRIES && table.find(key) == table.end()) {
        auto oldest =
            std::min_element(table.begin(), table.end(), [](const auto &a, const auto &b) {
                return a.second.last < b.second.last;
            });
        table.erase(oldest);
    }
    Failures &f = table[key];
    // The cap keeps the count from overflowing.
    f.count = std::min(f.count + 1, 1000);
    f.last = now;
}

std::chrono::milliseconds AuthThrottle::delay(const std::string &address, const std::string &user,
                                              Clock::time_point now)
{
    int failures;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        failures = std::max(count_in(by_address_, address, now),
                            user.empty() ? 0 : count_in(by_user_, user, now));
    }
    if (failures == 0)
        return std::chrono::milliseconds(0);
    std::chrono::milliseconds wait = first_;
    // The first failure earns first_ itself, so doubling starts at the second: with 500 ms and a
    // 30000 ms bound, three failures give 2000, and seven reach 32000, cut to 30000 below.
    for (int i = 1; i < failures && wait < longest_; i++)
        wait *= 2;
    return std::min(wait, longest_);
}

void AuthThrottle::failed(const std::string &address, const std::string &user,
                          Clock::time_point now)
{
    std::lock_guard<std::mutex> guard(mutex_);
    add_to(by_address_, address, now);
    if (!user.empty())
        add_to(by_user_, user, now);
}

void AuthThrottle::succeeded(const std::string &address, const std::string &user)
{
    std::lock_guard<std::mutex> guard(mutex_);
    by_address_.erase(address);
    by_user_.erase(user);
}

} // namespace tolvane::host::listener
