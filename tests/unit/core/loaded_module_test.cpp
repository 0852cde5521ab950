// The built module as the host meets it: loaded with the runtime's library
// loader from the bin directory and driven through the scripted host's table.
// Its exports, its start, the names it writes into the module record, the
// statistics it registers, and a forced poll served by its own poller thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/baselib.h"
#include "platform/module_entry.h"
#include "platform/winrt.h"
#include "tests/support/scripted_host.h"

namespace {

// The pointers stay null until module() has loaded the library, and one stays null if its export
// is not found, so the tests assert before they call through them.
struct Module {
    void *library = nullptr;
    TpmiInit init = nullptr;
    TpmiStartup startup = nullptr;
    TpmiState state = nullptr;
    TpmiShutdown shutdown = nullptr;
    TpmiConfig config = nullptr;
    TpmiCanProcess can_process = nullptr;
    TpmiCreateDialog create_dialog = nullptr;
};

// module - the module, loaded once for the whole binary.
Module &module()
{
    static Module m;
    // After a failed load the library stays null and the next call tries again. Once loaded it is
    // not unloaded here, so the pointers stay valid for both tests.
    if (!m.library) {
        const char *bin = getenv("TV_BIN_DIR");
        std::string path = std::string(bin ? bin : ".") + "/tolvanee.so";
        m.library = wr_load_library(path.c_str());
        if (m.library) {
            // The lookup returns an untyped address, so nothing checks that the cast matches the
            // exported function. The types have to be kept in step with the module by hand.
            m.init = reinterpret_cast<TpmiInit>(wr_get_proc_address(m.library, "_tpmi_init"));
            m.startup =
                reinterpret_cast<TpmiStartup>(wr_get_proc_address(m.library, "_tpmi_startup"));
            m.state = reinterpret_cast<TpmiState>(wr_get_proc_address(m.library, "_tpmi_state"));
            m.shutdown =
                reinterpret_cast<TpmiShutdown>(wr_get_proc_address(m.library, "_tpmi_shutdown"));
            m.config = reinterpret_cast<TpmiConfig>(wr_get_proc_address(m.library, "_tpmi_config"));
            m.can_process = reinterpret_cast<TpmiCanProcess>(
                wr_get_proc_address(m.library, "_tpmi_can_process"));
            m.create_dialog = reinterpret_cast<TpmiCreateDialog>(
                wr_get_proc_address(m.library, "_tpmi_create_dialog"));
        }
    }
    return m;
}

TEST(LoadedModule, ExportsExactlyTheSevenEntryPoints)
{
    Module &m = module();
    ASSERT_NE(m.library, nullptr);
    EXPECT_NE(m.init, nullptr);
    EXPECT_NE(m.startup, nullptr);
    EXPECT_NE(m.state, nullptr);
    EXPECT_NE(m.shutdown, nullptr);
    EXPECT_NE(m.config, nullptr);
    EXPECT_NE(m.can_process, nullptr);
    EXPECT_NE(m.create_dialog, nullptr);
    // The names beginning with _Z are C++ functions as the compiler mangles them: _Z10scan_queuev
    // is scan_queue(), with 10 the length of its name. After a rename or a change of parameters
    // the old string would be absent anyway, so this list must follow such changes.
    for (const char *internal :
         {"g_host", "g_settings", "g_net", "g_active_jobs", "_Z10scan_queuev",
          "_Z15delivery_threadPv", "_Z13read_settingsv", "_Z14format_messagePKcz"})
        EXPECT_EQ(wr_get_proc_address(m.library, internal), nullptr) << internal;
}

TEST(LoadedModule, StartsNamesItselfAndServesAForcedPoll)
{
    Module &m = module();
    ASSERT_NE(m.init, nullptr);
    scripted_host_reset();
    if (const char *bin = getenv("TV_BIN_DIR"))
        pth_set_exe_directory(bin);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // init reads the file.
    std::ofstream(scripted_host().base_dir + "/TOLVANE.INI", std::ios::binary)
        << "[GENERAL]\r\nMYNAME: client.test\r\n[TolvaneE]\r\nPOLL: 100000\r\nMAXTHREADS: 2\r\n";

    ModuleRecord record{};
    ASSERT_EQ(m.init("tolvanee.so", &scripted_host().table, &record), 1);
    EXPECT_STREQ(record.short_name, "TolvaneE");
    EXPECT_STREQ(record.long_name, "TolvaneE SMTP Client");
    // Read before startup: the module already reports itself online and not paused.
    EXPECT_EQ(m.state(0, 0), 0x81u);
    EXPECT_EQ(m.can_process(1, 2), 0);

    ASSERT_EQ(m.startup(&record), 1);
    {
        ScriptedHost &host = scripted_host();
        // From startup on the module's poller thread may be using the host, so its data is read
        // under the mutex. The enclosing block releases it before the forced poll is waited for.
        std::lock_guard<std::recursive_mutex> guard(host.mutex);
        EXPECT_EQ(host.stats_set_name, "TolvaneE SMTP Client");
        // Asserted, because the loop below indexes 19 entries. Their ids must run in order of
        // registration from 4000 to 4018.
        ASSERT_EQ(host.counters.size(), 19u);
        for (int i = 0; i < 19; i++) {
            const ScriptedCounter &c = host.counters[static_cast<size_t>(i)];
            EXPECT_EQ(c.id, 4000 + i);
            EXPECT_EQ(c.first, 0);
            EXPECT_EQ(c.third, 4);
            EXPECT_EQ(c.second, 1);
        }
        EXPECT_EQ(host.counters[0].label, "Total remote jobs processed");
        EXPECT_EQ(host.counters[18].label, "SSL connections successful");
    }

    /* POLL is far away: only the forced poll makes the poller scan */
    EXPECT_EQ(m.state(1, 0x400), 0x81u);
    int scans = 0;
    // Looks up to 30 times at 100 ms, three seconds in all, and stops at the first scan. The sleep
    // comes before the guard, so the mutex is free for the poller meanwhile.
    for (int i = 0; i < 30 && scans == 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::lock_guard<std::recursive_mutex> guard(scripted_host().mutex);
        scans = scripted_host().scans_begun;
    }
    EXPECT_EQ(scans, 1) << "a forced poll is served within a second";
    EXPECT_EQ(m.shutdown(0), 1);
}

} // namespace
