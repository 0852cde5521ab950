// The module's windows as the console sees and drives them, with the status
// window and the configuration sheet made and run on a user-interface thread
// of the test's own: items and painted rows as JSON, actions on the status
// window, and the sheet opened by one session, driven by it alone, through a
// nested entry dialog, until OK.
#include "system/host/console/ui_thread.h"
#include "system/host/console/window_json.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "config/settings.h"
#include "core/module_state.h"
#include "delivery/access_list.h"
#include "diag/console_history.h"
#include "tests/unit/ui/ui_support.h"

extern "C" {
// A thread of the fixture creates the windows and runs their message loop; the test's thread
// reaches them by posting work to it, each time with a time limit. Views come back as JSON and
// actions as HTTP-like status codes. A session is just a name, and the one that opened the
// configuration sheet owns it until it closes or is taken over. What the sheet changed is then
// checked in the global settings and the live access list.
Window *TV_CDECL _tpmi_create_dialog(Window *);
int TV_CDECL _tpmi_config(void);
}

using nlohmann::json;
using namespace tolvane::host;

namespace {

class ConsoleWindows : public UiTest {
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        // The windows are made on the thread that pumps their messages. ready is set last, so
        // SetUp returns only when both windows are attached and the thread can take posted work.
        ui = std::thread([this] {
            frame = wr_create_window(nullptr, nullptr, nullptr);
            status = _tpmi_create_dialog(frame);
            windows_attach(frame, status);
            ui_thread_attach();
            ready = true;
            while (!stop) {
                wr_pump_messages();
                wr_wait_messages(20);
            }
            // The thread leaves the console's reach before its windows go, and the global pointer
            // is cleared before the frame is destroyed, so that neither refers to a dead window.
            ui_thread_detach();
            windows_detach();
            g_status_window.store(nullptr);
            wr_destroy_window(frame);
        });
        while (!ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    void TearDown() override
    {
        // A test may end with a sheet still open. It is cancelled first so that the thread gets
        // back to its loop and sees stop; the base class cleans up only after the join.
        px_cancel_modals();
        stop = true;
        ui.join();
        UiTest::TearDown();
    }
    json view(const std::string &session)
    {
        json j;
        EXPECT_TRUE(ui_run([&] { j = windows_json(session); }, 3000));
        return j;
    }
    ActResult act(const std::string &session, json action)
    {
        return windows_act_posted(action, session, 3000);
    }
    // item - the item of id in a JSON list of items.
    static json item(const json &items, int id)
    {
        // An id that is not in the list gives a null value, so a lookup on the result fails its
        // comparison instead of throwing.
        for (const json &i : items)
            if (i["id"] == id)
                return i;
        return json();
    }
    std::thread ui;
    std::atomic<bool> ready{false}, stop{false};
    Window *frame = nullptr;
    Window *status = nullptr;
};

TEST_F(ConsoleWindows, TheStatusWindowAsJsonAndActionsOnIt)
{
    // The message becomes row 0 of list 100, without its line feed.
    format_message("12:00:00: a line\n");
    json j = view("s1");
    ASSERT_TRUE(j.contains("status"));
    EXPECT_EQ(j["status"]["caption"], "Tolvane SMTP Client (end-to-end version)");
    EXPECT_EQ(j["status"]["min"], json::array({323, 240}));
    const json &items = j["status"]["items"];
    EXPECT_EQ(item(items, 202)["kind"], "checkbox");
    EXPECT_EQ(item(items, 201)["text"], "Poll now");
    json history = item(items, 100);
    ASSERT_EQ(history["kind"], "list");
    ASSERT_EQ(history["rows"].size(), 1u);
    // A row is a list of paint operations, so the line counts as shown when one of the text
    // operations carries exactly this text.
    bool drawn = false;
    for (const json &op : history["rows"][0]["ops"])
        drawn = drawn || (op["k"] == "text" && op["t"] == "12:00:00: a line");
    EXPECT_TRUE(drawn) << history.dump();
    EXPECT_TRUE(j["modals"].empty());

    // Clicking the checkbox sets g_paused and disables Poll now, which is why the click on 201
    // then gives 409. An id that cannot be found for a click gives 404; an unknown operation or a
    // missing window gives 400.
    EXPECT_EQ(act("s1", {{"window", "status"}, {"op", "click"}, {"id", 202}}).status, 200);
    EXPECT_EQ(g_paused.load(), 1);
    EXPECT_FALSE(item(view("s1")["status"]["items"], 201)["enabled"]);
    EXPECT_EQ(act("s1", {{"window", "status"}, {"op", "click"}, {"id", 201}}).status, 409);
    EXPECT_EQ(act("s1", {{"window", "status"}, {"op", "click"}, {"id", 102}}).status, 404);
    EXPECT_EQ(act("s1", {{"window", "status"}, {"op", "fly"}}).status, 400);
    EXPECT_EQ(act("s1", {{"op", "click"}}).status, 400);

    ActResult copy = act("s1", {{"window", "status"}, {"op", "copy"}, {"rows", {0}}});
    EXPECT_EQ(copy.status, 200);
    EXPECT_EQ(copy.text, "12:00:00: a line\r\n");

    // A rect holds left, top, right and bottom. The list keeps its left margin on both sides: with
    // a left edge of 10, a window 900 wide leaves a list 880 wide.
    json before = item(view("s1")["status"]["items"], 100)["rect"];
    EXPECT_EQ(
        act("s1", {{"window", "status"}, {"op", "layout"}, {"width", 900}, {"height", 600}}).status,
        200);
    json after = item(view("s1")["status"]["items"], 100)["rect"];
    EXPECT_EQ(after[2].get<int>() - after[0].get<int>(), 900 - 2 * before[0].get<int>());
}

TEST_F(ConsoleWindows, TheSheetOfOneSessionIsDrivenByItAloneUntilOk)
{
    ActResult opened = configure_posted(_tpmi_config, "s1", 3000);
    ASSERT_EQ(opened.status, 200);
    EXPECT_TRUE(opened.opened);
    EXPECT_EQ(configure_posted(_tpmi_config, "s2", 100).status, 409);

    json j = view("s1");
    ASSERT_EQ(j["modals"].size(), 1u);
    json sheet = j["modals"][0];
    EXPECT_EQ(sheet["kind"], "sheet");
    EXPECT_TRUE(sheet["mine"]);
    EXPECT_EQ(sheet["tabs"], json::array({"General", "SSL and access control"}));
    EXPECT_EQ(item(sheet["items"], 101)["text"], "30");
    EXPECT_FALSE(view("s2")["modals"][0]["mine"]);
    // The sheet's id stays the same while it is open, so it still addresses the sheet after the
    // entry dialog has come and gone.
    uint32_t id = sheet["id"];

    // Both sessions send this same action, so only the owner check can explain 403 for s2. The 2
    // is below the smallest poll value and comes out as 5 after OK.
    json type = {{"window", id}, {"op", "type"}, {"id", 101}, {"text", "2"}};
    EXPECT_EQ(act("s2", type).status, 403) << "another session cannot drive it";
    EXPECT_EQ(act("s1", type).status, 200);
    EXPECT_EQ(act("s1", {{"window", id}, {"op", "tab"}, {"index", 1}}).status, 200);
    ActResult add = act("s1", {{"window", id}, {"op", "click"}, {"id", 120}});
    EXPECT_EQ(add.status, 200);
    EXPECT_TRUE(add.opened) << "Add new entry opens the entry dialog";

    // Modals are listed from the outermost inwards: the sheet is 0 and the dialog opened from it
    // 1.
    j = view("s1");
    ASSERT_EQ(j["modals"].size(), 2u);
    json entry = j["modals"][1];
    EXPECT_EQ(entry["kind"], "dialog");
    EXPECT_FALSE(j["modals"][0]["top"]);
    EXPECT_EQ(act("s1", {{"window", id}, {"op", "click"}, {"part", "sheet"}, {"id", 1}}).status,
              409)
        << "the sheet waits behind the entry dialog";
    // Item ids are unique only within a page or dialog: 101 is the poll field on the first tab,
    // the list on the second, and the pattern field here.
    uint32_t entry_id = entry["id"];
    EXPECT_EQ(
        act("s1", {{"window", entry_id}, {"op", "type"}, {"id", 101}, {"text", "example.org"}})
            .status,
        200);
    EXPECT_EQ(act("s1", {{"window", entry_id}, {"op", "click"}, {"id", 1}}).status, 200);

    j = view("s1");
    ASSERT_EQ(j["modals"].size(), 1u);
    json rows = item(j["modals"][0]["items"], 101)["rows"];
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0].dump().find("example.org"), std::string::npos);

