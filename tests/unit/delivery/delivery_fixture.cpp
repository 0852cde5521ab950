// The scripted world of the delivery-job tests; see delivery_fixture.h.
#include "tests/unit/delivery/delivery_fixture.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "config/settings.h"
#include "core/host_interface.h"
#include "core/module_state.h"
#include "core/network_library.h"
#include "core/poller.h"
#include "delivery/access_list.h"
#include "delivery/delivery_job.h"
#include "delivery/dns_adapter.h"
#include "delivery/failed_servers.h"
#include "delivery/job_slot.h"
#include "diag/console_history.h"
#include "tests/support/module_support.h"

const std::string DeliveryTest::kMessage = "From: Sender <sender@client.test>\r\nSubject: "
                                           "test\r\nDate: Tue, 22 Dec 2026 16:00:00 +0000\r\n"
                                           "\r\nHello.\r\n";

namespace {

// Guards g_rules, which the tests fill through resolve and the scripted DNS library reads through
// scripted_resolve.
std::mutex g_rules_mutex;
std::map<std::string, ResolveRule> g_rules;

// A fixed start instead of the real time, so that the elapsed seconds a job reports depend on
// g_elapsed alone.
int64_t g_start_seconds = 1800000000;
int g_elapsed = 0;
// Tells whether this thread has already read the clock for the current job. run_job clears it
// before each job.
thread_local bool t_started = false;

// delivery_clock - the job's start, then the start plus the elapsed time.
int64_t delivery_clock()
{
    // With g_elapsed at 2, the first reading is 1800000000 and each later one 1800000002, so the
    // job sees 2 seconds elapsed however often it asks.
    if (!t_started) {
        t_started = true;
        return g_start_seconds;
    }
    return g_start_seconds + g_elapsed;
}

// Answers for a domain from its rule. A positive result stores the servers through the host, while
// zero or a negative one hands back the rule's code. A domain without a rule counts as resolved
// with nothing stored, which leaves the recipient's server fields as add_job set them.
int TV_CDECL scripted_resolve(void *, JobHandle job, const char *domain, int32_t *code)
{
    ResolveRule rule;
    {
        // The rule is copied and the lock released before the host is called back, so the callback
        // does not run with the mutex held.
        std::lock_guard<std::mutex> guard(g_rules_mutex);
        // A null domain is looked up as the empty string, because a std::string must not be built
        // from a null pointer.
        auto it = g_rules.find(domain ? domain : "");
        if (it == g_rules.end())
            return 1;
        rule = it->second;
    }
    if (rule.result > 0) {
        // There is room for four servers, as many as a recipient has fields. Further ones in the
        // rule are dropped, and a name that is too long is cut to JOBINFO_SERVER_SIZE by snprintf.
        char servers[4][JOBINFO_SERVER_SIZE] = {};
        int n = 0;
        for (const std::string &s : rule.servers)
            if (n < 4)
                snprintf(servers[n++], JOBINFO_SERVER_SIZE, "%s", s.c_str());
        // The addresses travel through the host's callback. The return value says only that the
        // domain resolved.
        g_host->resolver_callback(job, domain, n, servers);
        return 1;
    }
    *code = rule.code;
    // Zero means temporary and negative permanent. The code set just before is the number in the
    // job's message, as in "Temporary error 110".
    return rule.result;
}

// load_scripted_dns - the module loads the scripted DNS library from the
// directory it is given as "exe:", and the library answers through
// scripted_resolve.
void load_scripted_dns(const char *directory)
{
    // The directory has to be set before dns_load, which looks for the library there.
    pth_set_exe_directory(directory);
    dns_load();
    std::string path = std::string(directory) + "/te_addr.so";
    // RTLD_NOLOAD gives a handle only if the library is already in the process. The helper thus
    // reaches the copy the module loaded and does not load one itself; a null handle means the
    // module found none.
    void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!library)
        return;
    using Setter = void (*)(DnsResolveAddresses);
    // Looked up by name at run time, since the tests are not linked against the library.
    if (auto set = reinterpret_cast<Setter>(dlsym(library, "scripted_dns_set_resolver")))
        set(scripted_resolve);
    // Gives back only the reference taken by the dlopen above. The module's own reference keeps
    // the library loaded.
    dlclose(library);
}

} // namespace

