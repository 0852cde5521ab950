/*
 * slots.cpp - the listener's connection places and the cut of the slowest
 * (slots.h).
 */
#include "system/host/listener/slots.h"

#include <sys/socket.h>

#include <algorithm>

namespace tolvane::host::listener {

// Keeps two counts under one mutex: in_use_ for the places taken and per_client_ for the
// connections of one address. admit decides from both, and may have cut_slowest free a place
// first. A cut connection gives up its share of in_use_ at once, but its entry and its client's
// count stay until leave is called with its id. That call must come before the socket is closed,
// or a later cut could shut down a reused descriptor number.
SlotTable::Admission SlotTable::admit(const std::string &id, const std::string &client,
                                      bool trusted, int fd,
                                      std::shared_ptr<std::atomic<uint64_t>> bytes,
                                      Clock::time_point now)
{
    Admission a;
    std::lock_guard<std::mutex> guard(mutex_);
    /* a small listener keeps no more than a tenth of its places */
    int kept = std::min(limits_.kept_for_trusted, limits_.total / 10);
    // With the default limits an untrusted client finds the places full at 90 in use, trusted ones
    // included; a total of 5 keeps none back.
    int room = trusted ? limits_.total : limits_.total - kept;
    bool client_full = per_client_[client] >= limits_.per_client;
    if (in_use_ >= room) {
        // A client at its own limit is refused without a cut, so it cannot cost another its
        // connection.
        a.cut = trusted || client_full ? "" : cut_slowest(now);
        if (a.cut.empty())
            a.refusal = "too many connections";
    } else if (client_full) {
        a.refusal = "too many connections from your address";
    }
    if (a.refusal) {
        // The lookup above made a zero entry for a new address; without this, refused addresses
        // would pile up.
        if (per_client_[client] == 0)
            per_client_.erase(client);
        return a;
    }
    places_[id] = Place{client, trusted, fd, now, std::move(bytes)};
    per_client_[client]++;
    in_use_++;
    a.admitted = true;
    return a;
}

std::string SlotTable::cut_slowest(Clock::time_point now)
{
    Place *slowest = nullptr;
    std::string slowest_id;
    double slowest_rate = 0;
    for (auto &[id, place] : places_) {
        auto age = now - place.since;
        if (place.trusted || place.cut || age < limits_.judge_after)
            continue;
        double seconds = std::chrono::duration<double>(age).count();
        double rate = (double)place.bytes->load() / seconds;
        // 600 bytes in 20 s (30 a second) is slower than 500 in 10 s (50); on a tie the first id
        // in map order stays chosen.
        if (!slowest || rate < slowest_rate) {
            slowest = &place;
            slowest_id = id;
            slowest_rate = rate;
        }
    }
    if (!slowest)
        return "";
    // The mark keeps a later call from picking this place again and leave from lowering in_use_
    // twice.
    slowest->cut = true;
    in_use_--;
    shutdown(slowest->fd, SHUT_RDWR);
    double seconds = std::chrono::duration<double>(now - slowest->since).count();
    return slowest_id + " from " + slowest->client + " (" + std::to_string(slowest->bytes->load()) +
           " bytes in " + std::to_string((long)seconds) + " s)";
}

void SlotTable::leave(const std::string &id)
{
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = places_.find(id);
    if (it == places_.end())
        return;
    if (!it->second.cut)
        in_use_--;
    if (--per_client_[it->second.client] <= 0)
        per_client_.erase(it->second.client);
    // Erased last, because the lines above read the client through the iterator.
    places_.erase(it);
}

} // namespace tolvane::host::listener
