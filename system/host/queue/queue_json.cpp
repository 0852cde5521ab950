/*
 * queue_json.cpp - the queue as JSON: one object per job with its sender,
 * size, arrival, kind, hold, the host and process delivering it, its recipients (state,
 * attempts, next and last try, servers, report marks, notes) and its own notes.
 *
 * `tolvane queue show --json` (and the control request queue-show) adds the
 * job's header block and its history: every note with its time.
 *
 * Serves `tolvane queue` and the web console. Never fails: bad UTF-8 is
 * replaced, not refused.
 */
#include "system/host/queue/queue_json.h"

#include <nlohmann/json.hpp>

#include "platform/host_interface.h"

namespace tolvane::host {

const char *const RECIPIENT_STATE_NAMES[4] = {"pending", "failed", "?", "delivered"};

/* last_note - the newest note of a recipient (0: of the job). */
std::string last_note(const StoreJob &j, int64_t recipient)
{
    std::string t;
    for (const StoreNote &n : j.notes)
        if (n.recipient_id == recipient)
            t = n.text;
    return t;
}

/* shown_servers - the filled server fields (an empty one reads 000.0.0.0). */
std::vector<std::string> shown_servers(const StoreRecipient &r)
{
    std::vector<std::string> out;
    for (const std::string &s : r.servers)
        if (!s.empty() && s.rfind("000.", 0) != 0)
            out.push_back(s);
    return out;
}

/* job_object - one job as `tolvane queue --json` gives it. */
static nlohmann::json job_object(const StoreJob &j)
{
    nlohmann::json rcpts = nlohmann::json::array();
    for (const StoreRecipient &r : j.recipients) {
        nlohmann::json notes = nlohmann::json::array();
        for (const StoreNote &n : j.notes)
            if (n.recipient_id == r.id)
                notes.push_back(n.text);
        rcpts.push_back({{"address", r.address},
                         {"state", RECIPIENT_STATE_NAMES[r.state & 3]},
                         {"attempts", r.attempts},
                         {"next_try", r.state == RCPT_PENDING ? r.next_try : 0},
                         {"last_try", r.last_try},
                         {"servers", shown_servers(r)},
                         {"reported", r.reported != 0},
                         {"warned", r.warned != 0},
                         {"last_diagnostic", last_note(j, r.id)},
                         {"notes", notes}});
    }
    nlohmann::json job_notes = nlohmann::json::array();
    for (const StoreNote &n : j.notes)
        if (n.recipient_id == 0)
            job_notes.push_back(n.text);
    return {{"id", job_id_text(j.id)},
            {"sender", j.sender},
            {"size", j.size},
            {"created", j.created},
            {"kind", j.kind == JOB_KIND_REPORT ? "report" : "message"},
            {"held", j.held != 0},
            {"delivering_pid", j.lease_live ? j.owner_pid : 0},
            {"delivering_host", j.lease_live ? j.lease_host : ""},
            {"recipients", rcpts},
            {"notes", job_notes}};
}

/* queue_json_text - the jobs as `tolvane queue --json` prints them. */
std::string queue_json_text(const std::vector<StoreJob> &jobs)
{
    nlohmann::json out = nlohmann::json::array();
    for (const StoreJob &j : jobs)
        out.push_back(job_object(j));
    return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

/* note_recipient - the address a note is about ("" for the job). */
std::string note_recipient(const StoreJob &j, const StoreNote &n)
{
    for (const StoreRecipient &r : j.recipients)
        if (r.id == n.recipient_id)
            return r.address;
    return "";
}

/* job_show_json - one job with its headers and its history. */
std::string job_show_json(const StoreJob &j, const std::string &headers)
{
    nlohmann::json out = job_object(j);
    nlohmann::json history = nlohmann::json::array();
    for (const StoreNote &n : j.notes)
        history.push_back({{"time", n.time},
                           {"recipient", note_recipient(j, n)},
                           {"kind", n.kind == NOTE_TRANSACTION ? "transaction" : "recipient"},
                           {"text", n.text}});
    out["headers"] = headers;
    out["history"] = history;
    return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace tolvane::host