// Returns -1 when the library is not loaded or lacks the function. The number is the library's
// running total, so callers take a reading before and after a job and compare the difference.
int DeliveryTest::nameserver_lists()
{
    std::string path = std::string(TV_SCRIPTED_DNS_DIR) + "/te_addr.so";
    void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!library)
        return -1;
    using Counter = int (*)();
    auto count = reinterpret_cast<Counter>(dlsym(library, "scripted_dns_nameserver_lists"));
    int n = count ? count() : -1;
    dlclose(library);
    return n;
}

// The two bracketed texts stand for a missing library and a missing function. They differ from an
// empty result, which is a real answer: an empty list was handed over.
std::string DeliveryTest::last_nameservers()
{
    std::string path = std::string(TV_SCRIPTED_DNS_DIR) + "/te_addr.so";
    void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!library)
        return "<no library>";
    using Last = void (*)(char *, int);
    auto last = reinterpret_cast<Last>(dlsym(library, "scripted_dns_last_nameservers"));
    char text[256] = "<none>";
    if (last)
        last(text, sizeof text);
    dlclose(library);
    return text;
}

// Uses the scripted host's base directory as the one without a library. It lasts until the next
// SetUp, which loads the scripted library again.
void DeliveryTest::without_dns_library()
{
    load_scripted_dns(scripted_host().base_dir.c_str());
}

// Shows in clock readings after a job's first one. SetUp puts it back to 0.
void set_elapsed_seconds(int seconds)
{
    g_elapsed = seconds;
}

// Brings the state that outlives a single job back to a known start: host, network, settings,
// failed-server memory, console and resolver rules. The host is reset first, because set_acl
// writes the access list into its base directory.
void DeliveryTest::SetUp()
{
    scripted_host_reset();
    scripted_net_install();
    reset_settings();
    failed_server_set_clock(nullptr);
    // A mark left by an earlier test would make the job pass over a server that this test expects
    // it to contact.
    failed_server_clear();
    console_reset();
    {
        std::lock_guard<std::mutex> guard(g_rules_mutex);
        g_rules.clear();
    }
    load_scripted_dns(TV_SCRIPTED_DNS_DIR);
    // Loading an empty file leaves no entries, so nothing is forbidden and no domain or server has
    // a TLS policy until a test sets one.
    set_acl("");
    replace_text_setting(g_settings.logfile, "general.log");
    replace_text_setting(g_settings.myname, "client.test");
    g_elapsed = 0;
    delivery_set_clock(delivery_clock);
}

void DeliveryTest::TearDown()
{
    delivery_set_clock(nullptr);
    /* AclEntry is packed, so the leak checker cannot follow its text pointers:
     * leave no live entries behind */
    live_acl_load("");
    std::filesystem::remove_all(scripted_host().base_dir);
}

// The two lists are matched by position. A recipient without a list keeps empty fields, and lists
// beyond the last recipient or fields beyond the fourth are ignored.
JobHandle DeliveryTest::add_job(const std::vector<std::string> &recipients,
                                const std::vector<std::vector<std::string>> &servers,
                                const std::string &message)
{
    ScriptedJob &job = scripted_add_job("<sender@client.test>", recipients, message);
    for (size_t r = 0; r < servers.size() && r < job.recipients.size(); r++)
        for (size_t f = 0; f < servers[r].size() && f < 4; f++)
            job.recipients[r].servers[f] = servers[r][f];
    return job.handle;
}

// Leaves the state a delivery thread expects to find: its slot on the active list and itself in
// the thread count. The thread undoes both, which run_job checks. The two locks are taken one
// after the other, not nested.
ListNode *DeliveryTest::start_slot(JobHandle job)
{
    JobSlot *slot = new JobSlot{};
    slot->job = job;
    // The progress list is set up before the slot goes on the active list, so whoever finds the
    // slot there finds a usable list.
    setup_list(&slot->progress, 4, 0, 0);
    slot->serial = 0x2a;
    csx_EnterCriticalSection(&g_console_lock, SITE_POLLER_APPEND);
    ListNode *node = add_list_item_a(&g_active_jobs, slot, ALLOC_JOBSLOT_FIRST_PASS);
    csx_LeaveCriticalSection(&g_console_lock);
    csx_EnterCriticalSection(&g_job_count_lock, SITE_POLLER_FIRST_PASS);
    g_running_threads++;
    csx_LeaveCriticalSection(&g_job_count_lock);
    return node;
}

