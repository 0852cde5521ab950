// The fixture of the module's user-interface tests: the scripted host with a
// management registry that routes every client call to the module's own
// handlers and records it, the help requests and beeps the module makes, a
// running job on the active-jobs list, and the rows a list control paints.
#ifndef TV_TESTS_UNIT_UI_SUPPORT_H
#define TV_TESTS_UNIT_UI_SUPPORT_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host_interface.h"
#include "platform/pxui.h"
#include "tests/support/modal_script.h"

struct UiTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string in_base(const std::string &name) const;
    // calls_starting - the recorded calls that begin with prefix, in order.
    std::vector<std::string> calls_starting(const std::string &prefix) const;
};

// The registry calls in order: "connect TOLVANEE TOLVANEE", "get Config.poll",
// "set Config.poll=2", "set Config.acl=<file content>", "command Config.Save",
// "disconnect".
extern std::vector<std::string> g_registry_calls;
extern bool g_registry_refuses;
extern std::vector<intptr_t> g_help_topics;
extern int g_beeps;

// PaintedRow - what the drawing routine drew for one row.
struct PaintedRow {
    uint32_t state = 0;
    WindowRect rect{};
    std::vector<DrawOperation> operations; // text pointers valid in texts
    std::vector<std::string> texts;        // the text of each operation
};
// paint_rows - every row of a list control as its owner draws it.
std::vector<PaintedRow> paint_rows(Window *list);
// drawn_texts - the texts a row drew, in order.
std::vector<std::string> drawn_texts(const PaintedRow &row);

// make_job - a running job with a server text and progress lines on the
// active-jobs list; job_display_end takes it off again.
ListNode *make_job(const char *server, const std::vector<std::string> &progress);

#endif
