// The client side of the SMTP client's integration tests; see client_side.h.
#include "tests/integration/smtp/client_side.h"

#include <cstdlib>
#include <cstring>

#include "config/settings.h"
#include "core/module_state.h"
#include "diag/console_history.h"
#include "tests/support/scripted_session.h"

// Gives each test a fresh session and an empty job slot. SetUp first puts the global host, console
// and settings into a known state, then starts the library, sets the instance's time-out and
// creates the session; TearDown releases the session before its instance. add_job ties a scripted
// job to slot_, and tests pass node_, which points at slot_, to the transaction.
void ClientSide::SetUp()
{
    scripted_host_reset();
    scripted_net_restore(); /* the real session library */
    console_reset();
    g_settings.myname.value.store("client.test");
    g_settings.helo.value.store(nullptr);
    g_settings.logfile.value.store(nullptr);
    g_settings.log_verbose.store(0);
    g_settings.timeout.store(kClientTimeout); /* the module's bound on a whole reply */

    instance_ = g_net.tcp_startup_ex(0, 10, "smtp client test");
    ASSERT_GE(instance_, 1);
    ASSERT_EQ(g_net.tcp_set_global(instance_, TCP_OPT_TIMEOUT, kClientTimeout), 1);
    g_net.tcp_set_global_logging(instance_, "", "TE", 0);
    session_ = g_net.tcp_new(instance_, 2, 0, 0);
    ASSERT_NE(session_, nullptr);

    std::memset(&slot_, 0, sizeof slot_);
    setup_list(&slot_.progress, sizeof(char *), 0, 0);
    slot_.serial = 7;
    node_ = ListNode{};
    node_.data = &slot_;
}

void ClientSide::TearDown()
{
    if (session_)
        g_net.tcp_dispose(session_);
    if (instance_ >= 1)
        g_net.tcp_shutdown(instance_);
    // The texts were allocated one by one and are reached through the nodes, so they are freed
    // before the list is emptied.
    for (ListNode *n = slot_.progress.first; n; n = n->next)
        std::free(n->data);
    del_list(&slot_.progress);
}

ScriptedJob &ClientSide::add_job(const std::string &server, const std::string &sender,
                                 const std::vector<std::string> &recipients,
                                 const std::string &message)
{
    ScriptedJob &job = scripted_add_job(sender, recipients, message);
    for (ScriptedRecipient &r : job.recipients)
        r.servers[0] = server;
    slot_.job = job.handle;
    // strncpy may leave out the terminator. The last byte is still 0 from the memset in SetUp.
    std::strncpy(slot_.server, server.c_str(), JOBSLOT_SERVER_SIZE - 1);
    JobInfo info;
    // The call that follows is made for its effect on the cursor; info is not used.
    g_host->job_rewind(job.handle, JOB_REWIND_RECIPIENTS);
    g_host->job_next_recipient(job.handle, 1, &info);
    return job;
}

std::vector<std::string> ClientSide::progress() const
{
    std::vector<std::string> out;
    for (const ListNode *n = slot_.progress.first; n; n = n->next)
        out.emplace_back(static_cast<const char *>(n->data));
    return out;
}
