// The common set-up of the SMTP client's unit tests; see smtp_fixture.h.
#include "tests/unit/smtp/smtp_fixture.h"

#include <cstdlib>
#include <cstring>

#include "config/settings.h"
#include "core/module_state.h"
#include "diag/console_history.h"

namespace {

// Builds the state an SMTP client test starts from and releases it afterwards. SetUp resets the
// scripted host and network, points the settings at test values and wires slot_ into node_;
// add_job then puts a job into that slot, and open gives the session to run it on. The client's
// output is read back from the slot's two line lists and from the log file. Each list node owns a
// malloc'ed string, so the strings are freed before del_list drops the nodes.
void free_lines(ItemList &list)
{
    for (ListNode *n = list.first; n; n = n->next)
        std::free(n->data);
    del_list(&list);
}

} // namespace

void set_myname(const char *text)
{
    g_settings.myname.value.store(text);
}
void set_helo(const char *text)
{
    g_settings.helo.value.store(text);
}

void SmtpTest::SetUp()
{
    scripted_host_reset();
    scripted_net_install();
    console_reset();
    set_myname("client.test");
    set_helo(nullptr);
    g_settings.log_verbose.store(0);
    log_path_ = scripted_host().base_dir + "/general.log";
    g_settings.logfile.value.store(log_path_.c_str());

    // Must come before setup_list, since it would wipe the list header that call fills in.
    std::memset(&slot_, 0, sizeof slot_);
    setup_list(&slot_.progress, sizeof(char *), 0, 0);
    slot_.serial = 0x2a;
    std::strcpy(slot_.server, kServer);
    node_ = ListNode{};
    node_.data = &slot_;
}

void SmtpTest::TearDown()
{
    free_lines(slot_.progress);
    // The memset in SetUp leaves item_size zero, so this list is only freed if record_transcript
    // set it up.
    if (slot_.transcript.item_size)
        free_lines(slot_.transcript);
    // The setting was given log_path_'s characters, so it is unset while that member still exists.
    g_settings.logfile.value.store(nullptr);
    scripted_net_restore();
}

ScriptedJob &SmtpTest::add_job(const std::string &sender,
                               const std::vector<std::string> &recipients,
                               const std::string &message)
{
    ScriptedJob &job = scripted_add_job(sender, recipients, message);
    for (ScriptedRecipient &r : job.recipients)
        r.servers[0] = kServer;
    slot_.job = job.handle;
    JobInfo info;
    g_host->job_rewind(job.handle, JOB_REWIND_RECIPIENTS);
    g_host->job_next_recipient(job.handle, 1, &info);
    return job;
}

TcpSession *SmtpTest::open()
{
    return scripted_session_open(kServer);
}

void SmtpTest::record_transcript()
{
    setup_list(&slot_.transcript, sizeof(char *), 0, 0);
}

void SmtpTest::clear_progress()
{
    free_lines(slot_.progress);
}
std::vector<std::string> SmtpTest::progress() const
{
    return list_texts(slot_.progress);
}
std::vector<std::string> SmtpTest::transcript() const
{
    return list_texts(slot_.transcript);
}
std::string SmtpTest::log_text() const
{
    return scripted_read_file(log_path_);
}
