/*
 * fuzz_smtp_replies.cpp - libFuzzer target for the SMTP client's dialogue:
 * arbitrary server replies fed to open_session, repeat_ehlo and
 * run_transaction through the scripted session, which hands the client one
 * line of the input for every read, whatever it sent.
 *
 * Input: byte 0 chooses EHLO or HELO, the second EHLO, the capability mask and
 * the number of recipients; the rest up to the first NUL byte is what the
 * server says (split after each LF); what follows the NUL is the message. A
 * read beyond the replies fails like a time-out.
 *
 * Checked after every run: the results are the documented ones, every command
 * is one line ending in CR LF, and no line of the message data reaches the
 * server as a lone dot before the end marker.
 */
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/settings.h"
#include "core/host_interface.h"
#include "core/module_state.h"
#include "core/network_library.h"
#include "core/poller.h"
#include "core/statistics.h"
#include "delivery/job_slot.h"
#include "diag/general_log.h"
#include "smtp/smtp_session.h"
#include "smtp/transaction.h"
#include "tests/support/scripted_host.h"
#include "tests/support/scripted_session.h"

void fuzz_init_console_lock();

/* Module state the fuzzed files use and that lives in files not linked here. */
HostInterface *g_host = nullptr;
ItemList g_active_jobs{};

void bind_network_library(void) {}

// count_statistic - through the host, as the module does.
void count_statistic(int id)
{
    g_host->stats_add(1, id, 1);
}

// log_line - format the line as the log would (every argument read), keep nothing.
int log_line(const char *, long, char, const char *format, ...)
{
    char text[GENERAL_LOG_TEXT];
    va_list args;
    va_start(args, format);
    bounded_vformat(text, sizeof text, nullptr, format, args);
    va_end(args);
    return 1;
}

namespace {

const char kServer[] = "127.0.0.2";
const char kDefaultMessage[] = "From: bob\r\nSubject: s\r\n\r\n.\r\nbody\r\n";

// one_line_commands - every recorded command is one line ending in CR LF.
bool one_line_commands(const ScriptedServer &server)
{
    for (const std::string &c : server.commands) {
        if (c.size() < 2 || c.compare(c.size() - 2, 2, "\r\n") != 0)
            return false;
        if (c.find_first_of("\r\n") != c.size() - 2)
            return false;
    }
    return true;
}

// no_early_end - the message data holds no lone-dot line before the end.
bool no_early_end(const std::string &data)
{
    size_t start = 0;
    for (;;) {
        size_t end = data.find("\r\n", start);
        if (end == std::string::npos)
            return true;
        if (end - start == 1 && data[start] == '.' && end + 2 != data.size())
            return false;
        if (end - start > 2048)
            return false;
        start = end + 2;
    }
}

void free_lines(ItemList &list)
{
    for (ListNode *n = list.first; n; n = n->next)
        std::free(n->data);
    del_list(&list);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_init_console_lock();
    scripted_host_reset();
    g_settings.myname.value.store("client.test");
    g_settings.logfile.value.store("general.log");
    g_settings.log_verbose.store(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t choice = data[0];
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    size_t nul = rest.find('\0');
    std::string replies = rest.substr(0, nul);
    std::string message = nul == std::string::npos ? kDefaultMessage : rest.substr(nul + 1);

    scripted_net_install();
    ScriptedServer &server = scripted_server(kServer);
    for (size_t start = 0; start < replies.size();) {
        size_t lf = replies.find('\n', start);
        size_t end = lf == std::string::npos ? replies.size() : lf + 1;
        server.raw.push_back(replies.substr(start, end - start));
        start = end;
    }
    if (server.raw.empty())
        server.raw.push_back(""); /* raw mode with nothing to say */

    ScriptedHost &host = scripted_host();
    host.jobs.clear();
    host.stats.clear();
    int recipients = 1 + ((choice >> 5) & 3);
    std::vector<std::string> addresses;
    for (int i = 0; i < recipients; i++)
        addresses.push_back("r" + std::to_string(i) + "@x.test");
    ScriptedJob &job = scripted_add_job("joe", addresses, message);
    for (size_t i = 0; i < job.recipients.size(); i++)
        job.recipients[i].servers[i % 4] = kServer;

    JobSlot slot{};
    slot.job = job.handle;
    std::strcpy(slot.server, kServer);
    setup_list(&slot.progress, sizeof(char *), 0, 0);
    if (choice & 0x10)
        setup_list(&slot.transcript, sizeof(char *), 0, 0);
    ListNode node{};
    node.data = &slot;
    JobInfo info;
    g_host->job_rewind(job.handle, JOB_REWIND_RECIPIENTS);
    g_host->job_next_recipient(job.handle, 1, &info);

    TcpSession *session = g_net.tcp_new(0, 2, 0, 0);
    uint32_t mask = 0;
    int opened = open_session(session, kServer, 25, choice & 1, &mask);
    if (opened != 1 && opened != -1)
        std::abort();
    if (opened == 1) {
        if ((choice & 2) && repeat_ehlo(session, &mask) != 1)
            opened = 0;
    }
    if (opened == 1) {
        if (choice & 4)
            mask |= CAP_EHLO | CAP_SIZE;
        int accepted = 0;
        int result = run_transaction(session, &node, kServer, mask, &accepted);
        if (result < -1 || result > 1 || accepted < 0 || accepted > recipients)
            std::abort();
        if (result != 1 && accepted != 0)
            std::abort();
        close_session(session);
    }
    if (!one_line_commands(server) || !no_early_end(server.data))
        std::abort();

    g_net.tcp_dispose(session);
    free_lines(slot.progress);
    if (slot.transcript.item_size)
        free_lines(slot.transcript);
    return 0;
}
