/*
 * host_services.cpp - the service entries of the callback table:
 * get_host_value, host_service (owner-only temporary names in base/tmp, help
 * topics for the web console) and make_log_path.
 *
 * Serves the module and the host's log. Results: 1 (or a pointer) success,
 * 0 failure.
 */
#include "system/host/services/host_services.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>

#include "platform/baselib.h"
#include "system/host/console/notes.h"
#include "system/host/services/host_log.h"
#include "system/host/settings/host_settings.h"
#include "system/host/util/files.h"

namespace tolvane::host {

static std::atomic<void *> g_main_window{nullptr};

/* host_set_main_window - the window get_host_value(6) gives. */
void host_set_main_window(void *window)
{
    g_main_window.store(window);
}

/* host_get_host_value - 3 the local domain text, 4 the list font (none here),
 * 6 the main window; 0 for other kinds. */
intptr_t TV_CDECL host_get_host_value(int32_t kind)
{
    switch (kind) {
    case HOST_VALUE_LOCAL_DOMAIN:
        return (intptr_t)g_host_settings.myname.c_str();
    case HOST_VALUE_MAIN_WINDOW:
        return (intptr_t)g_main_window.load();
    default:
        return 0;
    }
}

/* expand_path - strftime fields of setting expanded; a relative result under
 * the base directory. "" when it does not fit TV_PATH_MAX. */
static std::string expand_path(const char *setting)
{
    if (!setting || !*setting)
        return "";
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char expanded[TV_PATH_MAX];
    size_t n = strftime(expanded, sizeof expanded, setting, &tm);
    if (n == 0)
        return "";
    std::string path = expanded;
    if (path[0] != '/') {
        std::string base = g_host_settings.base;
        if (base.empty()) {
            char cwd[TV_PATH_MAX];
            if (!getcwd(cwd, sizeof cwd))
                return "";
            base = cwd;
        }
        path = base + "/" + path;
    }
    if (path.size() >= TV_PATH_MAX)
        return "";
    return path;
}

/* host_make_log_path - out (TV_PATH_MAX bytes) gets the setting with its date
 * fields (%Y, %m, %d, ...) expanded; relative to the base directory, absolute
 * as it is. */
int TV_CDECL host_make_log_path(char *out, const char *setting)
{
    if (!out)
        return 0;
    out[0] = 0;
    std::string path;
    try {
        path = expand_path(setting);
    } catch (...) {
        /* no memory for the path: not logged, since the log asks for its path here */
        return 0;
    }
    if (path.empty())
        return 0;
    bounded_copy(out, TV_PATH_MAX, path.c_str(), TV_PATH_MAX - 1);
    return 1;
}

/* host_host_service - 7: a new owner-only temporary file in base/tmp, its full
 * path into the buffer arg (TV_PATH_MAX bytes); 512: a help topic asked for. */
intptr_t TV_CDECL host_host_service(int32_t service, intptr_t arg, intptr_t arg2)
{
    if (service == HOST_SERVICE_TEMP_NAME) {
        char *out = (char *)arg;
        if (!out)
            return 0;
        out[0] = 0;
        std::string dir =
            (g_host_settings.base.empty() ? std::string(".") : g_host_settings.base) + "/tmp";
        std::string pattern = dir + "/tv-XXXXXX";
        if (pattern.size() >= TV_PATH_MAX)
            return 0;
        make_directory(dir, 0700);
        char name[TV_PATH_MAX];
        bounded_copy(name, sizeof name, pattern.c_str(), TV_PATH_MAX - 1);
        int fd = mkstemp(name); /* mode 0600 */
        if (fd < 0)
            return 0;
        close(fd);
        bounded_copy(out, TV_PATH_MAX, name, TV_PATH_MAX - 1);
        return 1;
    }
    if (service == HOST_SERVICE_HELP) {
        /* the module names a help topic by its number (120: its configuration) */
        char topic[24];
        snprintf(topic, sizeof topic, "%ld", (long)arg);
        host_log_line("help asked for topic %s (the web console shows its help page)", topic);
        console_note_help(topic);
        return 1;
    }
    return 0;
}

} // namespace tolvane::host
