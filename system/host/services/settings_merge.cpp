/*
 * settings_merge.cpp - merge_config_section of the callback table: the keys a
 * section file names replace those of the section in TOLVANE.INI, its other
 * keys and comments stay, new keys go to the section's end, a missing section
 * is added; the file is written anew under a temporary name and renamed over
 * the old one (its mode kept).
 *
 * Serves the module's settings writer (Config.Save). Results: 1 merged, 0 not.
 */
#include "system/host/services/settings_merge.h"

#include <mutex>
#include <sys/stat.h>
#include <vector>

#include "system/host/services/host_log.h"
#include "system/host/settings/host_settings.h"
#include "system/host/util/files.h"
#include "system/host/util/guard.h"
#include "system/host/util/text.h"

namespace tolvane::host {

static std::mutex g_merge_mutex;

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
    return guarded("merge_config_section", 0, [&]() -> int {
        std::lock_guard<std::mutex> guard(g_merge_mutex);
        /* a TOLVANE.INI that links elsewhere (/etc/tolvane) is written where it leads */
        std::string path = link_target_path(g_host_settings.base + "/TOLVANE.INI");
        std::string ini, update;
        if (!read_file(path, &ini) || !read_file(file, &update))
            return 0;
        struct stat st;
        int mode = stat(path.c_str(), &st) == 0 ? (int)(st.st_mode & 0777) : 0600;
        if (!write_file_durable(path, merge_section_text(ini, section, update), mode))
            return 0;
        host_log_line("TOLVANE.INI: section %.40s merged", section);
        return 1;
    });
}

} // namespace tolvane::host
