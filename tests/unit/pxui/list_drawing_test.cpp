// Recorded drawing and owner-drawn lists: what a device context records and
// its limits, framed lists with their column header and cells, rows painted
// with their selection and focus, selection marks, copying the selection and
// activating a row.
#include "platform/pxui.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A fetch that fails is reported with its index but does not stop the test. The caller then gets a
// zeroed operation, so its own checks run on defined values.
DrawOperation op_at(DeviceContext *dc, int32_t index)
{
    DrawOperation op{};
    EXPECT_EQ(wr_dc_operation(dc, index, &op), 1) << index;
    return op;
}

TEST(Drawing, EveryCallIsRecordedWithTheStateItWasDrawnIn)
{
    DeviceContext *dc = wr_create_record_dc();
    WindowRect row{0, 16, 300, 32};
    // For a selected row the setup records one fill of the whole row and leaves the highlight
    // colours set in the context. That fill is operation 0, and the first text below is drawn in
    // those colours without setting any itself.
    ASSERT_EQ(standard_drawing_setup(dc, &row, PX_ROW_SELECTED), 1);
    WindowRect server{0, 16, 90, 32};
    wr_text_out(dc, 0, 16, WR_ETO_CLIPPED | WR_ETO_OPAQUE, &server, "192.0.2.1 and more", 9);
    // The setter returns the alignment it replaces: left here, centre when it is set back below.
    EXPECT_EQ(wr_set_text_align(dc, WR_TA_CENTER), uint32_t(WR_TA_LEFT));
    wr_set_bk_mode(dc, WR_BK_TRANSPARENT);
    wr_set_text_color(dc, WR_RGB(1, 2, 3));
    wr_text_out(dc, 150, 16, 0, nullptr, "centred", -1);
    EXPECT_EQ(wr_set_text_align(dc, WR_TA_LEFT), uint32_t(WR_TA_CENTER));
    wr_draw_line(dc, 0, 24, 300, 24, wr_get_nearest_color(dc, WR_RGB(192, 192, 192)), 0);
    wr_draw_focus_rect(dc, &row);

    // Two texts, the fill, the line and the focus frame make five. Changes of alignment,
    // background mode and text colour are not operations of their own; they show only in the
    // operations drawn after them.
    ASSERT_EQ(wr_dc_operation_count(dc), 5);
    DrawOperation fill = op_at(dc, 0);
    EXPECT_EQ(fill.kind, WR_DRAW_FILL);
    EXPECT_EQ(fill.color, wr_get_sys_color(WR_COLOR_HIGHLIGHT));
    EXPECT_EQ(fill.rect.right, 300);

    DrawOperation clipped = op_at(dc, 1);
    EXPECT_EQ(clipped.kind, WR_DRAW_TEXT);
    EXPECT_EQ(std::string(clipped.text, clipped.length), "192.0.2.1");
    EXPECT_EQ(clipped.rect.right, 90);
    EXPECT_EQ(clipped.options, uint32_t(WR_ETO_CLIPPED | WR_ETO_OPAQUE));
    EXPECT_EQ(clipped.opaque, 1);
    EXPECT_EQ(clipped.color, wr_get_sys_color(WR_COLOR_HIGHLIGHTTEXT));
    EXPECT_EQ(clipped.background, wr_get_sys_color(WR_COLOR_HIGHLIGHT));
    EXPECT_EQ(clipped.align, uint32_t(WR_TA_LEFT));

    DrawOperation centred = op_at(dc, 2);
    EXPECT_STREQ(centred.text, "centred");
    EXPECT_EQ(centred.align, uint32_t(WR_TA_CENTER));
    // Opaque is 0 because the background mode was made transparent and this text passes no opaque
    // option. The clipped text before it had both the option and a filled row.
    EXPECT_EQ(centred.opaque, 0);
    EXPECT_EQ(centred.options, 0u);
    EXPECT_EQ(centred.color, WR_RGB(1, 2, 3));

    DrawOperation rule = op_at(dc, 3);
    EXPECT_EQ(rule.kind, WR_DRAW_LINE);
    EXPECT_EQ(rule.color, WR_RGB(192, 192, 192));
    EXPECT_EQ(rule.width, 0);
    EXPECT_EQ(rule.rect.top, 24);
    EXPECT_EQ(op_at(dc, 4).kind, WR_DRAW_FOCUS);
    DrawOperation none;
    // Index 5 is one past the last of the five operations. Only the result is checked, as the
    // structure has no defined contents after a failed fetch.
    EXPECT_EQ(wr_dc_operation(dc, 5, &none), 0);
    wr_delete_dc(dc);

    // limits: operations beyond the bound are counted, texts are cut
    dc = wr_create_record_dc();
    std::string long_text(WR_DC_TEXT_MAX + 100, 'x');
    wr_text_out(dc, 0, 0, 0, nullptr, long_text.c_str(), -1);
    // With the text before it, the loop brings the attempts to WR_DC_OPERATIONS_MAX + 10. The
    // context keeps the first WR_DC_OPERATIONS_MAX, so the text stays at index 0 and the last 10
    // fills are counted as dropped.
    for (int i = 0; i < WR_DC_OPERATIONS_MAX + 9; i++)
        wr_fill_rect(dc, &row, 0);
    EXPECT_EQ(op_at(dc, 0).length, WR_DC_TEXT_MAX);
    EXPECT_EQ(wr_dc_operation_count(dc), WR_DC_OPERATIONS_MAX);
    EXPECT_EQ(wr_dc_dropped(dc), 10);
    wr_delete_dc(dc);
    EXPECT_EQ(wr_text_out(nullptr, 0, 0, 0, nullptr, "x", -1), 0);
}

