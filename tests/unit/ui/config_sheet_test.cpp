// The configuration sheet driven through the window layer, as a person would
// operate it: what the page "General" shows and writes back (and in which
// order), Cancel still saving, the values the handlers change, the sheet
// centred once, the SSL policy and the access list of the second page with
// its entry dialog, help, and a registry that refuses the connection.
#include <filesystem>
#include <functional>

#include "config/settings.h"
#include "delivery/access_list.h"
#include "tests/support/process_helpers.h"
#include "tests/support/scripted_host.h"
#include "tests/unit/ui/ui_support.h"
#include "ui/acl_pages.h"
#include "ui/config_sheet.h"

// The entry point under test. It returns 1 once the sheet has run, even when cancelled, and 0 when
// the registry refuses the connection.
extern "C" int TV_CDECL _tpmi_config(void);

namespace {

// The pattern a new entry starts with. Confirming the dialog untouched stores this text as it
// stands, so it also turns up in the list and in the written file.
const char kTemplatePattern[] = "<Enter mail domain name or server IP address here>";

// Pages count from 0: "General" is 0 and the access-list page is 1. Control ids are per window:
// 101 is the poll interval on page 0, the list on page 1 and the pattern in the entry dialog.
Window *page_of(Window *sheet, int32_t index)
{
    return px_sheet_page_window(sheet, index);
}

// second_page - show page 2 of the sheet and give it.
Window *second_page(Window *sheet)
{
    // Showing the page has an effect of its own: OK writes the settings of a page that was shown
    // and leaves those of an unseen one alone.
    EXPECT_EQ(px_sheet_select_page(sheet, 1), 1);
    return page_of(sheet, 1);
}

// Runs the real sheet with scripted steps. _tpmi_config returns only when the sheet has closed, so
// the steps do the clicking from inside its modal loop, and the checks on settings, files and
// registry calls follow afterwards.
class ConfigSheet : public UiTest {
protected:
    // run - _tpmi_config with steps operating the innermost modal window, one
    // step per turn of its loop; its result.
    int run(std::vector<std::function<void(Window *)>> steps)
    {
        ModalScript script;
        script.steps = std::move(steps);
        script.install();
        int result = _tpmi_config();
        // A dialog that never opened would leave its step unused, and the checks inside that step
        // would be skipped unnoticed; this catches it.
        EXPECT_EQ(script.next, script.steps.size()) << "every step ran";
        return result;
    }
    // open - run the sheet; step operates it, then the sheet closes with
    // button close (OK or Cancel). The result of _tpmi_config.
    int open(const std::function<void(Window *)> &step, int32_t close)
    {
        // step may be held by reference because run() does not return before the sheet is closed.
        // The closing click comes last, after the step has done its work.
        return run({[&, close](Window *sheet) {
            step(sheet);
            EXPECT_EQ(wr_click_item(sheet, close), 1);
        }});
    }
    // shown - the text of item id on page index, seen by opening the sheet.
    std::string shown(int32_t index, int32_t id)
    {
        // The text is copied while the sheet is open, since its windows are gone afterwards.
        // Closing with Cancel writes no setting but still saves, so each call adds one more merge
        // to the scripted host.
        std::string text;
        open(
            [&](Window *sheet) {
                if (index == 1)
                    second_page(sheet);
                text = item_text(page_of(sheet, index), id);
            },
            PX_SHEET_CANCEL);
        return text;
    }
    std::string acl_file() { return scripted_read_file(in_base("TOLVANEE.ACL")); }
};

TEST_F(ConfigSheet, CancelStillSavesTheUnchangedSettingsAndWritesNothing)
{
    // A window outside the sheet holds the focus beforehand, so that its return can be checked at
    // the end.
    Window *before = wr_create_window(nullptr, nullptr, nullptr);
    wr_set_focus(before);
    Window *seen = nullptr;
    EXPECT_EQ(open(
                  [&](Window *sheet) {
                      seen = sheet;
                      char text[128];
                      wr_get_window_text(sheet, text, sizeof text);
                      EXPECT_STREQ(text, "Tolvane SMTP Client (end-to-end version)");
                      // Typed and then cancelled: 77 must not reach the poll setting, which stays
                      // at 30.
                      wr_type_item_text(page_of(sheet, 0), 101, "77");
                  },
                  PX_SHEET_CANCEL),
              1);
    EXPECT_TRUE(calls_starting("set ").empty());
    EXPECT_EQ(g_settings.poll.load(), 30);
    EXPECT_EQ(g_registry_calls.front(), "connect TOLVANEE TOLVANEE");
    // The save is the last thing done before disconnecting, hence the place before the end.
    EXPECT_EQ(g_registry_calls[g_registry_calls.size() - 2], "command Config.Save");
    EXPECT_EQ(g_registry_calls.back(), "disconnect");
    // The save merges the section with the values in force, although nothing was changed.
    ASSERT_EQ(scripted_host().merges.size(), 1u);
    EXPECT_EQ(scripted_host().merges[0].first, "[TolvaneE]");
    EXPECT_NE(scripted_host().merges[0].second.find("Poll : 30\n"), std::string::npos);
    EXPECT_EQ(wr_get_focus(), before) << "the focus comes back";
    // -1 is the answer for a window that no longer exists; seen is used here only as a handle to
    // ask about.
    EXPECT_EQ(wr_get_window_kind(seen), -1);
    wr_destroy_window(before);
}

TEST_F(ConfigSheet, OkWritesThePageInItsOrderAndLeavesTheUnseenPageAlone)
{
    replace_text_setting(g_settings.helo, "client.example");
    // Opposite values for the two check boxes, so that a mix-up of 111 and 115 would show.
    g_settings.log_verbose.store(1);
    g_settings.transcripts.store(0);
    open(
        [](Window *sheet) {
            Window *page = page_of(sheet, 0);
            // the page shows every variable in its control
            EXPECT_EQ(item_text(page, 114), "client.example");
            EXPECT_EQ(item_text(page, 101), "30");
            EXPECT_EQ(item_text(page, 116), "10");
            EXPECT_EQ(item_text(page, 102), "") << "unset text shows empty";
            EXPECT_EQ(wr_is_dlg_button_checked(page, 111), 1);
            EXPECT_EQ(wr_is_dlg_button_checked(page, 115), 0);
            // Only the leading number counts: the setting becomes 25.
            wr_type_item_text(page, 116, "25 threads");
            wr_type_item_text(page, 110, "logs/general.log");
            // The box was clear, so one click sets it and transcripts goes from 0 to 1.
            wr_click_item(page, 115);
        },
        PX_SHEET_OK);
    // OK writes the page's variables whether edited or not, in this fixed order; poll=30 and
    // timeout=30 are there although nobody touched them.
    EXPECT_EQ(
        calls_starting("set "),
        (std::vector<std::string>{
            "set Config.poll=30", "set Config.timeout=30", "set Config.dns_timeout=20",
            "set Config.dns_retries=4", "set Config.helo=client.example",
            "set Config.nameservers=", "set Config.logfile=logs/general.log",
            "set Config.log_verbose=1", "set Config.transcripts=1", "set Config.maxthreads=25",
            "set Config.session_logging=", "set Config.session_logmode=0"}));
    // Page 2 was never shown, so its variables are not even read.
    EXPECT_TRUE(calls_starting("get Config.sslmode").empty());
    EXPECT_TRUE(calls_starting("get Config.acl").empty());
    EXPECT_EQ(g_settings.max_threads.load(), 25);
    EXPECT_EQ(g_settings.transcripts.load(), 1);
    EXPECT_EQ(calls_starting("command "), std::vector<std::string>{"command Config.Save"});
}

TEST_F(ConfigSheet, ValuesTheHandlersChangeAreShownSoOnReopening)
{
    replace_text_setting(g_settings.helo, "client.example");
    replace_text_setting(g_settings.nameservers, "192.0.2.53");
    open(
        [](Window *sheet) {
            Window *page = page_of(sheet, 0);
            wr_type_item_text(page, 101, "2");
            wr_type_item_text(page, 114, "");
            wr_type_item_text(page, 102, "");
        },
        PX_SHEET_OK);
    EXPECT_EQ(g_settings.poll.load(), 5) << "the handler raises 2 to 5";
    EXPECT_EQ(setting_text(g_settings.helo), nullptr) << "an emptied HELO is unset";
    // Emptying has two outcomes: HELO becomes null, while the name servers become an empty string.
    // The fatal check keeps the text comparison below away from a null pointer.
    ASSERT_NE(setting_text(g_settings.nameservers), nullptr);
    EXPECT_STREQ(setting_text(g_settings.nameservers), "") << "set and empty";
    // The reopened sheet shows 5, the value the handler settled on, not the 2 that was typed.
    EXPECT_EQ(shown(0, 101), "5");
    EXPECT_EQ(shown(0, 114), "");
    // The last merge comes from the shown() just above. A text that is set but empty still gets
    // its line in the saved section.
    EXPECT_NE(scripted_host().merges.back().second.find("Nameservers : \n"), std::string::npos);
}

TEST_F(ConfigSheet, TheSheetIsCentredOnceWhenItsFirstPageIsMade)
{
    open(
        [](Window *sheet) {
            // Going back and forth between the pages must neither centre the sheet again nor set
            // up a page twice; a page is prepared once and then kept for as long as the sheet is
            // open.
            EXPECT_EQ(px_centre_count(sheet), 1);
            second_page(sheet);
            px_sheet_select_page(sheet, 0);
            px_sheet_select_page(sheet, 1);
            EXPECT_EQ(px_centre_count(sheet), 1);
            EXPECT_EQ(px_setup_count(page_of(sheet, 0)), 1);
            EXPECT_EQ(px_setup_count(page_of(sheet, 1)), 1);
        },
        PX_SHEET_CANCEL);
    EXPECT_FALSE(sheet_just_opened);
    // A second opening makes a new sheet with its own count, which must be centred again.
    open([](Window *sheet) { EXPECT_EQ(px_centre_count(sheet), 1); }, PX_SHEET_CANCEL);
}

TEST_F(ConfigSheet, SslModeShowsItsRadioButtonAndThreeShowsNone)
{
    // Mode m checks button 115 + m, so 2 checks 117. Mode 3 has no button, and with none checked
    // OK writes 0.
    struct {
        int32_t mode;
        int32_t checked; // 0: none
        int32_t written;
    } cases[] = {{0, 115, 0}, {1, 116, 1}, {2, 117, 2}, {3, 0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        g_settings.ssl_mode.store(c.mode);
        // Drops the calls of the previous case, so that the comparison below sees a single write.
        g_registry_calls.clear();
        open(
            [&](Window *sheet) {
                Window *page = second_page(sheet);
                for (int32_t id = 115; id <= 117; id++)
                    EXPECT_EQ(wr_is_dlg_button_checked(page, id), id == c.checked ? 1 : 0) << id;
            },
            PX_SHEET_OK);
        EXPECT_EQ(calls_starting("set Config.sslmode"),
                  std::vector<std::string>{"set Config.sslmode=" + std::to_string(c.written)});
    }
    // The other cases leave the buttons alone; here a click on 117 has to carry through to the
    // setting as 2.
    open([](Window *sheet) { wr_click_item(second_page(sheet), 117); }, PX_SHEET_OK);
    EXPECT_EQ(g_settings.ssl_mode.load(), 2);
}

TEST_F(ConfigSheet, EntriesAreAddedChangedAndRemovedAndHandedOverOnOk)
{
    // The flags add up: 1 gives Yes in the second column, 2 is Never and 4 Always, so 6 on *.test
    // has both of the latter.
    tvtest::write_file(in_base("TOLVANEE.ACL"),
                       "example.org,1,a comment\r\n*.test,6\r\nmx.example.net,4\r\n");
    Window *list = nullptr;
    // The dialogs nest: the clicks on 121 and 120 open a dialog and run the next step before they
    // return. Activating a row only posts its click, so the fourth step runs after the first has
    // finished, and the fifth is back on the sheet.
    run({
        [&](Window *sheet) {
            Window *page = second_page(sheet);
            list = wr_get_dlg_item(page, 101);
            ASSERT_EQ(wr_get_window_kind(list), WR_ITEM_LIST);
            ListColumn column{};
            ASSERT_EQ(px_get_list_column(wr_get_dlg_item(page, 150), 2, &column), 1);
            EXPECT_STREQ(column.title, "SSL");
            std::vector<PaintedRow> rows = paint_rows(list);
            ASSERT_EQ(rows.size(), 3u);
            EXPECT_EQ(drawn_texts(rows[0]),
                      (std::vector<std::string>{"example.org", "Yes", "Default"}));
            EXPECT_EQ(drawn_texts(rows[1]), (std::vector<std::string>{"*.test", "No", "Never"}))
                << "NEVER and ALWAYS both set show Never";
            EXPECT_EQ(drawn_texts(rows[2]),
                      (std::vector<std::string>{"mx.example.net", "No", "Always"}));
            // The pattern text is the second operation of the row. It starts 2 inside its 200-wide
            // column and is left-aligned, while the texts after it are centred.
            const DrawOperation &pattern = rows[0].operations[1];
            EXPECT_EQ(pattern.x, pattern.rect.left + 2);
            EXPECT_EQ(pattern.rect.right - pattern.rect.left, 200);
            EXPECT_EQ(pattern.align, uint32_t(WR_TA_LEFT));
            EXPECT_EQ(rows[0].operations[2].align, uint32_t(WR_TA_CENTER));
            EXPECT_EQ(rows[0].operations.back().align, uint32_t(WR_TA_CENTER))
                << "the last text is still centred; the alignment is restored after it";

            // no selection: Change and Remove do nothing
            uint32_t dialogs = px_modal_serial();
            wr_click_item(page, 121);
            wr_click_item(page, 122);
            EXPECT_EQ(px_modal_serial(), dialogs);
            EXPECT_EQ(g_page_acl.count, 3);

            px_list_select(list, 1, PX_SELECT_ONLY);
            wr_click_item(page, 121); // the next step edits *.test
            EXPECT_EQ(wr_get_focus(), list) << "focus back on the list";
            wr_click_item(page, 120); // the next step confirms a new entry untouched
            // The dialog has already been confirmed when the click returns, so the fourth entry is
            // there.
            EXPECT_EQ(g_page_acl.count, 4);
            px_list_activate(list, 0); // posts a click of Change entry
        },
        [](Window *dialog) {
            char caption[64];
            wr_get_window_text(dialog, caption, sizeof caption);
            EXPECT_STREQ(caption, "Edit connection controls for a site");
            EXPECT_EQ(item_text(dialog, 101), "*.test");
            EXPECT_EQ(item_text(dialog, 102), "");
            // With both flags set the dialog checks Never alone, in agreement with the list.
            EXPECT_EQ(wr_is_dlg_button_checked(dialog, 131), 1);
            EXPECT_EQ(wr_is_dlg_button_checked(dialog, 132), 0);
            // Choosing Default replaces 6 by 8, which is what the file and the live list hold for
            // *.test at the end.
            wr_click_item(dialog, 130);
            wr_click_item(dialog, 1);
        },
        [](Window *dialog) {
            EXPECT_EQ(item_text(dialog, 101), kTemplatePattern);
            EXPECT_EQ(wr_is_dlg_button_checked(dialog, 130), 1);
            EXPECT_EQ(wr_is_dlg_button_checked(dialog, 103), 0);
            wr_click_item(dialog, 1);
        },
        [](Window *dialog) {
            EXPECT_EQ(item_text(dialog, 101), "example.org");
            EXPECT_EQ(item_text(dialog, 102), "a comment");
            EXPECT_EQ(wr_is_dlg_button_checked(dialog, 103), 1);
            // Only the comment is edited, yet confirming also stores the checked Default choice:
            // flags 1 become 1 + 8 = 9 in the file.
            wr_type_item_text(dialog, 102, "edited");
            wr_click_item(dialog, 1);
        },
        [&](Window *sheet) {
            // Row 2 is mx.example.net; once it is removed, the template entry moves up from row 3
            // into its place.
            px_list_select(list, 2, PX_SELECT_ONLY);
            wr_click_item(page_of(sheet, 1), 122);
            EXPECT_EQ(drawn_texts(paint_rows(list)[2]),
                      (std::vector<std::string>{kTemplatePattern, "No", "Default"}));
            wr_click_item(sheet, PX_SHEET_OK);
        },
    });
    const std::string written =
        "example.org,9,edited\r\n*.test,8,\r\n" + std::string(kTemplatePattern) + ",8,\r\n";
    EXPECT_EQ(acl_file(), written);
    // The registry is handed the complete text of the list, the same bytes as in the file.
    EXPECT_EQ(calls_starting("set Config.acl"),
              std::vector<std::string>{"set Config.acl=" + written});
    uint32_t flags = 0;
    EXPECT_EQ(live_acl_lookup("*.test", &flags), 1);
    EXPECT_EQ(flags, uint32_t(ACL_SSL_PERMIT)) << "the live list was reloaded";
}

TEST_F(ConfigSheet, CancelKeepsTheListAndOkWithAnEmptyListWritesAnEmptyFile)
{
    const std::string original = "a.test,1\r\n";
    tvtest::write_file(in_base("TOLVANEE.ACL"), original);
    // Loaded beforehand so that the lookups can tell a live list left alone by Cancel from one
    // reloaded by OK.
    live_acl_load(in_base("TOLVANEE.ACL").c_str());
    // Serves two separate openings. The second can remove the entry again only because Cancel
    // discarded the first removal.
    auto remove_first = [](Window *sheet) {
        Window *page = second_page(sheet);
        px_list_select(wr_get_dlg_item(page, 101), 0, PX_SELECT_ONLY);
        wr_click_item(page, 122);
        EXPECT_EQ(g_page_acl.count, 0);
    };
    open(remove_first, PX_SHEET_CANCEL);
    EXPECT_EQ(acl_file(), original);
    uint32_t flags = 0;
    EXPECT_EQ(live_acl_lookup("a.test", &flags), 1);

    open(remove_first, PX_SHEET_OK);
    // An empty list leaves an empty file behind rather than none.
    EXPECT_TRUE(std::filesystem::exists(in_base("TOLVANEE.ACL")));
    EXPECT_EQ(acl_file(), "");
    EXPECT_EQ(live_acl_lookup("a.test", &flags), 0);

    // without any TOLVANEE.ACL the page starts with an empty list
    std::filesystem::remove(in_base("TOLVANEE.ACL"));
    open(
        [](Window *sheet) {
            EXPECT_EQ(paint_rows(wr_get_dlg_item(second_page(sheet), 101)).size(), 0u);
        },
        PX_SHEET_OK);
    EXPECT_TRUE(std::filesystem::exists(in_base("TOLVANEE.ACL")));
    EXPECT_TRUE(std::filesystem::is_empty(in_base("tmp"))) << "temporary files are removed";
}

TEST_F(ConfigSheet, HelpAsksForTopic120AndARefusedConnectionBeeps)
{
    run({
        [](Window *sheet) {
            // Help leaves the sheet open, as the clicks after it show, and asks for the same topic
            // from either page.
            wr_click_item(sheet, PX_SHEET_HELP);
            second_page(sheet);
            wr_click_item(sheet, PX_SHEET_HELP);
            wr_click_item(sheet, PX_SHEET_CANCEL);
        },
    });
    EXPECT_EQ(g_help_topics, (std::vector<intptr_t>{120, 120}));

    g_registry_refuses = true;
    g_registry_calls.clear();
    // The first half of the test has already saved and shown a sheet, so the counts are noted here
    // and must stand still from now on.
    size_t saves = scripted_host().merges.size();
    uint32_t sheets = px_modal_serial();
    EXPECT_EQ(_tpmi_config(), 0);
    EXPECT_EQ(g_beeps, 1);
    EXPECT_EQ(px_modal_serial(), sheets) << "no sheet";
    // After the refused connection nothing follows, not even a disconnect.
    EXPECT_EQ(g_registry_calls, std::vector<std::string>{"connect TOLVANEE TOLVANEE"});
    EXPECT_EQ(scripted_host().merges.size(), saves);
}

} // namespace
