/*
 * dispatch.cpp - the running host's answers to control requests (JSON):
 * ping, the module's state bits (poll, pause, resume, online, offline through
 * _tpmi_state), the statistics, the per-destination concurrency (for `queue
 * shape`), a reload of the settings (run/reload.cpp), and config get, set and
 * save through the management registry, exactly as any other client of the module's
 * variables; queue administration and new jobs (admin_requests.cpp), logged
 * with who asked. A file variable's temporary file is read only when it lies in
 * base/tmp, and removed after.
 *
 * Serves the control socket's server and the web console (the module's state).
 * Every reply is an object with "ok"; config replies carry the handler's code.
 */
#include "system/host/control/dispatch.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "system/host/control/admin_requests.h"
#include "system/host/jobs/destinations.h"
#include "system/host/run/reload.h"
#include "system/host/services/host_log.h"
#include "system/host/services/registry.h"
#include "system/host/services/statistics.h"
#include "system/host/util/files.h"
#include "system/host/util/text.h"

namespace tolvane::host {

static std::atomic<TpmiState> g_module_state{nullptr};
static std::string g_base;

/* control_attach_module - what the requests reach. */
void control_attach_module(TpmiState state, const std::string &base)
{
    g_base = base;
    g_module_state.store(state);
}

/* reply_error - a failed request. */
static std::string reply_error(const std::string &text)
{
    return nlohmann::json({{"ok", false}, {"error", text}}).dump();
}

/* inside_tmp - path names a file in base/tmp. */
static bool inside_tmp(const std::string &path)
{
    char real[PATH_MAX], dir[PATH_MAX];
    std::string tmp = g_base + "/tmp";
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

/* requester_of - who asked, for the host's log: the request's own words, and
 * for the control socket the peer's identity. */
static std::string requester_of(const nlohmann::json &q, const std::string *peer)
{
    std::string words;
    if (q.contains("requester") && q["requester"].is_string())
        words = q["requester"].get<std::string>();
    if (!peer)
        return words.empty() ? "a caller inside the running host" : words;
    return (words.empty() ? "a client" : words) + " over the control socket (" + *peer + ")";
}

/* dispatch - the running host's answer to one request. */
static std::string dispatch(const std::string &request, const std::string *peer)
{
    nlohmann::json q = nlohmann::json::parse(request, nullptr, false);
    if (!q.is_object() || !q.contains("cmd") || !q["cmd"].is_string())
        return reply_error("bad request");
    std::string cmd = q["cmd"];
    if (cmd == "ping")
        return nlohmann::json({{"ok", true}, {"pid", (int)getpid()}}).dump();
    if (cmd == "state") {
        TpmiState module_state = g_module_state.load();
        if (!module_state)
            return reply_error("the module is not running");
        int32_t set = q.value("set", 0);
        uint32_t flags = q.value("flags", 0u);
        uint32_t before = module_state(set, flags);
        uint32_t after = module_state(0, 0);
        return nlohmann::json({{"ok", true}, {"before", before}, {"after", after}}).dump();
    }
    if (cmd == "stats") {
        stats_flush();
        return nlohmann::json({{"ok", true}, {"text", stats_text()}, {"json", stats_json()}})
            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    if (cmd == "destinations") {
        std::vector<std::string> also;
        if (q.contains("domains") && q["domains"].is_array())
            for (const auto &d : q["domains"])
                if (d.is_string())
                    also.push_back(lower_case(d.get<std::string>()));
        nlohmann::json rows = nlohmann::json::array();
        for (const DestinationRow &row : destination_rows(also))
            rows.push_back(destination_row_json(row));
        return nlohmann::json({{"ok", true}, {"destinations", rows}})
            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    if (cmd == "config-get" || cmd == "config-set" || cmd == "config-save")
        return config_request(q, cmd);
    if (cmd == "reload") {
        host_log_line("reload asked by %s", requester_of(q, peer).c_str());
        ReloadReport r = reload_settings();
        return nlohmann::json({{"ok", r.ok},
                               {"code", r.ok ? 1 : 0}, /* refused: the file is wrong */
                               {"error", r.error},
                               {"applied", r.applied},
                               {"restart", r.restart}})
            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    if (admin_request_named(cmd))
        return admin_request(q, requester_of(q, peer));
    return reply_error("unknown request '" + cmd + "'");
}

std::string control_dispatch(const std::string &request)
{
    return dispatch(request, nullptr);
}

std::string control_dispatch_from(const std::string &request, const std::string &peer)
{
    return dispatch(request, &peer);
}

} // namespace tolvane::host
