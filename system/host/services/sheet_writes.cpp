/*
 * sheet_writes.cpp - the configuration sheet's writes of values it read
 * unchanged are not passed on (sheet_writes.h): the sheet's connection, the
 * values it read by name (a number or a text; the access list as the file's
 * text), and the comparison of each write with them.
 *
 * Serves registry.cpp and the console. Talks to access_list_lines.cpp (the
 * module's reading of TOLVANEE.ACL) and the file system (the exchanged files).
 */
#include "system/host/services/sheet_writes.h"

#include <strings.h>

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "platform/host_interface.h"
#include "system/host/check/access_list_lines.h"

namespace tolvane::host {

namespace {

const char *const kAccessListVariable = "Config.acl";

/* ReadValue - what the sheet read of one variable. */
struct ReadValue {
    std::optional<int32_t> number;
    std::string text; /* a text, or the access list's file */
};

struct CaseLess {
    bool operator()(const std::string &a, const std::string &b) const
    {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    }
};

std::mutex g_mutex;
bool g_scope_open = false; /* a scope lives (on g_scope_thread) */
thread_local bool t_in_scope = false;
uint32_t g_connection = 0; /* the sheet's connection, 0 before it connects */
std::map<std::string, ReadValue, CaseLess> g_reads;

bool read_file(const char *path, std::string *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::stringstream text;
    text << in.rdbuf();
    *out = text.str();
    return true;
}

bool write_file(const char *path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

/* bounded_text - a text of a call's buffer, at most size bytes. */
std::string bounded_text(const void *data, uint32_t size)
{
    const char *text = static_cast<const char *>(data);
    return size ? std::string(text, strnlen(text, size)) : std::string(text);
}

bool is_access_list(const char *name)
{
    return strcasecmp(name, kAccessListVariable) == 0;
}

/* unchanged - a written value equals what was read. */
bool unchanged(const ReadValue &read, const void *data, uint32_t size_low, uint32_t size_high)
{
    if (size_high == MGMT_FORM_NATIVE && size_low == sizeof(int32_t)) {
        int32_t value = 0;
        std::memcpy(&value, data, sizeof value);
        return read.number ? *read.number == value : read.text == std::to_string(value);
    }
    if (size_high != MGMT_FORM_TEXT && size_high != MGMT_FORM_NATIVE)
        return false;
    std::string text = bounded_text(data, size_low);
    return read.number ? text == std::to_string(*read.number) : text == read.text;
}

} // namespace

SheetWritesScope::SheetWritesScope()
{
    std::lock_guard<std::mutex> guard(g_mutex);
    g_scope_open = true;
    t_in_scope = true;
    g_connection = 0;
    g_reads.clear();
}

SheetWritesScope::~SheetWritesScope()
{
    std::lock_guard<std::mutex> guard(g_mutex);
    g_scope_open = false;
    t_in_scope = false;
    g_connection = 0;
    g_reads.clear();
}

void sheet_connected(uint32_t connection)
{
    std::lock_guard<std::mutex> guard(g_mutex);
    if (g_scope_open && t_in_scope && g_connection == 0)
        g_connection = connection;
}

void sheet_read(uint32_t connection, const char *name, const void *buffer, uint32_t size_low,
                uint32_t size_high, int32_t rc)
{
    if (!name || !buffer)
        return;
    std::lock_guard<std::mutex> guard(g_mutex);
    if (!g_scope_open || connection != g_connection || g_connection == 0)
        return;
    ReadValue value;
    if (rc < 1) {
        g_reads.erase(name); /* nothing known: its write passes */
        return;
    }
    if (is_access_list(name)) {
        if (size_high != MGMT_FORM_FILE ||
            !read_file(bounded_text(buffer, size_low).c_str(), &value.text)) {
            g_reads.erase(name);
            return;
        }
    } else if (size_high == MGMT_FORM_NATIVE && size_low == sizeof(int32_t)) {
        int32_t number = 0;
        std::memcpy(&number, buffer, sizeof number);
        value.number = number;
    } else {
        value.text = bounded_text(buffer, size_low);
    }
    g_reads[name] = value;
}

bool sheet_write_passes(uint32_t connection, const char *name, const void *data, uint32_t size_low,
                        uint32_t size_high)
{
    if (!name || !data)
        return true;
    std::lock_guard<std::mutex> guard(g_mutex);
    if (!g_scope_open || connection != g_connection || g_connection == 0)
        return true;
    auto it = g_reads.find(name);
    if (it == g_reads.end())
        return true;
    if (!is_access_list(name))
        return !unchanged(it->second, data, size_low, size_high);
    std::string path = bounded_text(data, size_low), written;
    if (size_high != MGMT_FORM_FILE || !read_file(path.c_str(), &written))
        return true;
    if (acl_same_entries(it->second.text, written))
        return false;
    std::string kept = acl_keep_lost_tails(it->second.text, written);
    if (kept != written)
        write_file(path.c_str(), kept);
    return true;
}

} // namespace tolvane::host
