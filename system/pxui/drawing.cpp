/*
 * drawing.cpp - recording device contexts of the window layer: the drawing
 * state (text and background colours, background mode, text alignment, font)
 * and every text, line, filled rectangle and focus frame drawn, kept as a list
 * of operations.
 *
 * Serves the drawing routines of the module's list rows (through the dialog
 * library, dialogs.cpp, which makes one context per row it paints), and whoever
 * shows those rows: the host's console and the tests read the operations back.
 * A context belongs to the thread that made it.
 *
 * Limits: WR_DC_OPERATIONS_MAX operations per context, later ones only counted;
 * WR_DC_TEXT_MAX characters per text, the rest cut.
 * Return contract: 1 for a recorded drawing call, 0 for a null context or one
 * that is full; the state setters give the previous value.
 * Talks to no other file.
 */
#include "platform/winrt.h"

#include <cstring>
#include <string>
#include <vector>

struct DeviceContext {
    ColorRef text_color = WR_RGB(0, 0, 0);
    ColorRef bk_color = WR_RGB(255, 255, 255);
    int32_t bk_mode = WR_BK_OPAQUE;
    uint32_t align = WR_TA_LEFT;
    intptr_t font = 0;
    std::vector<DrawOperation> operations; /* text pointers into texts */
    std::vector<std::string> texts;        /* one per operation */
    int32_t dropped = 0;
};

namespace {

// record - append one operation (with its text) unless the context is full.
int record(DeviceContext *dc, DrawOperation op, const char *text, size_t length)
{
    if (!dc)
        return 0;
    if (dc->operations.size() >= WR_DC_OPERATIONS_MAX) {
        dc->dropped++;
        return 0;
    }
    op.font = dc->font;
    dc->texts.emplace_back(text ? text : "", text ? length : 0);
    dc->operations.push_back(op);
    return 1;
}

} // namespace

extern "C" {

// wr_create_record_dc - a new context in the default state, nothing recorded.
DeviceContext *TV_CDECL wr_create_record_dc(void)
{
    return new DeviceContext;
}

void TV_CDECL wr_delete_dc(DeviceContext *dc)
{
    delete dc;
}

ColorRef TV_CDECL wr_set_text_color(DeviceContext *dc, ColorRef color)
{
    if (!dc)
        return 0;
    ColorRef previous = dc->text_color;
    dc->text_color = color;
    return previous;
}

ColorRef TV_CDECL wr_set_bk_color(DeviceContext *dc, ColorRef color)
{
    if (!dc)
        return 0;
    ColorRef previous = dc->bk_color;
    dc->bk_color = color;
    return previous;
}

// wr_set_bk_mode - WR_BK_OPAQUE or WR_BK_TRANSPARENT; other values change nothing.
int32_t TV_CDECL wr_set_bk_mode(DeviceContext *dc, int32_t mode)
{
    if (!dc)
        return 0;
    int32_t previous = dc->bk_mode;
    if (mode == WR_BK_OPAQUE || mode == WR_BK_TRANSPARENT)
        dc->bk_mode = mode;
    return previous;
}

uint32_t TV_CDECL wr_set_text_align(DeviceContext *dc, uint32_t align)
{
    if (!dc)
        return 0;
    uint32_t previous = dc->align;
    dc->align = align;
    return previous;
}

intptr_t TV_CDECL wr_select_font(DeviceContext *dc, intptr_t font)
{
    if (!dc)
        return 0;
    intptr_t previous = dc->font;
    dc->font = font;
    return previous;
}

// wr_get_nearest_color - every colour can be shown exactly here.
ColorRef TV_CDECL wr_get_nearest_color(DeviceContext *dc, ColorRef color)
{
    return color & 0x00ffffffu;
}

// wr_get_sys_color - the system colours the dialog library draws with.
ColorRef TV_CDECL wr_get_sys_color(int32_t index)
{
    switch (index) {
    case WR_COLOR_WINDOW:
        return WR_RGB(255, 255, 255);
    case WR_COLOR_HIGHLIGHT:
        return WR_RGB(0, 120, 215);
    case WR_COLOR_HIGHLIGHTTEXT:
        return WR_RGB(255, 255, 255);
    case WR_COLOR_GRAYTEXT:
        return WR_RGB(109, 109, 109);
    case WR_COLOR_WINDOWTEXT:
    default:
        return WR_RGB(0, 0, 0);
    }
}

// wr_text_out - record a text at x, y, clipped and on an opaque ground as asked.
int TV_CDECL wr_text_out(DeviceContext *dc, int32_t x, int32_t y, uint32_t options,
                         const WindowRect *clip, const char *text, int32_t length)
{
    if (!dc)
        return 0;
    size_t n = 0;
    if (text)
        n = length < 0 ? strnlen(text, WR_DC_TEXT_MAX) : strnlen(text, static_cast<size_t>(length));
    if (n > WR_DC_TEXT_MAX)
        n = WR_DC_TEXT_MAX;
    DrawOperation op{};
    op.kind = WR_DRAW_TEXT;
    if (clip && (options & (WR_ETO_CLIPPED | WR_ETO_OPAQUE)))
        op.rect = *clip;
    else
        options &= ~static_cast<uint32_t>(WR_ETO_CLIPPED | WR_ETO_OPAQUE);
    op.x = x;
    op.y = y;
    op.options = options;
    op.align = dc->align;
    op.color = dc->text_color;
    op.background = dc->bk_color;
    op.opaque = (dc->bk_mode == WR_BK_OPAQUE || (options & WR_ETO_OPAQUE)) ? 1 : 0;
    return record(dc, op, text, n);
}

// wr_draw_line - record a solid line.
int TV_CDECL wr_draw_line(DeviceContext *dc, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                          ColorRef color, int32_t width)
{
    DrawOperation op{};
    op.kind = WR_DRAW_LINE;
    op.rect = WindowRect{x1, y1, x2, y2};
    op.color = color & 0x00ffffffu;
    op.width = width < 0 ? 0 : width;
    return record(dc, op, nullptr, 0);
}

// wr_fill_rect - record a rectangle filled with colour.
int TV_CDECL wr_fill_rect(DeviceContext *dc, const WindowRect *rect, ColorRef color)
{
    if (!rect)
        return 0;
    DrawOperation op{};
    op.kind = WR_DRAW_FILL;
    op.rect = *rect;
    op.color = color & 0x00ffffffu;
    return record(dc, op, nullptr, 0);
}

// wr_draw_focus_rect - record the focus frame around rect.
int TV_CDECL wr_draw_focus_rect(DeviceContext *dc, const WindowRect *rect)
{
    if (!rect)
        return 0;
    DrawOperation op{};
    op.kind = WR_DRAW_FOCUS;
    op.rect = *rect;
    return record(dc, op, nullptr, 0);
}

int32_t TV_CDECL wr_dc_operation_count(DeviceContext *dc)
{
    return dc ? static_cast<int32_t>(dc->operations.size()) : 0;
}

// wr_dc_operation - operation index, its text pointing into the context.
int TV_CDECL wr_dc_operation(DeviceContext *dc, int32_t index, DrawOperation *out)
{
    if (!dc || !out || index < 0 || static_cast<size_t>(index) >= dc->operations.size())
        return 0;
    size_t i = static_cast<size_t>(index);
    *out = dc->operations[i];
    out->text = dc->texts[i].c_str();
    out->length = static_cast<int32_t>(dc->texts[i].size());
    return 1;
}

int32_t TV_CDECL wr_dc_dropped(DeviceContext *dc)
{
    return dc ? dc->dropped : 0;
}

} // extern "C"