// The placeholder's text describes the columns as title, width and format, separated by
// semicolons. Its place is in dialog units: top 40 and height 100 give the bottom of 140 that the
// header test expects. The items around it show that the header and list take over its position
// among the children.
const DialogItemTemplate page_items[] = {
    {115, WR_ITEM_RADIO, "off"},
    {87, WR_ITEM_PLACEHOLDER, "IP Address / Domain,200,17;Forbid,50,21;SSL,50,21", 8, 40, 200, 100},
    {120, WR_ITEM_BUTTON, "Add"},
};
// The last field names the window class of the page. SetUp registers lists_proc under the same
// name, which is how the page's messages get there.
const DialogTemplate dialogs[] = {{"PAGE", "", page_items, 3, "tdlg_lists"}};
const ModuleResources resources = {nullptr, 0, dialogs, 1};

// The window procedure has no context argument, so the list and the record of activations are
// globals that SetUp puts back to a known state before each test.
ItemList g_items;
int g_activations = 0;
uintptr_t g_activated_id = 0;

// draw_item - the item's text in column 1's cell of header 150, as a page would.
intptr_t TV_CDECL draw_item(ListNode *item, DeviceContext *dc, const WindowRect *rect,
                            uint32_t state, Window *owner)
{
    // The setup has to come first: it fills the row, which would otherwise cover the text, and
    // sets the colours the text is drawn in.
    standard_drawing_setup(dc, rect, state);
    WindowRect cell;
    // The owner is the page that holds header 150, so the cell follows the header's current
    // widths. Without such a header or column the row is still filled, but no text is drawn.
    if (ldu_get_drawing_cell(owner, 150, 1, rect, &cell))
        wr_text_out(dc, cell.left, cell.top, WR_ETO_CLIPPED, &cell,
                    static_cast<const char *>(item->data), -1);
    if (state & PX_ROW_FOCUS)
        wr_draw_focus_rect(dc, rect);
    return 1;
}

intptr_t TV_CDECL lists_proc(Window *w, uint32_t message, uintptr_t wparam, intptr_t lparam)
{
    // The list asks its parent what to show. The answer names the items, the function that draws a
    // row, and the window handed to that function as its owner, here the page itself.
    if (message == PX_MSG_DESCRIBE_LIST) {
        auto *d = reinterpret_cast<ListDescription *>(lparam);
        d->list = &g_items;
        d->draw = draw_item;
        d->owner = w;
        return 1;
    }
    // The id of the list arrives in wparam, so one page could tell several lists apart. The test
    // expects 101, the id given to the list in SetUp.
    if (message == PX_MSG_ITEM_ACTIVATED) {
        g_activations++;
        g_activated_id = wparam;
        return 1;
    }
    return wr_def_dlg_proc(w, message, wparam, lparam);
}

struct Painted {
    int32_t index;
    uint32_t state;
    WindowRect rect;
    std::string text; // the text drawn
    bool focus_frame = false;
};

