/*
 * host_services.cpp - the service entries of the callback table:
 * get_host_value, host_service (temporary names, help topics), make_log_path,
 * host_log, build_transcript (TE_TS.TOL filled), merge_config_section (atomic
 * rewrite of TOLVANE.INI) and the statistics (sets, counters, additions kept
 * in memory and flushed into the store), with the host's own log.
 *
 * Serves the module and the rest of the host. Results: 1 (or a handle, a
 * pointer) success, 0 failure. Talks to host_store.cpp and base/TOLVANE.INI.
 */
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/baselib.h"
#include "system/host/console.h"
#include "system/host/host.h"

std::atomic<bool> g_log_to_stderr{false};
static std::atomic<void *> g_main_window{nullptr};
static std::mutex g_log_mutex;
static std::mutex g_merge_mutex;
static std::mutex g_stats_mutex;
static std::map<std::pair<int64_t, int32_t>, int64_t> g_stats_pending;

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
        return (intptr_t)g_settings.myname.c_str();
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
        std::string base = g_settings.base;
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
        return 0;
    }
    if (path.empty())
        return 0;
    bounded_copy(out, TV_PATH_MAX, path.c_str(), TV_PATH_MAX - 1);
    return 1;
}

/* host_log_line - a dated line into the host's log (HOST_LOG), and to standard
 * error when that is asked for. */
void host_log_line(const char *format, ...)
{
    char text[2048];
    va_list args;
    va_start(args, format);
    bounded_vformat(text, sizeof text, nullptr, format, args);
    va_end(args);
    for (char *p = text; *p; p++)
        if (*p == '\r' || *p == '\n')
            *p = ' ';
    std::lock_guard<std::mutex> guard(g_log_mutex);
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    if (!g_settings.base.empty()) {
        char path[TV_PATH_MAX];
        if (host_make_log_path(path, g_settings.host_log.c_str())) {
            int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0 && errno == ENOENT) {
                std::string dir = path;
                dir = dir.substr(0, dir.rfind('/'));
                make_directory(dir, 0700);
                fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
            }
            if (fd >= 0) {
                char line[2200];
                int n = (int)bounded_format(line, sizeof line, nullptr, "%s [%d] %s\n", stamp,
                                            (int)getpid(), text);
                if (write(fd, line, (size_t)n) < 0) {
                    /* nothing better to do with a log that cannot be written */
                }
                close(fd);
            }
        }
    }
    if (g_log_to_stderr.load())
        fprintf(stderr, "%s %s\n", stamp, text);
}

/* host_host_log - a line of the module into the host's log. */
int TV_CDECL host_host_log(int32_t code, int32_t code2, const char *text)
{
    if (!text)
        return 0;
    host_log_line("module (%d/%d): %.1000s", (int)code, (int)code2, text);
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
        std::string dir = (g_settings.base.empty() ? std::string(".") : g_settings.base) + "/tmp";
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
        const char *topic = (const char *)arg;
        host_log_line("help asked for topic '%.100s' (the web console shows a note)",
                      topic ? topic : "");
        console_note_help(topic);
        return 1;
    }
    return 0;
}

/* fill_transcript - comment lines ('#' first) dropped; %{name} placeholders
 * replaced; %% gives one percent sign. */
std::string fill_transcript(const std::string &templ, const TranscriptArgs *args,
                            const std::string &transcript, const std::string &sender)
{
    auto text = [](const char *t) { return std::string(t ? t : ""); };
    std::map<std::string, std::string> values;
    if (args) {
        values["address"] = text(args->address);
        values["subject"] = text(args->subject);
        values["message-date"] = text(args->message_date);
        values["finished"] = text(args->finished_date);
        values["job"] = text(args->job_id);
        values["started"] = text(args->started_date);
        values["client"] = text(args->client_name);
    }
    values["sender"] = sender;
    values["transcript"] = transcript;
    std::string out;
    size_t pos = 0;
    while (pos < templ.size()) {
        size_t end = templ.find('\n', pos);
        std::string line =
            templ.substr(pos, end == std::string::npos ? std::string::npos : end - pos + 1);
        pos = end == std::string::npos ? templ.size() : end + 1;
        if (!line.empty() && line[0] == '#')
            continue;
        for (size_t i = 0; i < line.size(); i++) {
            if (line[i] == '%' && i + 1 < line.size() && line[i + 1] == '%') {
                out += '%';
                i++;
                continue;
            }
            if (line[i] == '%' && i + 1 < line.size() && line[i + 1] == '{') {
                size_t close = line.find('}', i + 2);
                if (close != std::string::npos) {
                    auto it = values.find(line.substr(i + 2, close - i - 2));
                    if (it != values.end()) {
                        out += it->second;
                        i = close;
                        continue;
                    }
                }
            }
            out += line[i];
        }
    }
    return out;
}

