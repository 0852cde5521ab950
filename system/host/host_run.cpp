/*
 * host_run.cpp - `tolvane run`: load tolvanee.so from the executable's
 * directory, hand it the callback table (_tpmi_init, _tpmi_startup), give its
 * status window a parent, serve the control socket (and, with --console, the
 * web console of console_http.cpp), renew leases and flush statistics until
 * SIGINT or SIGTERM; then stop handing out jobs, wait a bounded time for jobs
 * in hand, _tpmi_shutdown(0) and leave with 0.
 *
 * When standard error is a terminal (or with --verbose) every new line of the
 * module's console history is printed there. Message boxes of the module go to
 * the host's log, standard error and the web console's list, and never wait
 * for anyone; beeps go to that list.
 *
 * Also the running host's side of the control requests (control_dispatch).
 * Talks to the module through its entry points, to the store, the registry and
 * the control socket. Exit status: 0 after a clean stop, 2 bad settings,
 * 1 the module or the store would not start.
 */
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/baselib.h"
#include "platform/pxui.h"
#include "platform/winrt.h"
#include "system/host/console.h"
#include "system/host/host.h"

static const int64_t LEASE_SECONDS = 120;

static TpmiState g_tpmi_state = nullptr;
static std::string g_run_base;

/* ---- the module's console history on standard error ---- */

struct HistoryPrinter {
    std::mutex m;
    Window *list = nullptr;
    std::set<std::pair<const void *, std::string>> shown;
    std::vector<std::pair<const void *, std::string>> rows;
};
static HistoryPrinter g_history;

/* collect_row - one history row, read under the list's lock. */
static void TV_CDECL collect_row(void *ctx, ListNode *node)
{
    auto *p = (HistoryPrinter *)ctx;
    const char *text = node && node->data ? (const char *)node->data : "";
    p->rows.push_back({node, std::string(text, strnlen(text, 1024))});
}

/* history_changed - print the rows not printed before. */
static void TV_CDECL history_changed(void *ctx, uint32_t message, ListNode *node)
{
    auto *p = (HistoryPrinter *)ctx;
    std::lock_guard<std::mutex> guard(p->m);
    if (message != PX_MSG_SHOW_NODE && message != PX_MSG_LINES_REMOVED)
        return;
    p->rows.clear();
    px_list_rows(p->list, collect_row, p);
    std::set<std::pair<const void *, std::string>> now;
    for (auto &row : p->rows) {
        now.insert(row);
        if (p->shown.count(row))
            continue;
        if (row.second == "\x01")
            fputs("  ----------------------------------------\n", stderr);
        else
            fprintf(stderr, "  %s\n", row.second.c_str());
    }
    fflush(stderr);
    p->shown.swap(now);
}

/* ---- message boxes and beeps ---- */

/* message_box - into the log and onto standard error, answered at once. */
static int TV_CDECL message_box(Window *owner, const char *text, const char *caption,
                                uint32_t flags)
{
    char line[1200];
    bounded_format(line, sizeof line, nullptr, "message: %.200s: %.900s", caption ? caption : "",
                   text ? text : "");
    bool echo = g_log_to_stderr.load();
    host_log_line("%s", line);
    if (!echo)
        fprintf(stderr, "tolvane: %s\n", line);
    console_note_message_box(caption, text, flags);
    return WR_ID_OK;
}

/* beep - noted for the web console. */
static void TV_CDECL beep(uint32_t type)
{
    console_note_beep(type);
}

/* ---- control requests ---- */

/* reply_error - a failed request. */
static std::string reply_error(const std::string &text)
{
    return nlohmann::json({{"ok", false}, {"error", text}}).dump();
}

/* inside_tmp - path names a file in base/tmp. */
static bool inside_tmp(const std::string &path)
{
    char real[PATH_MAX], dir[PATH_MAX];
    std::string tmp = g_run_base + "/tmp";
    if (!realpath(path.c_str(), real) || !realpath(tmp.c_str(), dir))
        return false;
    size_t n = strlen(dir);
    return strncmp(real, dir, n) == 0 && real[n] == '/';
}

