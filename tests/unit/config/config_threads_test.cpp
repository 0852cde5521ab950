// Text settings replaced through the management variables while poller-like
// and delivery-like threads keep reading them: every text a reader took stays
// whole and readable for as long as it uses it (AddressSanitizer would report
// a freed one, ThreadSanitizer a race).
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "config/management.h"
#include "config/settings.h"
#include "tests/unit/config/config_support.h"

namespace {

class ConfigThreads : public ConfigTest {};

constexpr int kReaders = 6;
constexpr int kWrites = 3000;

// well_formed - a HELO text as the writer makes them.
bool well_formed(const char *text)
{
    size_t n = std::strlen(text);
    return n > 15 && std::strncmp(text, "client-", 7) == 0 &&
           std::strcmp(text + n - 8, ".example") == 0;
}

TEST_F(ConfigThreads, TextsReplacedWhileThreadsReadThem)
{
    ASSERT_EQ(mv_set(1, 0, 0, "Config.helo", 0, "client-start.example", 0, MGMT_FORM_TEXT),
              MV_DONE);
    std::atomic<bool> writing{true};
    std::atomic<int> bad{0};
    std::atomic<long> reads{0};

    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; r++) {
        readers.emplace_back([&] {
            while (writing.load()) {
                // A delivery thread takes the text once and uses it for a while.
                const char *helo = setting_text(g_settings.helo);
                if (!helo || !well_formed(helo))
                    bad++;
                std::this_thread::yield();
                char copy[64];
                std::strncpy(copy, helo ? helo : "", sizeof copy - 1);
                copy[sizeof copy - 1] = '\0';
                if (!well_formed(copy))
                    bad++;
                if (g_settings.max_threads.load() < 1 || g_settings.poll.load() < 5)
                    bad++;
                reads++;
            }
        });
    }

    std::thread writer([&] {
        for (int i = 0; i < kWrites; i++) {
            std::string helo = "client-" + std::to_string(i) + "-of-many.example";
            mv_set(1, 0, 0, "Config.helo", 0, helo.c_str(), 0, MGMT_FORM_TEXT);
            int32_t threads = i % 4; // 0 becomes 1
            mv_set(1, 0, 0, "Config.maxthreads", 0, &threads, sizeof threads, MGMT_FORM_NATIVE);
            mv_set(1, 0, 0, "Config.poll", 0, "2", 0, MGMT_FORM_TEXT);
        }
        writing.store(false);
    });
    writer.join();
    for (std::thread &t : readers)
        t.join();

    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(std::string(setting_text(g_settings.helo)), "client-2999-of-many.example");
}

} // namespace
