/*
 * dns_threads_test.cpp - many delivery threads resolving at once against the
 * test DNS servers, while another thread hands the name-server list over again
 * and changes it: every answer stays right and complete.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "tests/integration/dns/te_addr_harness.h"

namespace {

// Resolves a small table of names from eight worker threads while another thread switches the
// name-server list between two spellings of one server. Each worker compares the result and the
// servers recorded for its own job with the table and adds mismatches to an atomic counter. The
// main thread joins the workers, then the changer, and only then stops the servers and reads the
// counter.
struct Expect {
    const char *domain;
    int result;
    std::vector<std::string> servers; /* sorted when order is free */
    bool any_order;
};

TEST(DnsThreads, ConcurrentResolutionsStayCorrect)
{
    DnsPeers peers(25363, 25364, 25398);
    ASSERT_TRUE(init_te_addr(2, 2));
    ASSERT_TRUE(peers.start());
    const std::string one = peers.servers();
    const std::string twice = one + "," + one; /* same server, another list */
    te_addr().set_nameservers(one.c_str());

    const Expect table[] = {
        {"example.test", 2, {"127.0.0.2", "127.0.0.3"}, false},
        {"equal.test", 2, {"127.0.0.5", "127.0.0.6"}, true},
        {"aonly.test", 1, {"127.0.0.4"}, false},
        {"nocache.test", 1, {"127.0.0.9"}, false}, /* TTL 0: a query every time */
        {"remote.test", 2, {"127.0.0.10", "127.0.0.11"}, false},
        {"nosuch.test", -1, {}, false},
    };
    const int threads = 8, rounds = 24;
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};

    std::thread changer([&] {
        // Runs for at least 1 second (200 rounds of 5 ms) unless the workers finish first and done
        // ends it.
        for (int i = 0; i < 200 && !done; i++) {
            // Rounds 0 to 2 hand over the same list, round 3 the other, round 4 changes back, so
            // both a repeat and a real change meet running queries.
            te_addr().set_nameservers(i % 4 == 3 ? twice.c_str() : one.c_str());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&, t] {
            int node = t;
            for (int i = 0; i < rounds; i++) {
                // Workers start on different rows, and 24 rounds over 6 rows take each worker
                // through the table four times.
                const Expect &e = table[(t + i) % (sizeof table / sizeof table[0])];
                // Unique as long as rounds stays below 1000: worker 2 in round 5 uses job 2006.
                JobHandle job = (JobHandle)(t * 1000 + i + 1);
                int32_t code = -1;
                int result = te_addr().resolve(&node, job, e.domain, &code);
                std::vector<std::string> got = stored_for(job);
                if (e.any_order)
                    std::sort(got.begin(), got.end());
                // Keeps a positive count as it is and folds any negative result to -1, to match
                // the table.
                int sign = result > 0 ? result : (result < 0 ? -1 : 0);
                if (sign != e.result || got != e.servers) {
                    failures++;
                    fprintf(stderr, "%s: result %d code %d, %zu stored\n", e.domain, result,
                            (int)code, got.size());
                }
            }
        });
    }
    for (std::thread &w : workers)
        w.join();
    done = true;
    changer.join();
    peers.stop();
    peers.remove();

    EXPECT_EQ(0, failures.load());
    std::lock_guard<std::mutex> hold(recorded().mutex);
    for (auto &entry : recorded().progress)
        ASSERT_NE(nullptr, entry.first);
}

} // namespace
