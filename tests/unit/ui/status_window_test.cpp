// The status window as the module draws it: connection rows (server, newest
// progress line, "Cleaning up..." for the separator), history lines and the
// separator rule, copying the selected history lines, the host's layout
// message and the minimum size.
#include <cstring>

#include "core/module_state.h"
#include "delivery/job_slot.h"
#include "diag/console_history.h"
#include "tests/unit/ui/ui_support.h"
#include "ui/status_window.h"

// Builds the status window under a bare parent, fills it through the module's own job and console
// calls, and checks what its lists paint and how it answers messages. The fixture makes a new
// window for each test and ends the jobs that a test has pushed. The drawing tests read recorded
// operations through paint_rows and drawn_texts; the layout test compares item rectangles taken
// before and after a message. g_status_window is shared with the module, so it is set back to null
// between tests.
extern "C" Window *TV_CDECL _tpmi_create_dialog(Window *);

namespace {

class StatusDrawing : public UiTest {
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        parent = wr_create_window(nullptr, nullptr, nullptr);
        window = _tpmi_create_dialog(parent);
        // A fatal failure here makes googletest skip the test body but still run TearDown, which
        // for that reason uses parent and jobs and not window.
        ASSERT_NE(window, nullptr);
    }
    void TearDown() override
    {
        for (ListNode *node : jobs)
            job_display_end(node);
        // Cleared before the windows are destroyed, so that the shared pointer does not outlast
        // the window it names.
        g_status_window.store(nullptr);
        wr_destroy_window(parent);
        UiTest::TearDown();
    }
    Window *item(int32_t id) { return wr_get_dlg_item(window, id); }
    WindowRect rect_of(int32_t id)
    {
        WindowRect r{};
        wr_get_window_rect(item(id), &r);
        return r;
    }
    Window *parent = nullptr;
    Window *window = nullptr;
    // A test must push each node it gets from make_job; one left out would stay on the active-jobs
    // list after the test.
    std::vector<ListNode *> jobs;
};

TEST_F(StatusDrawing, ConnectionRowsShowTheServerAndTheNewestProgressLine)
{
    jobs.push_back(make_job("192.0.2.25", {"Looking up example.org", "Sending data"}));
    // The separator is the newest line here, so the row has to show the replacement text and not
    // "Delivered".
    jobs.push_back(make_job("198.51.100.200", {"Delivered", PROGRESS_SEPARATOR}));
    jobs.push_back(make_job("", {}));

    std::vector<PaintedRow> rows = paint_rows(item(ITEM_CONNECTIONS));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(drawn_texts(rows[0]), (std::vector<std::string>{"192.0.2.25", "Sending data"}));
    EXPECT_EQ(drawn_texts(rows[1]), (std::vector<std::string>{"198.51.100.200", "Cleaning up..."}));
    // One text and not two: the empty server name is still drawn, while the progress cell is
    // skipped.
    EXPECT_EQ(drawn_texts(rows[2]), (std::vector<std::string>{""})) << "no progress line yet";

    // the server in the first 90 pixels, the line from 5 further on to the edge,
    // both clipped on an opaque background
    const PaintedRow &row = rows[0];
    // One background fill and two texts, so the texts start at index 1.
    ASSERT_EQ(row.operations.size(), 3u);
    EXPECT_EQ(row.operations[0].kind, WR_DRAW_FILL) << "standard_drawing_setup";
    const DrawOperation &server = row.operations[1];
    const DrawOperation &line = row.operations[2];
    EXPECT_EQ(server.rect.left, row.rect.left);
    EXPECT_EQ(server.rect.right, row.rect.left + 90);
    EXPECT_EQ(line.rect.left, row.rect.left + 95);
    EXPECT_EQ(line.rect.right, row.rect.right);
    for (const DrawOperation *op : {&server, &line}) {
        EXPECT_EQ(op->options, uint32_t(WR_ETO_CLIPPED | WR_ETO_OPAQUE));
        EXPECT_EQ(op->opaque, 1);
        EXPECT_EQ(op->rect.top, row.rect.top);
    }

    // the focused row gets the focus frame around it
    ASSERT_EQ(px_list_select(item(ITEM_CONNECTIONS), 1, PX_SELECT_ONLY), 1);
    // The rows are a snapshot, so the list has to be painted again after the selection changed.
    rows = paint_rows(item(ITEM_CONNECTIONS));
    EXPECT_EQ(rows[1].state, uint32_t(PX_ROW_SELECTED | PX_ROW_FOCUS));
    // The frame must be the last operation, or the opaque text backgrounds would paint over it.
    EXPECT_EQ(rows[1].operations.back().kind, WR_DRAW_FOCUS);
    EXPECT_EQ(rows[1].operations.back().rect.bottom, rows[1].rect.bottom);
    EXPECT_NE(rows[0].operations.back().kind, WR_DRAW_FOCUS);
}

