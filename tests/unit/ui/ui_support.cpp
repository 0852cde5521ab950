// The fixture of the module's user-interface tests; see ui_support.h.
#include "tests/unit/ui/ui_support.h"

#include <filesystem>

#include "config/management.h"
#include "config/settings.h"
#include "core/host_interface.h"
#include "core/module_state.h"
#include "delivery/access_list.h"
#include "delivery/job_slot.h"
#include "diag/console_history.h"
#include "tests/support/module_support.h"
#include "tests/support/scripted_host.h"
#include "tests/support/scripted_session.h"
#include "tests/unit/delivery/delivery_support.h"
#include "ui/acl_pages.h"

// Stands between the user-interface code and the scripted host. A registry table records each call
// and passes reads, writes and commands on to the module's mv_ handlers, a service hook keeps help
// requests, and a beep handler counts. SetUp puts these into the host's table and empties the
// records, and tests read the globals after acting. The hooks are plain function pointers, so what
// they share is kept at file level. Painted rows are copied out of the device context, so that
// they can be examined after painting.
std::vector<std::string> g_registry_calls;
// While true, connect still records the attempt but returns 0 and leaves the caller's connection
// untouched. SetUp sets it back to false.
bool g_registry_refuses = false;
std::vector<intptr_t> g_help_topics;
int g_beeps = 0;

namespace {

// The host's table holds the address of this object, so it has to outlive each test; SetUp only
// refills it.
ManagementInterface g_registry;
// The service that the hook replaced; requests other than help go on to it.
intptr_t(TV_CDECL *g_scripted_service)(int32_t, intptr_t, intptr_t) = nullptr;

const ManagementConnection kConnection = {7, 9};

int32_t TV_STDCALL connect(const char *module, const char *module2, ManagementConnection *c,
                           int32_t zero, intptr_t context)
{
    g_registry_calls.push_back(std::string("connect ") + module + " " + module2);
    if (g_registry_refuses)
        return 0;
    *c = kConnection;
    return 1;
}

int32_t TV_STDCALL disconnect(ManagementConnection c)
{
    // Shows that the client handed back the connection it was given.
    EXPECT_EQ(c.low, kConnection.low);
    g_registry_calls.emplace_back("disconnect");
    return 1;
}

int32_t TV_STDCALL get_text(ManagementConnection c, const char *name, int32_t zero, void *buffer,
                            uint32_t size_low, uint32_t size_high)
{
    g_registry_calls.push_back(std::string("get ") + name);
    return mv_get(1, c.low, c.high, name, 0, buffer, size_low, size_high);
}

// Goes through get_text, so an integer read is recorded as "get" just like a text read. A result
// below 1 yields 0, which makes a failed read look the same as a stored zero.
int32_t TV_STDCALL get_int(ManagementConnection c, const char *name, int32_t zero)
{
    int32_t value = 0;
    return get_text(c, name, 0, &value, sizeof value, MGMT_FORM_NATIVE) >= 1 ? value : 0;
}

int32_t TV_STDCALL set_text(ManagementConnection c, const char *name, int32_t zero,
                            const void *data, uint32_t size_low, uint32_t size_high)
{
    const char *text = static_cast<const char *>(data);
    // In the file form data is a path, and the content is recorded at once because the page
    // deletes its temporary file after the call. Otherwise data is read up to its terminating
    // zero, since apply_text passes a size of 0.
    std::string value = size_high == MGMT_FORM_FILE ? scripted_read_file(text) : text;
    g_registry_calls.push_back(std::string("set ") + name + "=" + value);
    return mv_set(1, c.low, c.high, name, 0, data, size_low, size_high);
}

int32_t TV_STDCALL set_int(ManagementConnection c, const char *name, int32_t zero, int32_t value)
{
    g_registry_calls.push_back(std::string("set ") + name + "=" + std::to_string(value));
    // The handler gets the address of the parameter, which is valid only during this call.
    return mv_set(1, c.low, c.high, name, 0, &value, sizeof value, MGMT_FORM_NATIVE);
}

int32_t TV_STDCALL command(ManagementConnection c, const char *name, int32_t, int32_t, int32_t,
                           int32_t, int32_t, int32_t)
{
    g_registry_calls.push_back(std::string("command ") + name);
    return mv_command(1, c.low, c.high, name, 0, 0, 0, 0, 0, 0);
}

intptr_t TV_CDECL service(int32_t code, intptr_t arg, intptr_t arg2)
{
    // Help ends here with 1 and never reaches the scripted host; topic 120, for example, is just
    // appended to g_help_topics.
    if (code == HOST_SERVICE_HELP) {
        g_help_topics.push_back(arg);
        return 1;
    }
    return g_scripted_service(code, arg, arg2);
}

void TV_CDECL beep(uint32_t)
{
    g_beeps++;
}

struct RowCollector {
    std::vector<PaintedRow> rows;
};

void TV_CDECL collect_row(void *ctx, int32_t, ListNode *, uint32_t state, const WindowRect *rect,
                          DeviceContext *dc)
{
    PaintedRow row;
    row.state = state;
    row.rect = *rect;
    for (int32_t i = 0; i < wr_dc_operation_count(dc); i++) {
        DrawOperation op{};
        wr_dc_operation(dc, i, &op);
        // One entry is added for every operation, fills and lines included, so texts[i] belongs to
        // operations[i].
        row.texts.emplace_back(op.text, static_cast<size_t>(op.length));
        // The pointer belongs to the device context, so it is dropped and the copy in texts is the
        // one to read.
        op.text = nullptr;
        row.operations.push_back(op);
    }
    static_cast<RowCollector *>(ctx)->rows.push_back(std::move(row));
}

} // namespace