/* config_request - a config get, set or save through the registry. */
static std::string config_request(const nlohmann::json &q, const std::string &cmd)
{
    ManagementConnection c{};
    if (g_management.mgmt_connect("TOLVANEE", "TOLVANEE", &c, 0, 0) != 1)
        return reply_error("the module has not registered its variables with the host");
    nlohmann::json r = {{"ok", true}};
    std::string name = q.value("name", "");
    std::string kind = q.value("kind", "text");
    int32_t code = 0;
    if (cmd == "config-save") {
        code = g_management.mgmt_command(c, "Config.Save", 0, 0, 0, 0, 0, 0);
    } else if (cmd == "config-get") {
        if (kind == "int") {
            int32_t v = 0;
            code = g_management.mgmt_get_text(c, name.c_str(), 0, &v, sizeof v, MGMT_FORM_NATIVE);
            r["value"] = v;
        } else {
            std::vector<char> buffer(4096, 0);
            uint32_t form = kind == "file" ? MGMT_FORM_FILE : MGMT_FORM_TEXT;
            code = g_management.mgmt_get_text(c, name.c_str(), 0, buffer.data(),
                                              (uint32_t)buffer.size(), form);
            std::string text(buffer.data(), strnlen(buffer.data(), buffer.size()));
            if (kind == "file" && code >= 1) {
                std::string content;
                if (!inside_tmp(text) || !read_file(text, &content)) {
                    r["ok"] = false;
                    r["error"] = "the module named no readable temporary file";
                } else {
                    r["value"] = content;
                }
                if (inside_tmp(text))
                    unlink(text.c_str());
            } else {
                r["value"] = text;
            }
        }
    } else {
        std::string value = q.value("value", "");
        if (kind == "int") {
            int32_t v = q.value("int", 0);
            code = g_management.mgmt_set_text(c, name.c_str(), 0, &v, sizeof v, MGMT_FORM_NATIVE);
        } else {
            uint32_t form = kind == "file" ? MGMT_FORM_FILE : MGMT_FORM_TEXT;
            code = g_management.mgmt_set_text(c, name.c_str(), 0, value.c_str(),
                                              (uint32_t)value.size() + 1, form);
        }
    }
    g_management.mgmt_disconnect(c);
    r["code"] = code;
    return r.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

/* control_dispatch - the running host's answer to one request. */
std::string control_dispatch(const std::string &request)
{
    nlohmann::json q = nlohmann::json::parse(request, nullptr, false);
    if (!q.is_object() || !q.contains("cmd") || !q["cmd"].is_string())
        return reply_error("bad request");
    std::string cmd = q["cmd"];
    if (cmd == "ping")
        return nlohmann::json({{"ok", true}, {"pid", (int)getpid()}}).dump();
    if (cmd == "state") {
        if (!g_tpmi_state)
            return reply_error("the module is not running");
        int32_t set = q.value("set", 0);
        uint32_t flags = q.value("flags", 0u);
        uint32_t before = g_tpmi_state(set, flags);
        uint32_t after = g_tpmi_state(0, 0);
        return nlohmann::json({{"ok", true}, {"before", before}, {"after", after}}).dump();
    }
    if (cmd == "stats") {
        stats_flush();
        return nlohmann::json({{"ok", true}, {"text", stats_text()}, {"json", stats_json()}})
            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    if (cmd == "config-get" || cmd == "config-set" || cmd == "config-save")
        return config_request(q, cmd);
    return reply_error("unknown request '" + cmd + "'");
}

/* ---- the run ---- */

/* exe_directory - the directory of the running executable. */
static std::string exe_directory()
{
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    path[n] = 0;
    char *slash = strrchr(path, '/');
    if (slash)
        *slash = 0;
    return path;
}

/* remove_orphans - data files no job names, older than an hour (a submit that
 * died before its envelope committed). */
static void remove_orphans()
{
    std::vector<StoreJob> jobs;
    if (!store_list_jobs(&jobs))
        return;
    std::set<std::string> named;
    for (const StoreJob &j : jobs)
        named.insert(j.data_file);
    std::string dir = store_queue_dir() + "/data";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    int64_t now = now_seconds();
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() < 5 || name.substr(name.size() - 4) != ".msg" ||
            named.count("data/" + name))
            continue;
        struct stat st;
        std::string path = dir + "/" + name;
        if (stat(path.c_str(), &st) == 0 && now - st.st_mtime > 3600) {
            unlink(path.c_str());
            host_log_line("removed %s: no job names it", path.c_str());
        }
    }
    closedir(d);
}

