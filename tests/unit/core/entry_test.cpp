// The module's entry points on the static library, with the scripted host and
// network: the state bits, a start that is refused or goes through, shutdown,
// and the status window that _tpmi_create_dialog makes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/settings.h"
#include "core/host_interface.h"
#include "core/module_state.h"
#include "core/poller.h"
#include "delivery/access_list.h"
#include "diag/console_history.h"
#include "platform/module_entry.h"
#include "platform/pxui.h"
#include "tests/support/module_support.h"
#include "tests/support/scripted_host.h"
#include "tests/support/scripted_session.h"
#include "ui/status_window.h"

extern "C" {
int TV_CDECL _tpmi_init(const char *, const HostInterface *, ModuleRecord *);
uint32_t TV_CDECL _tpmi_state(int32_t, uint32_t);
int TV_CDECL _tpmi_shutdown(int32_t);
int TV_CDECL _tpmi_config(void);
int TV_CDECL _tpmi_can_process(intptr_t, intptr_t);
Window *TV_CDECL _tpmi_create_dialog(Window *);
}

namespace {

const char kIni[] = "[GENERAL]\r\nMYNAME: client.test\r\n[TolvaneE]\r\nPOLL: 100000\r\n";

// The entry points are called directly and work on globals that live as long as the test binary,
// so SetUp puts the network script, settings, console and poller flags back to a known state for
// each test.
class EntryPoints : public ::testing::Test {
protected:
    void SetUp() override
    {
        scripted_host_reset();
        scripted_net_install();
        reset_settings();
        console_reset();
        g_online.store(1);
        g_paused.store(0);
        g_force_poll.store(0);
        // Without TV_BIN_DIR the executable directory is left as it was.
        if (const char *bin = getenv("TV_BIN_DIR"))
            pth_set_exe_directory(bin);
    }
    void TearDown() override
    {
        // This drops the pointer without destroying the window; StatusWindow destroys the parent
        // itself afterwards.
        g_status_window.store(nullptr);
        std::filesystem::remove_all(scripted_host().base_dir);
    }
    void write_base_file(const std::string &name, const std::string &content)
    {
        std::ofstream(scripted_host().base_dir + "/" + name, std::ios::binary) << content;
    }
    int init(ModuleRecord *record)
    {
        // Passes the address of the host's own table, which lets a test compare it with the g_host
        // that the module ends up using.
        return _tpmi_init("tolvanee.so", &scripted_host().table, record);
    }
    std::string history_text()
    {
        std::string all;
        for (const std::string &line : history_lines())
            all += line + "\n";
        return all;
    }
};

// A call answers with the state from before its own flags were applied, so the effect of a step
// shows in the next answer. That is why each case ends with a plain read compared with after.
TEST_F(EntryPoints, StateAnswersAsItWasThenApplies)
{
    struct Step {
        int32_t set;
        uint32_t flags;
        uint32_t answer;
    };
    // The answers combine online 0x01 or offline 0x02 with paused 0x40 or not paused 0x80, plus
    // 0x10000 when there is no network instance. Running online is therefore 0x81. Toggling online
    // twice answers 0x81, then 0x82, and ends at 0x81 again. With set at 0 the flags are ignored,
    // even 0xffffffff.
    struct Case {
        const char *name;
        int instances;
        std::vector<Step> steps;
        uint32_t after; /* the state read at the end */
    } cases[] = {
        {"read only", 1, {{0, 0xffffffff, 0x81}}, 0x81},
        {"no network instance", 0, {{0, 0, 0x10081}}, 0x10081},
        {"toggle online twice", 1, {{1, 0x4, 0x81}, {1, 0x4, 0x82}}, 0x81},
        {"paused then not paused", 1, {{1, 0x40 | 0x80, 0x81}}, 0x81},
        {"pause toggles", 1, {{1, 0x100, 0x81}, {1, 0x100, 0x41}}, 0x81},
        {"offline applied after online", 1, {{1, 0x1 | 0x2, 0x81}}, 0x82},
        {"forced poll only", 1, {{1, 0x400, 0x81}}, 0x81},
        {"unknown flags ignored", 1, {{1, 0x8 | 0x200 | 0x800, 0x81}}, 0x81},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Put back for each case, because the steps change these globals and the expected answers
        // assume an online, unpaused start.
        g_online.store(1);
        g_paused.store(0);
        g_force_poll.store(0);
        scripted_net().instances = k.instances;
        for (const Step &s : k.steps)
            EXPECT_EQ(_tpmi_state(s.set, s.flags), s.answer);
        EXPECT_EQ(_tpmi_state(0, 0), k.after);
    }
    // The flag was cleared at the start of the last case, so a 0 here shows that 0x8, 0x200 and
    // 0x800 do not force a poll. The call below shows that 0x400 does.
    EXPECT_EQ(g_force_poll.load(), 0);
    _tpmi_state(1, 0x400);
    EXPECT_EQ(g_force_poll.load(), 1);
}

TEST_F(EntryPoints, InitRefusesWithoutNetworkOrSettings)
{
    struct Case {
        const char *name;
        int startup, available;
        bool ini;
        const char *console; /* text the settings reader leaves, or 0 */
    } cases[] = {
        {"network library does not start", 0, 1, true, nullptr},
        {"no network", 1, 0, true, nullptr},
        {"no TOLVANE.INI", 1, 1, false, "Fatal error: unable to open TOLVANE.INI"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Run by hand to give each case a fresh host. Removing the base directory takes away the
        // TOLVANE.INI of the case before, without which the last case would find a file to open.
        // The framework's own SetUp and TearDown still pair up around the loop.
        TearDown();
        SetUp();
        scripted_net().startup_result = k.startup;
        scripted_net().available = k.available;
        if (k.ini)
            write_base_file("TOLVANE.INI", kIni);
        ModuleRecord record{};
        EXPECT_EQ(init(&record), 0);
        EXPECT_EQ(record.short_name[0], '\0');
        EXPECT_EQ(g_host, nullptr) << "no table left behind";
        // A null console text means that the refusal must be silent, so the whole history has to
        // be empty.
        if (k.console) {
            EXPECT_NE(history_text().find(k.console), std::string::npos);
        } else {
            EXPECT_EQ(history_text(), "");
        }
    }
}

TEST_F(EntryPoints, InitReadsSettingsAndAccessListAndNamesTheModule)
{
    write_base_file("TOLVANE.INI", kIni);
    write_base_file("TOLVANEE.ACL", "blocked.test,1\r\n");
    ModuleRecord record;
    // Filled with a non-zero byte so that the names compare equal only if init writes their
    // terminating zeros too; a zeroed record would hide a missing one.
    memset(&record, 0x55, sizeof record);
    EXPECT_EQ(init(&record), 1);
    EXPECT_STREQ(record.short_name, "TolvaneE");
    EXPECT_STREQ(record.long_name, "TolvaneE SMTP Client");
    EXPECT_EQ(g_settings.poll.load(), 100000);
    uint32_t flags = 0;
    // The lookup answers 1 for a listed name and hands back through flags the number after the
    // comma in the file.
    EXPECT_EQ(live_acl_lookup("blocked.test", &flags), 1);
    EXPECT_EQ(flags, 1u);
    ASSERT_NE(g_host, nullptr);
    EXPECT_NE(g_host, &scripted_host().table) << "the module keeps a copy";
    EXPECT_EQ(g_host->job_get_info, scripted_host().table.job_get_info);
    live_acl_load("");
}

TEST_F(EntryPoints, ShutdownAndTheFixedAnswers)
{
    // With 1 the network is left alone. With 0 it is released once, with the argument 1, as the
    // record below shows.
    EXPECT_EQ(_tpmi_shutdown(1), 1);
    EXPECT_TRUE(scripted_net().after_arguments.empty());
    EXPECT_EQ(_tpmi_shutdown(0), 1);
    EXPECT_EQ(scripted_net().after_arguments, std::vector<int>{1});
    EXPECT_EQ(_tpmi_can_process(0, 0), 0);
    EXPECT_EQ(_tpmi_can_process(7, -1), 0);
    EXPECT_EQ(_tpmi_config(), 0);
}

// Adds a real status window on top of the entry point set-up. The base class runs first in both
// directions: its SetUp provides the host and the settings that the log name goes into, and its
// TearDown clears g_status_window before the parent is destroyed.
class StatusWindow : public EntryPoints {
protected:
    void SetUp() override
    {
        EntryPoints::SetUp();
        // Set before any button is pressed, so that the actions are logged to a file in the host's
        // base directory, where log_text reads it.
        replace_text_setting(g_settings.logfile, "general.log");
        parent = wr_create_window(nullptr, nullptr, nullptr);
        window = _tpmi_create_dialog(parent);
    }
    void TearDown() override
    {
        EntryPoints::TearDown();
        wr_destroy_window(parent);
    }
    std::string log_text() { return scripted_read_file(scripted_host().base_dir + "/general.log"); }
    Window *parent = nullptr;
    Window *window = nullptr;
};

TEST_F(StatusWindow, DialogIsBuiltWithItsLists)
{
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(g_status_window.load(), window);
    char text[128];
    // The parent was created without a caption, so the text found here was put there by
    // _tpmi_create_dialog.
    wr_get_window_text(parent, text, sizeof text);
    EXPECT_STREQ(text, "Tolvane SMTP Client (end-to-end version)");
    wr_get_class_name(window, text, sizeof text);
    EXPECT_STREQ(text, STATUS_WINDOW_CLASS);
    wr_get_dlg_item_text(window, ITEM_STATUS_TEXT, text, sizeof text);
    EXPECT_STREQ(text, "Ready");

    // Pairs each list item with the global list it must show. Comparing addresses proves that the
    // window draws from the live list and not from a copy.
    struct {
        int id;
        ItemList *list;
    } lists[] = {{ITEM_HISTORY, &g_console_history}, {ITEM_CONNECTIONS, &g_active_jobs}};
    for (const auto &l : lists) {
        Window *list = wr_get_dlg_item(window, l.id);
        // Stops the test when the item is missing or of another kind, before its description is
        // asked for.
        ASSERT_EQ(wr_get_window_kind(list), WR_ITEM_LIST) << l.id;
        ListDescription d{};
        ASSERT_EQ(px_get_list_description(list, &d), 1);
        EXPECT_EQ(d.list, l.list);
        EXPECT_EQ(d.style, 295);
    }
    // Takes no window argument, so finding the text in window shows that it goes through
    // g_status_window.
    status_window_set_text("Idle");
    wr_get_dlg_item_text(window, ITEM_STATUS_TEXT, text, sizeof text);
    EXPECT_STREQ(text, "Idle");
}

TEST_F(StatusWindow, PauseAndPollNowActOnThePoller)
{
    ASSERT_NE(window, nullptr);
    Window *poll = wr_get_dlg_item(window, ITEM_POLL_NOW);

    ASSERT_EQ(wr_click_item(window, ITEM_PAUSE), 1);
    EXPECT_EQ(g_paused.load(), 1);
    // Pausing also disables the poll button, and a click on a disabled item is answered with 0.
    EXPECT_EQ(wr_is_window_enabled(poll), 0);
    EXPECT_EQ(wr_click_item(window, ITEM_POLL_NOW), 0) << "disabled while paused";
    ASSERT_EQ(wr_click_item(window, ITEM_PAUSE), 1);
    EXPECT_EQ(g_paused.load(), 0);
    EXPECT_EQ(wr_is_window_enabled(poll), 1);

    ASSERT_EQ(wr_click_item(window, ITEM_POLL_NOW), 1);
    // The flag stays at 1 because no poller runs in this test to serve it.
    EXPECT_EQ(g_force_poll.load(), 1);
    EXPECT_NE(history_text().find(": Forcing poll."), std::string::npos);

    std::string log = log_text();
    size_t paused = log.find(" 0 Queue paused from interface\n");
    size_t released = log.find(" 0 Queue released from interface\n");
    size_t forced = log.find(" 0 Poll forced from interface\n");
    // Presence is checked as well as order, because npos is the largest size_t: a missing last
    // line would still pass the comparison with the one before it.
    EXPECT_NE(paused, std::string::npos);
    EXPECT_NE(released, std::string::npos);
    EXPECT_NE(forced, std::string::npos);
    EXPECT_LT(paused, released);
    EXPECT_LT(released, forced);
    EXPECT_EQ(log[0], 'G');

    /* the host's pause reaches the check box */
    _tpmi_state(1, 0x40);
    EXPECT_EQ(wr_is_dlg_button_checked(window, ITEM_PAUSE), 1);
    _tpmi_state(1, 0x80);
    EXPECT_EQ(wr_is_dlg_button_checked(window, ITEM_PAUSE), 0);
}

} // namespace
