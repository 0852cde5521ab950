/*
 * slots.h - the listener's connection places: a bound in all and per client
 * address, a share kept for trusted clients (loopback and the trusted
 * networks) that others cannot take, and, when an untrusted client finds the
 * places full, the slowest untrusted connection cut to make room (the fewest
 * bytes a second since it came, among those old enough to judge), so that a
 * crowd of connections that trickle a byte at a time cannot lock the others
 * out.
 *
 * Serves server.cpp, which asks before it starts a session and tells when one
 * ends; the table shuts a cut connection's socket down, and the session then
 * ends as with a client that left. Thread-safe.
 */
#ifndef TV_SYSTEM_HOST_LISTENER_SLOTS_H
#define TV_SYSTEM_HOST_LISTENER_SLOTS_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tolvane::host::listener {

class SlotTable {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        int total = 100;                              /* places in all */
        int per_client = 50;                          /* places of one client address */
        int kept_for_trusted = 10;                    /* of total, only for trusted clients */
        std::chrono::milliseconds judge_after{10000}; /* a connection younger is never cut */
    };
    /* What a new connection gets. */
    struct Admission {
        bool admitted = false;
        const char *refusal = nullptr; /* when not admitted: why, for the 421 */
        std::string cut;               /* a connection cut to make room: "ID (N bytes in S s)" */
    };

    explicit SlotTable(Limits limits) : limits_(limits) {}
    /* admit - a place for connection id of client (key) on socket fd; its
     * received bytes are counted in *bytes by its reader. */
    Admission admit(const std::string &id, const std::string &client, bool trusted, int fd,
                    std::shared_ptr<std::atomic<uint64_t>> bytes,
                    Clock::time_point now = Clock::now());
    /* leave - the connection's session ended; its place is free. */
    void leave(const std::string &id);

private:
    struct Place {
        std::string client;
        bool trusted;
        int fd;
        Clock::time_point since;
        std::shared_ptr<std::atomic<uint64_t>> bytes;
        bool cut = false;
    };
    /* cut_slowest - shut the slowest untrusted connection down; its
     * description, "" when none is old enough. The lock is held. */
    std::string cut_slowest(Clock::time_point now);

    Limits limits_;
    std::mutex mutex_;
    std::map<std::string, Place> places_; /* under mutex_ */
    std::map<std::string, int> per_client_;
    int in_use_ = 0; /* places not cut */
};

} // namespace tolvane::host::listener

#endif