// Called for each painted row with the device context that recorded it. The operations are
// searched by kind, so their order does not matter; if a row drew several texts, the last one
// would be kept. Text and rectangle are copied so the result can be used after painting.
void TV_CDECL collect(void *ctx, int32_t index, ListNode *node, uint32_t state,
                      const WindowRect *rect, DeviceContext *dc)
{
    Painted p{index, state, *rect, ""};
    for (int32_t i = 0; i < wr_dc_operation_count(dc); i++) {
        DrawOperation op{};
        wr_dc_operation(dc, i, &op);
        if (op.kind == WR_DRAW_TEXT)
            p.text = op.text;
        if (op.kind == WR_DRAW_FOCUS)
            p.focus_frame = true;
    }
    static_cast<std::vector<Painted> *>(ctx)->push_back(p);
}

class Lists : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The class must exist before the page is created, because the template refers to it by
        // name. The items are in place before the list is made, so the list starts with three
        // rows.
        ASSERT_EQ(wr_register_class("tdlg_lists", lists_proc, &resources), 1);
        setup_list(&g_items, 4, 0, 0);
        for (char *text : texts)
            add_list_item_a(&g_items, text, 1);
        g_activations = 0;
        page = xCreateDialog(&resources, "PAGE", nullptr, 0);
        // Replaces placeholder 87 by a header with id 150 and a list with id 101, which are the
        // ids the tests look up.
        list = create_framed_list_by_template(page, 87, 101, 150, 15, 1);
        ASSERT_NE(list, nullptr);
    }
    void TearDown() override
    {
        // The page goes first, because its list refers to g_items and must not outlive the items.
        wr_destroy_window(page);
        del_list(&g_items);
    }
    std::vector<Painted> paint()
    {
        std::vector<Painted> rows;
        // Painting reports how many rows it drew, which has to match the items in the list: none
        // skipped and none drawn twice.
        EXPECT_EQ(px_paint_list(list, collect, &rows), g_items.count);
        return rows;
    }
    char texts[3][8] = {"alpha", "beta", "gamma"};
    Window *page = nullptr;
    Window *list = nullptr;
};

TEST_F(Lists, FramedListHasAColumnHeaderWhoseWidthsGiveTheCells)
{
    Window *header = wr_get_dlg_item(page, 150);
    EXPECT_EQ(wr_get_window_kind(header), WR_ITEM_HEADER);
    EXPECT_EQ(wr_get_child(page, 1), header) << "in the placeholder's place, before the list";
    EXPECT_EQ(wr_get_child(page, 2), list);
    EXPECT_EQ(wr_get_dlg_item(page, 87), nullptr);
    WindowRect h, l;
    wr_get_window_rect(header, &h);
    wr_get_window_rect(list, &l);
    // Header and list share the placeholder's height. The header starts at its top, 40 units
    // converted to pixels, the list begins where the header ends, and the list's bottom is at 40 +
    // 100 = 140 units.
    EXPECT_EQ(h.top, 40 * WR_DLU_Y_NUM / WR_DLU_Y_DEN);
    EXPECT_EQ(l.top, h.bottom);
    EXPECT_EQ(l.bottom, 140 * WR_DLU_Y_NUM / WR_DLU_Y_DEN);

    ListColumn c{};
    ASSERT_EQ(px_get_list_column(header, 0, &c), 1);
    EXPECT_STREQ(c.title, "IP Address / Domain");
    EXPECT_EQ(c.width, 200);
    EXPECT_EQ(c.format, 17);
    EXPECT_EQ(px_get_list_column(header, 3, &c), 0);

    // Cells start at the row's left edge and add up the widths 200, 50 and 50: 10 to 210, 210 to
    // 260, 260 to 310. The row's right edge at 400 does not stretch the last cell, and column 3
    // does not exist.
    WindowRect row{10, 32, 400, 48};
    struct {
        int32_t column;
        int ok;
        int32_t left, right;
    } cells[] = {{0, 1, 10, 210}, {1, 1, 210, 260}, {2, 1, 260, 310}, {3, 0, 0, 0}};
    for (const auto &expect : cells) {
        WindowRect cell{};
        EXPECT_EQ(ldu_get_drawing_cell(page, 150, expect.column, &row, &cell), expect.ok);
        if (expect.ok) {
            EXPECT_EQ(cell.left, expect.left) << expect.column;
            EXPECT_EQ(cell.right, expect.right) << expect.column;
            EXPECT_EQ(cell.top, 32);
        }
    }
    WindowRect cell;
    EXPECT_EQ(ldu_get_drawing_cell(page, 151, 0, &row, &cell), 0) << "no such header";
}