void UiTest::SetUp()
{
    ensure_module_locks();
    // Must come before the table is changed below. TearDown leaves the hook installed, so without
    // a reset the next test would save service as its own fallback and it would call itself
    // endlessly.
    scripted_host_reset();
    scripted_net_install();
    reset_settings();
    console_reset();
    g_registry = ManagementInterface{};
    g_registry.mgmt_connect = connect;
    g_registry.mgmt_disconnect = disconnect;
    g_registry.mgmt_get_text = get_text;
    g_registry.mgmt_get_int = get_int;
    g_registry.mgmt_set_text = set_text;
    g_registry.mgmt_set_int = set_int;
    g_registry.mgmt_command = command;
    scripted_host().table.management_registry = &g_registry;
    g_scripted_service = scripted_host().table.host_service;
    scripted_host().table.host_service = service;
    wr_set_beep_handler(beep);
    g_registry_calls.clear();
    g_registry_refuses = false;
    g_help_topics.clear();
    g_beeps = 0;
    // Needs the base directory, so it can only follow the host's reset.
    live_acl_load(in_base("TOLVANEE.ACL").c_str());
}

void UiTest::TearDown()
{
    /* Entries left at the end would read as leaks: their texts hang off packed
     * records, where the leak checker does not look for pointers. */
    if (g_page_acl.item_size)
        acl_clear(&g_page_acl);
    live_acl_load(in_base("none.acl").c_str());
    wr_set_beep_handler(nullptr);
    reset_settings();
    console_reset();
    scripted_net_restore();
    // Comes last because the list load above still builds its path from this directory.
    std::filesystem::remove_all(scripted_host().base_dir);
}

std::string UiTest::in_base(const std::string &name) const
{
    return scripted_host().base_dir + "/" + name;
}

std::vector<std::string> UiTest::calls_starting(const std::string &prefix) const
{
    std::vector<std::string> found;
    for (const std::string &call : g_registry_calls)
        if (call.compare(0, prefix.size(), prefix) == 0)
            found.push_back(call);
    return found;
}

std::vector<PaintedRow> paint_rows(Window *list)
{
    RowCollector collector;
    px_paint_list(list, collect_row, &collector);
    return collector.rows;
}

std::vector<std::string> drawn_texts(const PaintedRow &row)
{
    std::vector<std::string> texts;
    for (size_t i = 0; i < row.operations.size(); i++)
        if (row.operations[i].kind == WR_DRAW_TEXT)
            texts.push_back(row.texts[i]);
    return texts;
}

ListNode *make_job(const char *server, const std::vector<std::string> &progress)
{
    ListNode *node = make_job_node();
    JobSlot *slot = job_slot_of(node);
    // The lock covers only the write to the server text and is released before the progress lines
    // are added.
    csx_EnterCriticalSection(&g_console_lock, SITE_SLOT_SERVER_TEXT);
    bounded_copy(slot->server, sizeof slot->server, server, -1);
    csx_LeaveCriticalSection(&g_console_lock);
    // Added in the order given, so the last element becomes the job's newest line; an empty vector
    // leaves the job without one.
    for (const std::string &line : progress)
        progress_line(node, line.c_str());
    return node;
}