    // The part says that id 1 is the sheet's own OK button, not an item of the open page. The
    // click can return before the sheet has finished closing, so the owner is watched for about 2
    // seconds before results are checked.
    EXPECT_EQ(act("s1", {{"window", id}, {"op", "click"}, {"part", "sheet"}, {"id", 1}}).status,
              200);
    for (int i = 0; i < 100 && !configure_owner().empty(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(configure_owner(), "");
    EXPECT_TRUE(view("s1")["modals"].empty());
    EXPECT_EQ(g_settings.poll.load(), 5);
    // The new entry was so far only a row in the sheet; after OK the live list finds it too.
    uint32_t flags = 0;
    EXPECT_EQ(live_acl_lookup("example.org", &flags), 1);
}

TEST_F(ConsoleWindows, ASheetWhoseHeartbeatStoppedEndsAndAnotherSessionMayTakeOne)
{
    ASSERT_EQ(configure_posted(_tpmi_config, "s1", 3000).status, 200);
    EXPECT_EQ(configure_posted(_tpmi_config, "s2", 100).status, 409);
    // An empty session name cannot become the owner. The takeover by s2 leaves the sheet open and
    // changes only who may drive it.
    EXPECT_FALSE(configure_take_over(""));
    EXPECT_TRUE(configure_take_over("s2")) << "after the question, s2 drives the open sheet";
    EXPECT_EQ(configure_owner(), "s2");
    json j = view("s1");
    ASSERT_EQ(j["modals"].size(), 1u);
    EXPECT_FALSE(j["modals"][0]["mine"]);
    EXPECT_TRUE(view("s2")["modals"][0]["mine"]);

    // With a limit of 0, any time since the owner's last beat is too long, and the short sleep
    // makes sure some has passed. s1 has lost the sheet, so its beat does not count.
    configure_abandon_after(0);
    configure_heartbeat("s1"); // not the owner's: changes nothing
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    configure_check_heartbeat(); // nobody looks, the owner's beats stopped
    for (int i = 0; i < 100 && !configure_owner().empty(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(configure_owner(), "");
    // The normal limit is put back before a sheet is opened again, or that one could be ended at
    // once.
    configure_abandon_after(CONFIGURE_HEARTBEAT_SECONDS);
    EXPECT_FALSE(configure_take_over("s1")) << "nothing open to take over";
    EXPECT_EQ(configure_posted(_tpmi_config, "s1", 3000).status, 200) << "another may open it";
}

TEST_F(ConsoleWindows, TheEntryDialogRefusesTextsTheAccessListCannotHold)
{
    ASSERT_EQ(configure_posted(_tpmi_config, "s1", 3000).status, 200);
    uint32_t id = view("s1")["modals"][0]["id"];
    ASSERT_EQ(act("s1", {{"window", id}, {"op", "tab"}, {"index", 1}}).status, 200);
    ASSERT_TRUE(act("s1", {{"window", id}, {"op", "click"}, {"id", 120}}).opened);
    uint32_t entry = view("s1")["modals"][1]["id"];
    // Typing replaces the whole text of the field, so nothing of an earlier row is left in the
    // next.
    auto type = [&](int field, const std::string &text) {
        EXPECT_EQ(
            act("s1", {{"window", entry}, {"op", "type"}, {"id", field}, {"text", text}}).status,
            200);
    };
    // The long pattern is 252 characters plus the 8 of .example, 260 in all; the long comment is
    // just one over its limit of 255.
    const struct {
        std::string pattern, comment, why;
    } refused[] = {
        {"a.example,5", "", "cannot hold a comma"},
        {"a.example", "first, second", "The comment cannot hold a comma"},
        {"", "empty pattern", "The pattern is empty"},
        {std::string(252, 'x') + ".example", "", "260 characters long; at most 255"},
        {" a.example", "", "cannot begin or end with a blank"},
        {"a.example", std::string(256, 'c'), "The comment is 256 characters long"},
    };
    for (const auto &r : refused) {
        type(101, r.pattern);
        type(102, r.comment);
        // A refused OK leaves the dialog and its id in place, so the next row can go on using
        // entry.
        ActResult ok = act("s1", {{"window", entry}, {"op", "click"}, {"id", 1}});
        EXPECT_EQ(ok.status, 409) << r.pattern;
        EXPECT_NE(ok.error.find(r.why), std::string::npos) << ok.error;
        EXPECT_EQ(view("s1")["modals"].size(), 2u) << "the dialog stays open";
    }
    // Exactly 255 characters is the longest pattern allowed, and a semicolon in the comment does
    // no harm. The single row afterwards also shows that none of the refused texts was added.
    type(101, std::string(255, 'x'));
    type(102, "first; second");
    EXPECT_EQ(act("s1", {{"window", entry}, {"op", "click"}, {"id", 1}}).status, 200);
    json rows = item(view("s1")["modals"][0]["items"], 101)["rows"];
    EXPECT_EQ(rows.size(), 1u) << "255 characters and no comma are kept";
}

} // namespace