/* cmd_run - the life of a running host. */
int cmd_run(const std::string &base, bool verbose)
{
    std::string error;
    if (!host_read_settings(base, &g_settings, &error)) {
        fprintf(stderr, "tolvane run: %s\n", error.c_str());
        return 2;
    }
    std::string ini;
    read_file(base + "/TOLVANE.INI", &ini);
    for (const char *section : {"GENERAL", "TolvaneE"}) {
        if (!ini_has_section(ini, section)) {
            fprintf(stderr, "tolvane run: TOLVANE.INI has no [%s] section; the module needs it\n",
                    section);
            return 2;
        }
    }
    g_run_base = base;
    /* relative names in the settings mean the base directory */
    if (chdir(base.c_str()) != 0) {
        fprintf(stderr, "tolvane run: cannot enter %s\n", base.c_str());
        return 1;
    }
    g_log_to_stderr.store(verbose);
    bool show_history = verbose || isatty(STDERR_FILENO);

    /* signals are taken by the main thread only: block them before any thread */
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (!store_open(base, &error)) {
        fprintf(stderr, "tolvane run: %s\n", error.c_str());
        return 1;
    }
    int released = store_release_dead_leases();
    if (released > 0)
        host_log_line("released %d job(s) held by processes that are gone", released);
    queue_sweep();
    remove_orphans();

    if (!console_open(base, &error)) {
        fprintf(stderr, "tolvane run: %s\n", error.c_str());
        return 1;
    }

    int listen_fd = control_listen(base, &error);
    if (listen_fd == -1) {
        fprintf(stderr, "tolvane run: %s\n", error.c_str());
        return 1;
    }
    if (listen_fd == -2)
        fprintf(stderr,
                "tolvane run: another host serves the control socket of %s; this one "
                "runs without it\n",
                base.c_str());

    pth_set_base_directory(base.c_str());
    wr_set_message_box_handler(message_box);
    wr_set_beep_handler(beep);

    std::string module_path = exe_directory() + "/tolvanee.so";
    void *module = wr_load_library(module_path.c_str());
    TpmiInit init = module ? (TpmiInit)wr_get_proc_address(module, "_tpmi_init") : nullptr;
    TpmiStartup startup =
        module ? (TpmiStartup)wr_get_proc_address(module, "_tpmi_startup") : nullptr;
    TpmiShutdown shutdown =
        module ? (TpmiShutdown)wr_get_proc_address(module, "_tpmi_shutdown") : nullptr;
    TpmiCreateDialog create_dialog =
        module ? (TpmiCreateDialog)wr_get_proc_address(module, "_tpmi_create_dialog") : nullptr;
    g_tpmi_state = module ? (TpmiState)wr_get_proc_address(module, "_tpmi_state") : nullptr;
    if (!init || !startup || !shutdown || !g_tpmi_state) {
        fprintf(stderr, "tolvane run: cannot load the delivery module %s\n", module_path.c_str());
        return 1;
    }

    static HostInterface table;
    host_fill_table(&table);
    static ModuleRecord record;
    memset(&record, 0, sizeof record);
    if (!init(module_path.c_str(), &table, &record)) {
        fprintf(stderr,
                "tolvane run: the delivery module refused to start; check the "
                "[GENERAL] and [TolvaneE] sections of %s/TOLVANE.INI\n",
                base.c_str());
        return 1;
    }
    startup(&record);

    Window *frame = wr_create_window(nullptr, nullptr, nullptr);
    host_set_main_window(frame);
    Window *status = create_dialog && frame ? create_dialog(frame) : nullptr;
    if (status && show_history) {
        g_history.list = wr_get_dlg_item(status, 100);
        if (g_history.list)
            px_set_list_observer(g_history.list, history_changed, &g_history);
    }
    if (listen_fd >= 0)
        control_serve_start(listen_fd, control_dispatch);
    console_serve(frame, status);
    host_log_line("running on %s with module %.31s", base.c_str(), record.long_name);
    fprintf(stderr, "tolvane: running on %s (pid %d)\n", base.c_str(), (int)getpid());

    /* the main thread: user interface, leases, statistics, signals */
    int64_t last_renew = now_seconds(), last_flush = now_seconds();
    int signal_number = 0;
    while (signal_number == 0) {
        struct timespec wait = {0, 200 * 1000 * 1000};
        int s = sigtimedwait(&stop_signals, nullptr, &wait);
        if (s == SIGINT || s == SIGTERM)
            signal_number = s;
        wr_pump_messages();
        int64_t now = now_seconds();
        if (now - last_flush >= 1) {
            stats_flush();
            last_flush = now;
        }
        if (now - last_renew >= 30) {
            store_renew_leases(LEASE_SECONDS);
            last_renew = now;
        }
    }

    /* stopping: no new jobs; the jobs in hand get a bounded time to close */
    g_stopping.store(true);
    host_log_line("stopping on signal %d", signal_number);
    int64_t deadline = now_seconds() + g_settings.shutdown_wait;
    while (jobs_in_hand() > 0 && now_seconds() < deadline) {
        wr_pump_messages();
        wr_sleep(100);
        stats_flush();
    }
    int left = jobs_in_hand();
    if (left > 0)
        host_log_line("%d job(s) still in delivery at the stop; they will be run again", left);
    console_close();
    shutdown(0);
    if (g_history.list)
        px_set_list_observer(g_history.list, nullptr, nullptr);
    control_serve_stop();
    jobs_release_all();
    stats_flush();
    host_log_line("stopped");
    fflush(stdout);
    fflush(stderr);
    /* delivery threads that did not finish must not meet static destructors */
    _exit(0);
}