TEST_F(StatusDrawing, HistoryLinesAndTheSeparatorRuleAndCopyingTheSelection)
{
    format_message("first line\n");
    // The separator takes a row of its own before the next message, and each newline ends a row: 0
    // "first line", 1 separator, 2 "second line", 3 "third line".
    console_set_separator_pending();
    format_message("second line\nthird line\n");

    Window *history = item(ITEM_HISTORY);
    std::vector<PaintedRow> rows = paint_rows(history);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(drawn_texts(rows[0]), std::vector<std::string>{"first line"});
    EXPECT_EQ(rows[0].operations[1].rect.right, rows[0].rect.right) << "clipped to the row";
    EXPECT_TRUE(drawn_texts(rows[1]).empty()) << "the separator draws no text";
    const DrawOperation &rule = rows[1].operations.back();
    EXPECT_EQ(rule.kind, WR_DRAW_LINE);
    EXPECT_EQ(rule.color, WR_RGB(192, 192, 192));
    EXPECT_EQ(rule.width, 0);
    // The rule runs through the middle of the row, by integer division: a row from 16 to 32 has it
    // at 24. Equal top and bottom make it horizontal.
    EXPECT_EQ(rule.rect.top, (rows[1].rect.top + rows[1].rect.bottom) / 2);
    EXPECT_EQ(rule.rect.bottom, rule.rect.top);
    EXPECT_EQ(rule.rect.left, rows[1].rect.left);
    EXPECT_EQ(rule.rect.right, rows[1].rect.right);

    px_list_select(history, 0, PX_SELECT_ONLY);
    // Toggling adds row 3 and keeps row 0, which gives a selection with a gap; rows 1 and 2 must
    // not be copied.
    px_list_select(history, 3, PX_SELECT_TOGGLE);
    // A known text goes in first, so a command that copies nothing shows up as "before".
    wr_set_clipboard_text("before");
    wr_send_message(window, WR_MSG_COMMAND, 133, 0);
    char clip[128];
    wr_get_clipboard_text(clip, sizeof clip);
    EXPECT_STREQ(clip, "first line\r\nthird line\r\n");
}

TEST_F(StatusDrawing, LayoutMessageFitsTheItemsUnlessMinimisedOrHiddenAndTheMinimumSize)
{
    // The order matters: before[] is filled from this array, so before[0] is the connections list,
    // before[3] the poll button and before[5] the pause button.
    const int32_t ids[] = {ITEM_CONNECTIONS, ITEM_GROUP_BOX,   ITEM_HISTORY,
                           ITEM_POLL_NOW,    ITEM_STATUS_TEXT, ITEM_PAUSE};
    struct Case {
        const char *name;
        int32_t minimised, hidden;
        bool changes;
    } cases[] = {{"hidden", 0, 2, false}, {"minimised", 1, 0, false}, {"shown", 0, 0, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Taken again for each case, so every comparison is against the layout that this case
        // started from.
        std::vector<WindowRect> before;
        for (int32_t id : ids)
            before.push_back(rect_of(id));
        int32_t redraws = wr_get_redraw_count(window);
        int32_t layout[WR_LAYOUT_VALUES] = {};
        // DX and DY are the change in size, whereas WIDTH and HEIGHT are the new totals; the
        // checks below depend on both kinds.
        layout[WR_LAYOUT_DX] = 100;
        layout[WR_LAYOUT_DY] = 40;
        layout[WR_LAYOUT_WIDTH] = 800;
        layout[WR_LAYOUT_HEIGHT] = 520;
        layout[WR_LAYOUT_MINIMISED] = c.minimised;
        layout[WR_LAYOUT_HIDDEN] = c.hidden;
        wr_send_message(window, WR_MSG_HOST_LAYOUT, 0, reinterpret_cast<intptr_t>(layout));
        if (!c.changes) {
            for (size_t i = 0; i < before.size(); i++) {
                EXPECT_EQ(rect_of(ids[i]).left, before[i].left) << ids[i];
                EXPECT_EQ(rect_of(ids[i]).right, before[i].right) << ids[i];
            }
            EXPECT_EQ(wr_get_redraw_count(window), redraws);
            continue;
        }
        auto width = [](const WindowRect &r) { return r.right - r.left; };
        EXPECT_EQ(width(rect_of(ITEM_CONNECTIONS)), width(before[0]) + 100);
        EXPECT_EQ(width(rect_of(ITEM_GROUP_BOX)), width(before[1]) + 100);
        WindowRect history = rect_of(ITEM_HISTORY);
        // The history width comes from the total width and not from DX, with equal margins on both
        // sides: a left edge of 8 gives 800 - 16 = 784.
        EXPECT_EQ(width(history), 800 - 2 * history.left);
        EXPECT_EQ(history.bottom - history.top, before[2].bottom - before[2].top + 40);
        EXPECT_EQ(rect_of(ITEM_POLL_NOW).left, before[3].left + 100);
        WindowRect status = rect_of(ITEM_STATUS_TEXT);
        EXPECT_EQ(status.left, before[4].left);
        // The left edge stays and the right edge follows the moved button at a gap of 4: a button
        // at 600 ends the text at 596.
        EXPECT_EQ(status.right, rect_of(ITEM_POLL_NOW).left - 4);
        EXPECT_EQ(status.bottom - status.top, before[4].bottom - before[4].top);
        EXPECT_EQ(rect_of(ITEM_PAUSE).left, before[5].left + 100);
        EXPECT_GT(wr_get_redraw_count(window), redraws);
    }

    int32_t info[WR_MINMAX_VALUES] = {};
    EXPECT_EQ(wr_send_message(window, WR_MSG_GETMINMAXINFO, 0, reinterpret_cast<intptr_t>(info)),
              0);
    EXPECT_EQ(info[WR_MINMAX_TRACK_X], 323);
    EXPECT_EQ(info[WR_MINMAX_TRACK_Y], 240);
}

} // namespace
