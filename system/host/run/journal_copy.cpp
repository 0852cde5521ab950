/*
 * journal_copy.cpp - the module's general log copied into the journal (see
 * journal_copy.h): a LogFollower on the file that the module's LOGFILE names
 * now (read through the management registry, as any client reads it, and
 * expanded with the host's make_log_path), each line handed to journal_line
 * with its first character, the class letter.
 *
 * Serves run_host.cpp and stop.cpp. Talks to the registry, host_services and
 * service/ (the follower, the journal stream).
 */
#include "system/host/run/journal_copy.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/abi.h"
#include "system/host/service/log_follower.h"
#include "system/host/service/service_manager.h"
#include "system/host/services/host_services.h"
#include "system/host/services/registry.h"

namespace tolvane::host {

namespace {

std::mutex g_mutex;
std::unique_ptr<LogFollower> g_follower;

/* module_log_name - the file the module's general log goes to now; "" for none. */
std::string module_log_name()
{
    ManagementConnection c{};
    if (g_management.mgmt_connect("TOLVANEE", "TOLVANEE", &c, 0, 0) != 1)
        return "";
    char setting[TV_PATH_MAX] = {};
    int32_t code = g_management.mgmt_get_text(c, "Config.logfile", 0, setting, sizeof setting - 1,
                                              MGMT_FORM_TEXT);
    g_management.mgmt_disconnect(c);
    char path[TV_PATH_MAX] = {};
    if (code < 1 || setting[0] == '\0' || !host_make_log_path(path, setting))
        return "";
    return std::string(path, strnlen(path, sizeof path));
}

/* to_journal - one line of the general log: "C YYYYMMDD HHMMSS tag text". */
void to_journal(const std::string &line)
{
    if (!line.empty())
        journal_line(line[0], "tolvanee: " + line);
}

} // namespace

void journal_copy_start()
{
    if (!journal_attached())
        return;
    std::lock_guard<std::mutex> hold(g_mutex);
    g_follower = std::make_unique<LogFollower>(module_log_name, to_journal);
}

void journal_copy_stop()
{
    std::unique_ptr<LogFollower> gone;
    {
        std::lock_guard<std::mutex> hold(g_mutex);
        gone = std::move(g_follower);
    }
    if (gone)
        gone->round(); /* the last lines before the stop */
}

} // namespace tolvane::host
