/*
 * admin_requests.cpp - queue administration and new jobs over the control
 * requests (see admin_requests.h): the request's selection checked as the
 * command line checks it, each selected job's outcome in the reply.
 *
 * Serves control/dispatch.cpp (the control socket and the web console). Talks
 * to queue/admin, queue_json and queue_message (the new-job signal).
 */
#include "system/host/control/admin_requests.h"

#include <vector>

#include "system/host/queue/admin.h"
#include "system/host/queue/queue_json.h"
#include "system/host/queue/queue_message.h"

namespace tolvane::host {

namespace {

constexpr int kDefaultWait = 5;
constexpr int kWaitMax = 30;

std::string reply_error(const std::string &text)
{
    return nlohmann::json({{"ok", false}, {"error", text}}).dump();
}

std::string dump(const nlohmann::json &reply)
{
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

/* text_of - a string member, "" when absent; false when present but no string. */
bool text_of(const nlohmann::json &q, const char *key, std::string *out)
{
    if (!q.contains(key))
        return true;
    if (!q[key].is_string())
        return false;
    *out = q[key].get<std::string>();
    return true;
}

/* number_of - a whole number member (def when absent); false when it is no number. */
bool number_of(const nlohmann::json &q, const char *key, int64_t def, int64_t *out)
{
    *out = def;
    if (!q.contains(key))
        return true;
    if (!q[key].is_number_integer())
        return false;
    *out = q[key].get<int64_t>();
    return true;
}

/* read_selection - the request's selection; "" or why it cannot be used. */
std::string read_selection(const nlohmann::json &q, AdminSelection *s, int64_t *wait)
{
    if (q.contains("ids")) {
        if (!q["ids"].is_array())
            return "\"ids\" is a list of job identifiers";
        for (const auto &id : q["ids"]) {
            if (!id.is_string())
                return "\"ids\" is a list of job identifiers";
            s->ids.push_back(id.get<std::string>());
        }
    }
    if (!text_of(q, "domain", &s->domain) || !text_of(q, "sender", &s->sender) ||
        !text_of(q, "state", &s->state))
        return "\"domain\", \"sender\" and \"state\" are texts";
    if (!number_of(q, "age", 0, &s->min_age) || !number_of(q, "wait", kDefaultWait, wait))
        return "\"age\" and \"wait\" are numbers of seconds";
    if (q.contains("all") && !q["all"].is_boolean())
        return "\"all\" is true or false";
    s->all = q.value("all", false);
    if (*wait < 0 || *wait > kWaitMax)
        return "\"wait\" is 0 to " + std::to_string(kWaitMax) + " seconds";
    return admin_selection_problem(*s);
}

/* queue_admin - the action on every selected job. */
std::string queue_admin(const nlohmann::json &q, const std::string &requester)
{
    std::string name;
    AdminAction action;
    if (!text_of(q, "action", &name) || !admin_action_named(name, &action))
        return reply_error("\"action\" is hold, release, delete, bounce or retry");
    AdminSelection selection;
    int64_t wait = 0;
    std::string problem = read_selection(q, &selection, &wait);
    if (!problem.empty())
        return reply_error(problem);
    std::vector<int64_t> ids;
    if (!admin_select(selection, &ids, &problem))
        return reply_error(problem);
    nlohmann::json results = nlohmann::json::array();
    int done = 0;
    for (int64_t id : ids) {
        AdminOutcome out = admin_apply(action, id, requester, (int)wait, selection.domain);
        results.push_back({{"id", job_id_text(id)}, {"done", out.done}, {"text", out.text}});
        done += out.done;
    }
    return dump({{"ok", true}, {"selected", ids.size()}, {"done", done}, {"results", results}});
}

/* queue_show - one job with its headers and history. */
std::string queue_show(const nlohmann::json &q)
{
    std::string text;
    int64_t id = 0;
    if (!text_of(q, "id", &text) || !parse_job_id(text, &id))
        return reply_error("\"id\" is a job identifier");
    StoreJob job;
    std::string headers;
    if (!admin_show(id, &job, &headers))
        return reply_error("there is no job " + text + " in the queue");
    nlohmann::json shown = nlohmann::json::parse(job_show_json(job, headers), nullptr, false);
    return dump({{"ok", true}, {"job", shown}});
}

} // namespace

bool admin_request_named(const std::string &cmd)
{
    return cmd == "queue-admin" || cmd == "queue-show" || cmd == "new-job";
}

std::string admin_request(const nlohmann::json &q, const std::string &requester)
{
    std::string cmd = q.value("cmd", "");
    if (cmd == "queue-admin")
        return queue_admin(q, requester);
    if (cmd == "queue-show")
        return queue_show(q);
    if (cmd == "new-job")
        return dump({{"ok", true}, {"forced", signal_new_job() == 1}});
    return reply_error("unknown request '" + cmd + "'");
}

} // namespace tolvane::host
