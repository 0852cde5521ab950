/*
 * auth_throttle.h - the listener's memory of failed AUTH attempts across
 * connections: each client address and each user name that failed recently
 * makes its next attempts wait, twice as long after every further failure (up
 * to a bound), so that guessing passwords over many connections gets slower
 * and slower instead of running at the speed of the network.
 *
 * Serves session.cpp (one throttle per server, shared by its sessions). The
 * memory is bounded (MAX_ENTRIES keys of each kind; the oldest goes first) and
 * forgets a key FORGET_AFTER its last failure or at a success.
 */
#ifndef TV_SYSTEM_HOST_LISTENER_AUTH_THROTTLE_H
#define TV_SYSTEM_HOST_LISTENER_AUTH_THROTTLE_H

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace tolvane::host::listener {

class AuthThrottle {
public:
    using Clock = std::chrono::steady_clock;

    /* first: the wait after one failure; longest: the bound of every wait */
    AuthThrottle(std::chrono::milliseconds first, std::chrono::milliseconds longest)
        : first_(first), longest_(longest)
    {
    }
    /* delay - how long an attempt from address for user waits before it is
     * judged: for the key (address or user) with the most recent failures. */
    std::chrono::milliseconds delay(const std::string &address, const std::string &user,
                                    Clock::time_point now = Clock::now());
    /* failed, succeeded - the outcome of an attempt. */
    void failed(const std::string &address, const std::string &user,
                Clock::time_point now = Clock::now());
    void succeeded(const std::string &address, const std::string &user);

    static constexpr std::size_t MAX_ENTRIES = 4096;
    static constexpr std::chrono::minutes FORGET_AFTER{15};

private:
    struct Failures {
        int count = 0;
        Clock::time_point last;
    };
    using Table = std::map<std::string, Failures>;
    int count_in(Table &table, const std::string &key, Clock::time_point now);
    void add_to(Table &table, const std::string &key, Clock::time_point now);

    std::chrono::milliseconds first_, longest_;
    std::mutex mutex_;
    Table by_address_, by_user_; /* under mutex_ */
};

} // namespace tolvane::host::listener

#endif