/* host_build_transcript - the template filled with the arguments and the
 * transcript file, written to body_file. */
int TV_CDECL host_build_transcript(const char *template_path, const char *body_file,
                                   const char *transcript_file, JobHandle job,
                                   const TranscriptArgs *args)
{
    if (!template_path || !body_file || !transcript_file)
        return 0;
    try {
        std::string templ, transcript;
        if (!read_file(template_path, &templ) || !read_file(transcript_file, &transcript))
            return 0;
        std::string sender;
        StoreJob sj;
        if ((job & 0x80000000u) == 0 && job != 0 && store_load_job((int64_t)job, &sj))
            sender = sj.sender;
        std::string body = fill_transcript(templ, args, transcript, sender);
        int fd = open(body_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return 0;
        bool ok = write(fd, body.data(), body.size()) == (ssize_t)body.size();
        ok = close(fd) == 0 && ok;
        return ok ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

/* split_lines - lines without their line ends. */
static std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line =
            text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        pos = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

/* key_of - the keyword of a "KEY: value" line, "" for comments and others. */
static std::string key_of(const std::string &line)
{
    std::string t = trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#' || t[0] == '[')
        return "";
    size_t colon = t.find(':');
    if (colon == std::string::npos)
        return "";
    return trim(t.substr(0, colon));
}

/* is_section_line - the line opens a section. */
static bool is_section_line(const std::string &line)
{
    std::string t = trim(line);
    return !t.empty() && t[0] == '[';
}

/* merge_section_text - replace the section's keys that the section file names,
 * keep its other keys and comments, add the new keys at the section's end. */
std::string merge_section_text(const std::string &ini, const std::string &section,
                               const std::string &section_file)
{
    std::string name = trim(section);
    if (!name.empty() && name.front() == '[')
        name = name.substr(1);
    if (!name.empty() && name.back() == ']')
        name.pop_back();
    name = trim(name);
    std::string eol = ini.find("\r\n") != std::string::npos ? "\r\n" : "\n";

    std::vector<std::pair<std::string, std::string>> updates; /* key, line */
    for (const std::string &l : split_lines(section_file)) {
        std::string k = key_of(l);
        if (k.empty())
            continue;
        bool replaced = false;
        for (auto &u : updates)
            if (iequals(u.first, k)) {
                u.second = trim(l);
                replaced = true;
            }
        if (!replaced)
            updates.push_back({k, trim(l)});
    }
    std::vector<bool> placed(updates.size(), false);

    std::vector<std::string> in = split_lines(ini), out;
    bool found = false;
    size_t i = 0;
    while (i < in.size()) {
        const std::string &line = in[i];
        std::string t = trim(line);
        bool opens = is_section_line(line) && t.size() >= 2 &&
                     iequals(trim(t.substr(1, t.find(']') == std::string::npos ? std::string::npos
                                                                               : t.find(']') - 1)),
                             name);
        if (!opens || found) {
            out.push_back(line);
            i++;
            continue;
        }
        found = true;
        out.push_back(line);
        i++;
        std::vector<std::string> body;
        while (i < in.size() && !is_section_line(in[i]))
            body.push_back(in[i++]);
        /* trailing blank lines stay behind the new keys */
        size_t last = body.size();
        while (last > 0 && trim(body[last - 1]).empty())
            last--;
        for (size_t b = 0; b < last; b++) {
            std::string k = key_of(body[b]);
            bool handled = false;
            for (size_t u = 0; u < updates.size() && !k.empty(); u++) {
                if (!iequals(updates[u].first, k))
                    continue;
                if (!placed[u])
                    out.push_back(updates[u].second);
                placed[u] = true;
                handled = true;
            }
            if (!handled)
                out.push_back(body[b]);
        }
        for (size_t u = 0; u < updates.size(); u++)
            if (!placed[u]) {
                out.push_back(updates[u].second);
                placed[u] = true;
            }
        for (size_t b = last; b < body.size(); b++)
            out.push_back(body[b]);
    }
    if (!found) {
        if (!out.empty() && !trim(out.back()).empty())
            out.push_back("");
        out.push_back("[" + name + "]");
        for (auto &u : updates)
            out.push_back(u.second);
    }
    std::string result;
    for (const std::string &l : out)
        result += l + eol;
    return result;
}

/* host_merge_config_section - merge the section file into TOLVANE.INI, written
 * anew under a temporary name and renamed over it. */
int TV_CDECL host_merge_config_section(const char *section, const char *file)
{
    if (!section || !file)
        return 0;
    try {
        std::lock_guard<std::mutex> guard(g_merge_mutex);
        std::string path = g_settings.base + "/TOLVANE.INI";
        std::string ini, update;
        if (!read_file(path, &ini) || !read_file(file, &update))
            return 0;
        struct stat st;
        int mode = stat(path.c_str(), &st) == 0 ? (int)(st.st_mode & 0777) : 0600;
        if (!write_file_durable(path, merge_section_text(ini, section, update), mode))
            return 0;
        host_log_line("TOLVANE.INI: section %.40s merged", section);
        return 1;
    } catch (...) {
        return 0;
    }
}

/* ---- statistics ---- */

/* host_stats_create_set - a set by name (found again after a restart). */
intptr_t TV_CDECL host_stats_create_set(const char *name)
{
    if (!name || !*name)
        return 0;
    try {
        return (intptr_t)store_stats_set(name);
    } catch (...) {
        return 0;
    }
}

/* host_stats_add_counter - a counter of a set with its label; its value is kept
 * when it exists already. */
int TV_CDECL host_stats_add_counter(intptr_t set, const char *label, int32_t id, int32_t first,
                                    int32_t third, int32_t second)
{
    if (set <= 0 || !label)
        return 0;
    try {
        return store_stats_counter((int64_t)set, id, label);
    } catch (...) {
        return 0;
    }
}

/* host_stats_add - add to a counter; kept in memory until the next flush. */
int TV_CDECL host_stats_add(intptr_t set, int32_t id, int32_t amount)
{
    if (set <= 0)
        return 0;
    try {
        std::lock_guard<std::mutex> guard(g_stats_mutex);
        g_stats_pending[{(int64_t)set, id}] += amount;
        return 1;
    } catch (...) {
        return 0;
    }
}

/* stats_flush - pending additions into the store. */
int stats_flush()
{
    std::map<std::pair<int64_t, int32_t>, int64_t> pending;
    {
        std::lock_guard<std::mutex> guard(g_stats_mutex);
        pending.swap(g_stats_pending);
    }
    int ok = 1;
    for (auto &p : pending)
        if (p.second != 0 && !store_stats_add(p.first.first, p.first.second, p.second))
            ok = 0;
    return ok;
}

/* stats_text - one block per set, one line per counter. */
std::string stats_text()
{
    std::vector<StatSet> sets;
    store_stats_list(&sets);
    std::string out;
    if (sets.empty())
        out = "no statistics yet\n";
    for (const StatSet &s : sets) {
        out += s.name + "\n";
        for (const StatCounter &c : s.counters) {
            char line[512];
            bounded_format(line, sizeof line, nullptr, "  %-6d %-45.200s %12lld\n", (int)c.id,
                           c.label.c_str(), (long long)c.value);
            out += line;
        }
    }
    return out;
}

/* stats_json - the sets as JSON. */
std::string stats_json()
{
    std::vector<StatSet> sets;
    store_stats_list(&sets);
    nlohmann::json out = nlohmann::json::array();
    for (const StatSet &s : sets) {
        nlohmann::json counters = nlohmann::json::array();
        for (const StatCounter &c : s.counters)
            counters.push_back({{"id", c.id}, {"label", c.label}, {"value", c.value}});
        out.push_back({{"set", s.name}, {"counters", counters}});
    }
    return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

/* prom_escape - a label value in the Prometheus text format. */
static std::string prom_escape(const std::string &v)
{
    std::string out;
    for (char c : v) {
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

/* stats_prometheus - the counters in the Prometheus text format (for /metrics). */
std::string stats_prometheus()
{
    std::vector<StatSet> sets;
    store_stats_list(&sets);
    std::string out = "# HELP tolvane_events_total Events counted by the modules of the mail "
                      "system.\n# TYPE tolvane_events_total counter\n";
    for (const StatSet &s : sets)
        for (const StatCounter &c : s.counters)
            out += "tolvane_events_total{set=\"" + prom_escape(s.name) + "\",id=\"" +
                   std::to_string(c.id) + "\",label=\"" + prom_escape(c.label) + "\"} " +
                   std::to_string(c.value) + "\n";
    return out;
}
