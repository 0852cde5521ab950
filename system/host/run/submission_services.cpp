/*
 * submission_services.cpp - the submission services of a run (see
 * submission_services.h): POST /api/messages among the console's routes, the
 * settings of [Host] turned into the listener's configuration, both servers
 * started with queue/submission.cpp's submit_message as their accept function
 * and the host's log as theirs, and a PromptPoll that turns each new job into
 * a forced poll of the module: this host's own, and those other hosts sharing
 * the queue add (the queue store's watch_new_jobs).
 *
 * Local users other than the owner reach base/submit.sock only when the base
 * directory lets them pass (o+x, as init makes it); the run says so in the log
 * when it does not.
 *
 * Serves run_host.cpp and stop.cpp.
 */
#include "system/host/run/submission_services.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <sys/stat.h>

#include "system/host/console/message_api.h"
#include "system/host/listener/listener.h"
#include "system/host/listener/local_socket.h"
#include "system/host/local/local_addresses.h"
#include "system/host/queue/classic_listing.h"
#include "system/host/queue/queue_message.h"
#include "system/host/queue/submission.h"
#include "system/host/service/prompt_poll.h"
#include "system/host/services/host_log.h"
#include "system/host/settings/host_settings.h"
#include "system/host/store/queue_store.h"

namespace tolvane::host {

namespace {

const uint32_t FORCE_POLL = 0x400;

std::unique_ptr<listener::Server> g_listener;
std::unique_ptr<listener::LocalServer> g_local;
std::unique_ptr<PromptPoll> g_prompt;

/* log_line - the servers' lines into the host's log. */
void log_line(const std::string &text)
{
    host_log_line("%s", text.c_str());
}

/* mailq_text - the queue as mailq shows it, from the store this run holds. */
std::string mailq_text()
{
    std::vector<StoreJob> jobs;
    queue_store().list_jobs(&jobs);
    return classic_listing(jobs);
}

/* request_poll - the new-job signal of queue_message. */
void request_poll()
{
    if (g_prompt)
        g_prompt->request();
}

} // namespace

/* in_base - a setting's file name: relative names mean the base directory. */
static std::string in_base(const std::string &base, const std::string &name)
{
    return name.empty() || name[0] == '/' ? name : base + "/" + name;
}

/* listener_config - [Host] as the SMTP listener's configuration. */
listener::ServerConfig listener_config(const std::string &base, const HostSettings &s)
{
    const SubmissionSettings &m = s.submission;
    listener::ServerConfig c;
    c.endpoints = m.listen;
    c.listen_any = m.listen_any;
    c.hostname = mail_host_name(s);
    c.limits.max_message_size = m.max_message_size;
    c.limits.max_recipients = m.max_recipients;
    c.limits.max_connections = m.max_connections;
    c.limits.max_connections_per_client = m.max_connections_per_client;
    c.limits.idle_timeout = std::chrono::seconds(m.timeout);
    c.limits.max_session_time = std::chrono::seconds(m.session_time);
    c.trusted_networks = m.mynetworks;
    c.local_domains = local_names(s).domains;
    c.tls_certificate = in_base(base, m.tls_certificate);
    c.tls_key = in_base(base, m.tls_key);
    c.users_file = in_base(base, m.users_file);
    c.log = log_line;
    return c;
}

int start_submission_services(const std::string &base)
{
    const HostSettings &s = g_host_settings;
    MessageApiLimits api;
    api.max_message_size = s.submission.max_message_size;
    api.max_recipients = s.submission.max_recipients;
    console_add_message_route(api);
    std::string error;
    listener::LocalConfig local;
    local.path = base + "/submit.sock";
    local.hostname = mail_host_name(s);
    local.max_message_size = s.submission.max_message_size;
    local.max_recipients = s.submission.max_recipients;
    local.log = log_line;
    local.list_queue = [](long) { return mailq_text(); };
    g_local = listener::LocalServer::start(local, submit_message, &error);
    if (!g_local) {
        /* as with the control socket: a second run on one base goes on without it */
        fprintf(stderr, "tolvane run: %s; this one runs without it\n", error.c_str());
        host_log_line("local submission: %s; this run runs without it", error.c_str());
    }
    struct stat st;
    if (stat(base.c_str(), &st) == 0 && !(st.st_mode & S_IXOTH))
        host_log_line("local users other than the owner cannot submit: %s does not let them "
                      "reach submit.sock (chmod o+x to allow it)",
                      base.c_str());
    if (s.submission.listen.empty())
        return 0;
    g_listener = listener::Server::start(listener_config(base, s), submit_message, &error);
    if (!g_listener) {
        fprintf(stderr, "tolvane run: the SMTP listener: %s\n", error.c_str());
        return 1;
    }
    for (const listener::Endpoint &e : g_listener->bound())
        host_log_line("SMTP listener on %s", e.text().c_str());
    return 0;
}

void offer_new_jobs(TpmiState state)
{
    if (!state)
        return;
    g_prompt = std::make_unique<PromptPoll>([state] { state(1, FORCE_POLL); });
    set_new_job_signal(request_poll);
    queue_store().watch_new_jobs(request_poll); /* the jobs other hosts queue */
}

void stop_submission_services()
{
    if (g_listener)
        g_listener->stop();
    if (g_local)
        g_local->stop();
    set_new_job_signal(nullptr);
    queue_store().watch_new_jobs(nullptr);
}

} // namespace tolvane::host
