/*
 * round_trip_test.cpp - generated messages through the whole system: each
 * goes in with `tolvane submit -i`, is queued by the host (which makes what
 * SMTP cannot carry fit) and sent by the module to aiosmtpd on loopback, and
 * what arrived is compared with what was submitted as decoded trees
 * (tests/e2e/round_trip.py, on Python's email package): header fields
 * unfolded, content types, every leaf's payload decoded, preambles and
 * epilogues. Messages the system cannot send at all are refused at
 * submission, and only they.
 *
 * Each run takes a new seed and prints it; TV_ROUND_TRIP_SEED repeats one and
 * TV_ROUND_TRIP_COUNT sets how many messages (300 unless given). A message of
 * a seed that once failed is kept in FIXED, and the generator's fixed cases
 * (the smallest messages of faults found before), run every time.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "tests/e2e/e2e_harness.h"
#include "tests/support/process_helpers.h"

using namespace e2e;

namespace {

const bool g_registered = (use_peers("roundtrip", 29625, 29653, false), true);

const char *const PYTHON = "/usr/bin/python3";
const char *const PEER = "pyplain"; /* aiosmtpd without STARTTLS */
const char *const DOMAIN = "pyplain.test";

/* One message of the generator: its seed and its place in the seed's row. */
struct Pick {
    unsigned long seed;
    int index;
};

/* Messages of a seed that once failed (seed, index), kept so that they run
 * every time; none failed since the round trip became a test. */
const std::vector<Pick> FIXED = {};

/* A message to submit: its file stem, whether the system must refuse it. */
struct Generated {
    std::string name;
    bool refuse;
};

std::string generator()
{
    return tvtest::source_dir() + "/tests/e2e/round_trip.py";
}

/* generated - what the generator wrote, by its command line (see
 * round_trip.py). */
std::vector<Generated> generated(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {PYTHON, generator()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = run_program(argv, "", 300);
    EXPECT_EQ(r.status, 0) << r.err;
    nlohmann::json manifest = nlohmann::json::parse(r.out, nullptr, false);
    std::vector<Generated> out;
    if (!manifest.is_object())
        return out;
    for (const auto &[name, expect] : manifest.items())
        out.push_back({name, expect == "refuse"});
    return out;
}

unsigned long seed_of_run()
{
    const char *given = getenv("TV_ROUND_TRIP_SEED");
    if (given && *given)
        return std::strtoul(given, nullptr, 10);
    std::random_device random;
    return random() % 1000000000u;
}

int count_of_run()
{
    const char *given = getenv("TV_ROUND_TRIP_COUNT");
    int n = given && *given ? atoi(given) : 300;
    return n > 0 ? n : 300;
}

/* submit_all - every message with `tolvane submit -i`, several at a time;
 * the failures by name ("" for one queued). */
std::map<std::string, RunResult> submit_all(const Tolvane &tv, const std::string &dir,
                                            const std::vector<Generated> &messages)
{
    std::map<std::string, RunResult> results;
    for (const Generated &g : messages)
        results[g.name] = RunResult();
    const size_t workers = 4;
    std::vector<std::thread> threads;
    for (size_t w = 0; w < workers; w++) {
        threads.emplace_back([&, w] {
            for (size_t i = w; i < messages.size(); i += workers) {
                const std::string &name = messages[i].name;
                std::string data = read_text(dir + "/" + name + ".eml");
                results.at(name) =
                    run_program({tvtest::bin_dir() + "/tolvane", "submit", "--base", tv.base(),
                                 "-i", "-f", "rt@client.test", "--", name + "@" + DOMAIN},
                                data, 120);
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    return results;
}

TEST(RoundTrip, GeneratedMessagesArriveDecodedEqual)
{
    E2E_REQUIRE_PEERS();
    unsigned long seed = seed_of_run();
    int count = count_of_run();
    printf("round trip: seed %lu, %d messages (TV_ROUND_TRIP_SEED=%lu repeats it)\n", seed, count,
           seed);
    fflush(stdout);
    std::string dir = peers().dir() + "/round-trip-" + std::to_string(seed);
    mkdir(dir.c_str(), 0700);
    std::vector<Generated> messages =
        generated({"generate", std::to_string(seed), "0", std::to_string(count), dir});
    for (const Pick &p : FIXED)
        for (const Generated &g :
             generated({"generate", std::to_string(p.seed), std::to_string(p.index), "1", dir}))
            messages.push_back(g);
    for (const Generated &g : generated({"cases", dir}))
        messages.push_back(g);
    ASSERT_GE(messages.size(), (size_t)count);

    Tolvane tv("round-trip");
    tv.set("TolvaneE", "SESSION_LOGMODE", "0");
    ASSERT_EQ(tv.start(), "");
    std::map<std::string, RunResult> submitted = submit_all(tv, dir, messages);
    size_t expected = 0;
    for (const Generated &g : messages) {
        const RunResult &r = submitted.at(g.name);
        if (g.refuse) {
            EXPECT_EQ(r.status, 65) << g.name << ": a message the system cannot send was taken";
            EXPECT_NE(r.err.find("without white space to fold at"), std::string::npos)
                << g.name << ": " << r.err;
        } else {
            EXPECT_EQ(r.status, 0) << g.name << ": not queued: " << r.err;
            expected += r.status == 0;
        }
        EXPECT_EQ(sanitizer_report(r.err), "") << g.name;
    }

    /* every job leaves the queue once its message arrived (or bounced) */
    bool all =
        wait_until([&] { return tv.queue_empty(); }, (60 + (double)expected / 5) * slow_factor());
    std::vector<Arrival> got = peers().arrivals(PEER);
    EXPECT_TRUE(all && got.size() == expected)
        << got.size() << " of " << expected << " messages arrived; queue:\n"
        << tv.queue().dump(1).substr(0, 4000);
    std::map<std::string, int> arrivals;
    for (const Arrival &a : got) {
        std::string name = a.rcpts.empty() ? "" : a.rcpts[0].substr(0, a.rcpts[0].find('@'));
        arrivals[name]++;
        write_text(dir + "/" + name + ".got", a.data);
    }
    for (const auto &[name, times] : arrivals)
        EXPECT_EQ(times, 1) << name << " arrived " << times << " times";

    RunResult compared = run_program({PYTHON, generator(), "compare", dir}, "", 300);
    EXPECT_EQ(compared.status, 0) << "seed " << seed << " (kept in " << dir << "):\n"
                                  << compared.out.substr(0, 6000) << compared.err;
    size_t summary = compared.out.rfind("compared");
    if (summary != std::string::npos)
        printf("round trip: %s", compared.out.substr(summary).c_str());
    E2E_FINISH(tv);
}

} // namespace
