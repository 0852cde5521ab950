/*
 * random.cpp - the random number source of the base library: g_srand, g_random.
 *
 * Serves the DNS library (shuffling exchangers of equal preference) and anyone
 * who needs a number in a range. One generator for the process, guarded by a
 * mutex so that any thread may draw; seeded from the system's entropy on first
 * use unless g_srand seeded it (a fixed seed repeats the sequence, for tests).
 *
 * Return contract: g_random gives 0..range-1, uniform, and 0 when range < 1.
 * Talks to no other file.
 */
#include "platform/baselib.h"

#include <mutex>
#include <random>

namespace {

std::mutex g_random_mutex;
std::mt19937 g_generator;
bool g_seeded = false;

} // namespace

extern "C" {

// g_srand - seed the generator.
void TV_CDECL g_srand(uint32_t seed)
{
    std::lock_guard<std::mutex> guard(g_random_mutex);
    g_generator.seed(seed);
    g_seeded = true;
}

// g_random - a uniform number from 0 to range-1 (0 when range < 1).
int32_t TV_CDECL g_random(int32_t range)
{
    if (range < 1)
        return 0;
    std::lock_guard<std::mutex> guard(g_random_mutex);
    if (!g_seeded) {
        std::random_device entropy;
        g_generator.seed(entropy());
        g_seeded = true;
    }
    std::uniform_int_distribution<int32_t> pick(0, range - 1);
    return pick(g_generator);
}

} // extern "C"
