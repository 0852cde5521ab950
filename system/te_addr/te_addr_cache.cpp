/*
 * te_addr_cache.cpp - a small answer cache: domain -> mail exchangers with their
 * addresses (or a permanent failure), kept for the smallest TTL of the records
 * that made the answer, so that a job with many recipients in one domain asks
 * the name servers once.
 *
 * Serves te_addr_resolve.cpp; te_addr_config.cpp empties it when the name-server
 * list changes. At most TA_CACHE_ENTRIES answers, none longer than
 * TA_CACHE_MAX_TTL seconds; when full, expired answers go first, then the one
 * closest to expiry. Each answer carries the server-list generation it was
 * learnt under and is used only under that generation. One lock guards it.
 */
#include <chrono>
#include <map>
#include <mutex>

#include "system/te_addr/te_addr_internal.h"

struct CacheEntry {
    TaAnswer answer;
    uint64_t generation;
    std::chrono::steady_clock::time_point expires;
};

static std::mutex g_cache_lock;
static std::map<std::string, CacheEntry> g_cache; /* guarded by g_cache_lock */

/* ta_cache_find - the cached answer for key under this server generation; 1 hit. */
int ta_cache_find(const std::string &key, uint64_t generation, TaAnswer *out)
{
    std::lock_guard<std::mutex> hold(g_cache_lock);
    auto found = g_cache.find(key);
    if (found == g_cache.end())
        return 0;
    if (found->second.generation != generation ||
        found->second.expires <= std::chrono::steady_clock::now()) {
        g_cache.erase(found);
        return 0;
    }
    *out = found->second.answer;
    return 1;
}

/* make_room - drop expired answers; when still full, the one closest to expiry. */
static void make_room()
{
    auto now = std::chrono::steady_clock::now();
    for (auto it = g_cache.begin(); it != g_cache.end();)
        it = it->second.expires <= now ? g_cache.erase(it) : std::next(it);
    while (g_cache.size() >= TA_CACHE_ENTRIES) {
        auto soonest = g_cache.begin();
        for (auto it = g_cache.begin(); it != g_cache.end(); ++it)
            if (it->second.expires < soonest->second.expires)
                soonest = it;
        g_cache.erase(soonest);
    }
}

/* ta_cache_store - keep answer for ttl seconds (0: not kept). */
void ta_cache_store(const std::string &key, uint64_t generation, const TaAnswer &answer,
                    uint32_t ttl)
{
    if (ttl == 0)
        return;
    if (ttl > TA_CACHE_MAX_TTL)
        ttl = TA_CACHE_MAX_TTL;
    if (generation != ta_config_generation())
        return; /* learnt from a list now replaced */
    std::lock_guard<std::mutex> hold(g_cache_lock);
    auto found = g_cache.find(key);
    if (found == g_cache.end() && g_cache.size() >= TA_CACHE_ENTRIES)
        make_room();
    CacheEntry &entry = g_cache[key];
    entry.answer = answer;
    entry.generation = generation;
    entry.expires = std::chrono::steady_clock::now() + std::chrono::seconds(ttl);
}

/* ta_cache_clear - forget every answer. */
void ta_cache_clear()
{
    std::lock_guard<std::mutex> hold(g_cache_lock);
    g_cache.clear();
}