TEST_F(Lists, RowsArePaintedWithTheirSelectionFocusAndMarks)
{
    std::vector<Painted> rows = paint();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].text, "beta");
    EXPECT_EQ(rows[1].rect.top, PX_LIST_ROW_HEIGHT);
    EXPECT_EQ(rows[1].rect.bottom, 2 * PX_LIST_ROW_HEIGHT);
    for (const Painted &p : rows)
        EXPECT_EQ(p.state, 0u);

    // Both nodes are fetched while the list is unchanged. The gamma pointer must not be used once
    // its item has been deleted below.
    ListNode *beta = g_items.first->next;
    ListNode *gamma = beta->next;
    ASSERT_EQ(px_list_select(list, 1, PX_SELECT_ONLY), 1);
    EXPECT_EQ(wr_get_focus(), list) << "a click focuses the list";
    // Toggling adds row 2 to the selection and keeps row 1, and it makes row 2 the current row.
    // The failed selection of row 3, one past the end, must change neither, as the next painting
    // shows.
    ASSERT_EQ(px_list_select(list, 2, PX_SELECT_TOGGLE), 1);
    EXPECT_EQ(px_list_select(list, 3, PX_SELECT_ONLY), 0);
    EXPECT_EQ(ldu_get_item_marks(list, beta), PX_MARK_SELECTED);
    EXPECT_EQ(ldu_get_item_marks(list, g_items.first), 0);
    rows = paint();
    EXPECT_EQ(rows[0].state, 0u);
    EXPECT_EQ(rows[1].state, uint32_t(PX_ROW_SELECTED));
    EXPECT_EQ(rows[2].state, uint32_t(PX_ROW_SELECTED | PX_ROW_FOCUS)) << "the current row";
    EXPECT_TRUE(rows[2].focus_frame);
    // Taking the input focus away removes the focus state from the current row but leaves the
    // selection alone.
    wr_set_focus(nullptr);
    EXPECT_EQ(paint()[2].state, uint32_t(PX_ROW_SELECTED));

    EXPECT_EQ(copy_list_selection(&g_items, list), 2);
    char clip[64];
    // The rows are copied in list order, each ended by a carriage return and line feed: 6
    // characters for beta and 7 for gamma make 13. The terminator is not counted.
    EXPECT_EQ(wr_get_clipboard_text(clip, sizeof clip), 13);
    EXPECT_STREQ(clip, "beta\r\ngamma\r\n");

    // an item that leaves the list takes its marks with it
    del_list_item(&g_items, gamma);
    // The redraw gives the list its chance to notice that gamma is gone before a new item is
    // added. The new node may land at the old one's address, where a mark left behind would show
    // up on it.
    wr_send_message(list, PX_MSG_REDRAW_LIST, 0, 0);
    // Static, because the item stays in the list until TearDown, after this function has returned.
    static char delta[] = "delta";
    ListNode *fresh = add_list_item_a(&g_items, delta, 1);
    EXPECT_EQ(ldu_get_item_marks(list, fresh), 0);
    EXPECT_EQ(ldu_set_item_marks(list, fresh, PX_MARK_SELECTED), 1);
    EXPECT_EQ(copy_list_selection(&g_items, list), 2);
    wr_get_clipboard_text(clip, sizeof clip);
    EXPECT_STREQ(clip, "beta\r\ndelta\r\n");

    // Row -1 is a valid request that clears the selection. Copying then returns 0 and also empties
    // the clipboard, so the earlier text cannot be pasted by mistake.
    EXPECT_EQ(px_list_select(list, -1, PX_SELECT_ONLY), 1);
    EXPECT_EQ(copy_list_selection(&g_items, list), 0);
    EXPECT_EQ(wr_get_clipboard_text(clip, sizeof clip), 0);
    EXPECT_EQ(copy_list_selection(&g_items, page), 0) << "not a list";
}

TEST_F(Lists, ActivatingARowSelectsItAloneAndTellsTheOwner)
{
    // Row 0 is selected first, so that the check below can show activation replacing a selection
    // instead of adding to it.
    px_list_select(list, 0, PX_SELECT_ONLY);
    ASSERT_EQ(px_list_activate(list, 2), 1);
    EXPECT_EQ(g_activations, 1);
    EXPECT_EQ(g_activated_id, 101u);
    EXPECT_EQ(ldu_get_item_marks(list, g_items.first), 0);
    EXPECT_EQ(ldu_get_item_marks(list, g_items.last), PX_MARK_SELECTED);
    // A row that does not exist sends no message to the page, so the count stays at 1.
    EXPECT_EQ(px_list_activate(list, 5), 0);
    EXPECT_EQ(g_activations, 1);
}

} // namespace