// Calls delivery_thread directly instead of starting a thread. When it returns the job is over,
// and a test can look at the results without waiting.
void DeliveryTest::run_job(JobHandle job)
{
    ListNode *node = start_slot(job);
    // The next clock reading becomes this job's start. Clearing a thread_local flag here works
    // because the job runs on this same thread.
    t_started = false;
    delivery_thread(node);
    csx_EnterCriticalSection(&g_job_count_lock, SITE_POLLER_FIRST_PASS);
    int32_t running = g_running_threads;
    csx_LeaveCriticalSection(&g_job_count_lock);
    EXPECT_EQ(running, 0) << "the thread count is lowered exactly once";
    csx_EnterCriticalSection(&g_console_lock, SITE_CONSOLE_HISTORY);
    int32_t active = g_active_jobs.count;
    csx_LeaveCriticalSection(&g_console_lock);
    EXPECT_EQ(active, 0) << "the JobSlot leaves the active-jobs list";
}

// Goes through the file and the module's own loader, so the content is written in the file's
// format. Truncation drops the former list, and binary mode keeps the CRLF line ends as given.
void DeliveryTest::set_acl(const std::string &content)
{
    std::string path = scripted_host().base_dir + "/TOLVANEE.ACL";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    live_acl_load(path.c_str());
}

// A second rule for the same domain replaces the first.
void DeliveryTest::resolve(const std::string &domain, const ResolveRule &rule)
{
    std::lock_guard<std::mutex> guard(g_rules_mutex);
    g_rules[domain] = rule;
}

// In an SMTP reply, "250-" marks a line that others follow and "250 " the last one. STARTTLS
// stands on the last line here. The returned reference lets a test change the server further.
ScriptedServer &DeliveryTest::tls_server(const std::string &address)
{
    ScriptedServer &s = scripted_server(address);
    s.ehlo_reply = "250-scripted.test\r\n250-SIZE 10240000\r\n250 STARTTLS\r\n";
    return s;
}

std::vector<std::string> DeliveryTest::history()
{
    return history_lines("");
}

// rfind with position 0 looks only at the start of the line, so this tests for a prefix and not
// for a substring.
std::vector<std::string> DeliveryTest::history_matching(const std::string &prefix)
{
    std::vector<std::string> out;
    for (const std::string &line : history())
        if (line.rfind(prefix, 0) == 0)
            out.push_back(line);
    return out;
}

// Drops the date, time and tag, so tests need not know them: "E 20261222 160000 t Mail refused"
// becomes "E Mail refused".
std::vector<std::string> DeliveryTest::log_lines()
{
    std::vector<std::string> out;
    std::istringstream in(scripted_read_file(scripted_host().base_dir + "/general.log"));
    std::string line;
    while (std::getline(in, line)) {
        /* "C yyyymmdd hhmmss tag text" */
        size_t p = line.find(' ');
        // p starts at the space after the class letter. Three steps take it past the date, the
        // time and the tag, to the space before the text. A line with fewer spaces gives the class
        // letter and an empty text.
        for (int i = 0; i < 3 && p != std::string::npos; i++)
            p = line.find(' ', p + 1);
        out.push_back(line.substr(0, 1) + " " + (p == std::string::npos ? "" : line.substr(p + 1)));
    }
    return out;
}

// Lists the statuses in the order the job set them, so a recipient accepted at RCPT and lost later
// shows both and the last one counts. at() throws for a recipient that does not exist.
std::vector<int> DeliveryTest::statuses(JobHandle job, int recipient)
{
    return scripted_job(job).recipients.at(static_cast<size_t>(recipient)).statuses;
}

// Drops the line breaks at the end of each note, so tests can compare the words alone. Breaks
// inside a note stay.
std::vector<std::string> DeliveryTest::notes(JobHandle job)
{
    std::vector<std::string> out;
    for (const auto &[kind, text] : scripted_job(job).diagnostics) {
        std::string t = text;
        while (!t.empty() && (t.back() == '\n' || t.back() == '\r'))
            t.pop_back();
        out.push_back(t);
    }
    return out;
}
