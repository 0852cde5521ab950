/*
 * poller.cpp - the module's main loop and the queue scan: once a second the
 * poller looks whether a poll is due (POLL seconds after the last scan ended,
 * or forced); a due poll drops expired failed servers and, unless the module is
 * offline or paused, scans the host's queue and starts one delivery thread per
 * job it may take, never more than MAXTHREADS at once. Owns the active-jobs
 * list and the count of running delivery threads.
 *
 * Serves _tpmi_startup (which starts poller_thread), the delivery threads
 * (lower_thread_count on their way out) and the status window (the status
 * text, the active-jobs list it shows).
 *
 * A job is taken in this order: its flags are checked, it is opened and marked
 * busy, its JobSlot goes onto the active-jobs list, the network is started for
 * the scan (once), the thread count is raised (waiting while MAXTHREADS threads
 * run), and the delivery thread starts with the slot's node. A job that cannot
 * be carried on after it was opened - the network refused, no memory for its
 * slot, no thread - is handed back with job_defer and its slot leaves the list
 * again; nothing stays marked busy or counted.
 *
 * Return contract: poller_thread never returns; poller_tick 1 when it made a
 * poll, else 0. Talks to the host (queue search, job calls), g_net (tcp_before,
 * tcp_after), the failed-server memory, the DNS adapter, the console history,
 * the job buffers (job_display_end), delivery/delivery_job and ui/status_window.
 */
#include "core/poller.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <new>

#include "config/settings.h"
#include "core/host_interface.h"
#include "core/module_state.h"
#include "core/network_library.h"
#include "core/version.h"
#include "delivery/delivery_job.h"
#include "delivery/dns_adapter.h"
#include "delivery/failed_servers.h"
#include "delivery/job_slot.h"
#include "diag/console_history.h"
#include "ui/resources.h"
#include "ui/status_window.h"

ItemList g_active_jobs;
int32_t g_running_threads = 0;

namespace {

#define BANNER             MODULE_PRODUCT " Transport System, Full SMTP Client Module v" MODULE_VERSION "\n"
#define NOTICE_LINE_BUFFER 128
#define STATUS_TEXT_BUFFER 64
#define THREAD_WAIT_MS     100
#define PASS_MS            1000
#define FORCE_CHECK_MS     5

PollerClock g_clock = nullptr;
/* A delivery thread that lowers the count raises the generation and wakes a
 * poller waiting for a free thread, so that the wait lasts no longer than
 * needed (at most THREAD_WAIT_MS, as before). Never destroyed: a delivery
 * thread may still signal it while the process exits. */
struct ThreadEnd {
    std::mutex mutex;
    std::condition_variable ended;
    uint64_t generation = 0; /* under mutex */
};

// thread_end - the wake-up of the poller, made on first use.
ThreadEnd &thread_end()
{
    static ThreadEnd *end = new ThreadEnd;
    return *end;
}
std::atomic<int64_t> g_next_poll{0};
uint8_t g_noted_online = 1; /* poller thread only */

// now_seconds - the poller's clock.
int64_t now_seconds()
{
    return g_clock ? g_clock() : static_cast<int64_t>(time(nullptr));
}

// set_next_poll - the next poll falls due POLL seconds from now.
void set_next_poll()
{
    /* the interval is unsigned: -1 is the longest, never "due at once" */
    g_next_poll.store(now_seconds() + static_cast<int64_t>(g_settings.poll.load()));
}

// show_idle_or_offline - "Idle, next poll: h:mm:ss" when online, else "Offline".
void show_idle_or_offline()
{
    if (!g_status_window.load())
        return;
    if (!g_online.load()) {
        status_window_set_text("Offline");
        return;
    }
    time_t next = static_cast<time_t>(g_next_poll.load());
    struct tm clock {};
    localtime_r(&next, &clock);
    char text[STATUS_TEXT_BUFFER];
    bounded_format(text, sizeof text, nullptr, "Idle, next poll: %d:%02d:%02d", clock.tm_hour,
                   clock.tm_min, clock.tm_sec);
    status_window_set_text(text);
}

// show_host - the HOST setting as the status text.
void show_host()
{
    const char *host = setting_text(g_settings.host);
    status_window_set_text(host ? host : "");
}

// make_slot - a JobSlot for job on the active-jobs list; its node, or 0
// without memory.
ListNode *make_slot(JobHandle job, int32_t alloc_no)
{
    JobSlot *slot = new (std::nothrow) JobSlot{};
    if (!slot)
        return nullptr;
    slot->job = job;
    setup_list(&slot->progress, 4, 0, 0);
    slot->serial = g_job_serial.fetch_add(1);

    ListNode *node;
    {
        LockScope lock(g_console_lock, SITE_POLLER_APPEND);
        node = add_list_item_a(&g_active_jobs, slot, alloc_no);
    }
    if (!node)
        delete slot;
    return node;
}

// hand_back - give an opened job back to the host and drop its slot.
void hand_back(JobHandle job, ListNode *node)
{
    g_host->job_defer(job, 0);
    if (node)
        job_display_end(node);
}

// raise_thread_count - one more delivery thread when fewer than MAXTHREADS
// run; whether it was raised.
bool raise_thread_count(int32_t site)
{
    LockScope lock(g_job_count_lock, site);
    int32_t max = g_settings.max_threads.load();
    if (max < 1)
        max = 1;
    if (g_running_threads >= max)
        return false;
    g_running_threads++;
    return true;
}

// wait_for_thread - raise the thread count once it is below MAXTHREADS.
void wait_for_thread(int32_t site)
{
    for (;;) {
        ThreadEnd &end = thread_end();
        uint64_t seen;
        {
            std::lock_guard<std::mutex> guard(end.mutex);
            seen = end.generation;
        }
        if (raise_thread_count(site))
            return;
        std::unique_lock<std::mutex> wait(end.mutex);
        if (end.generation == seen)
            end.ended.wait_for(wait, std::chrono::milliseconds(THREAD_WAIT_MS));
    }
}

// scan_pass - one pass over the jobs of a search kind; 0 when the network
// refused and the scan must end, else 1.
int scan_pass(JobSearch *search, int32_t kind, int32_t alloc_no, int32_t site,
              bool *network_started)
{
    for (JobHandle job = g_host->job_find_first(1, kind, search); job != 0;
         job = g_host->job_find_next(search)) {
        int32_t flags = g_host->job_get_flags(job, 0, 0);
        if (flags == -1 || (flags & (JOB_FLAG_HELD | JOB_FLAG_TAKEN_ELSEWHERE)) != 0)
            continue;
        if (!g_host->job_open(job))
            continue;
        g_host->job_mark_busy(job);
        ListNode *node = make_slot(job, alloc_no);
        if (!node) {
            hand_back(job, nullptr);
            continue;
        }
        if (!*network_started) {
            if (!g_net.tcp_before()) {
                hand_back(job, node);
                return 0;
            }
            *network_started = true;
        }
        g_host->job_get_info(job, &search->info);
        wait_for_thread(site);
        if (!wr_begin_thread(delivery_thread, MODULE_THREAD_STACK, node)) {
            lower_thread_count(site);
            hand_back(job, node);
        }
    }
    g_host->job_find_end(search);
    return 1;
}

} // namespace

// scan_queue - one scan: jobs never tried, then jobs whose retry time has come.
void scan_queue()
{
    JobSearch search{};
    bool network_started = false;
    g_host->queue_scan_begin(1);
    if (!scan_pass(&search, JOB_FIND_NEVER_TRIED, ALLOC_JOBSLOT_FIRST_PASS, SITE_POLLER_FIRST_PASS,
                   &network_started)) {
        g_host->job_find_end(&search);
        g_host->queue_scan_end(1);
        return;
    }
    if (!scan_pass(&search, JOB_FIND_RETRY_DUE, ALLOC_JOBSLOT_SECOND_PASS, SITE_POLLER_SECOND_PASS,
                   &network_started)) {
        g_host->job_find_end(&search);
        g_host->queue_scan_end(1);
        return;
    }
    g_host->queue_scan_end(1);
    if (network_started)
        g_net.tcp_after(0);
}

// lower_thread_count - the delivery thread's single decrement on its way out.
void lower_thread_count(int32_t lock_site)
{
    {
        LockScope lock(g_job_count_lock, lock_site);
        g_running_threads--;
    }
    ThreadEnd &end = thread_end();
    {
        std::lock_guard<std::mutex> guard(end.mutex);
        end.generation++;
    }
    end.ended.notify_one();
}

// poller_set_clock - the clock the poller reads (0: the real one).
void poller_set_clock(PollerClock clock)
{
    g_clock = clock;
}

// poller_next_poll_time - when the next poll falls due.
int64_t poller_next_poll_time()
{
    return g_next_poll.load();
}

// poller_start_up - banner and notice, resolver information, the first due time.
void poller_start_up()
{
    format_message(BANNER);
    for (int id = STR_NOTICE_FIRST; id <= STR_NOTICE_LAST; id++) {
        char line[NOTICE_LINE_BUFFER];
        if (load_module_string(id, line, sizeof line) <= 0)
            break;
        format_message("%s", line);
    }
    format_message("\n");
    dns_resolver_info();
    console_set_separator_pending();
    /* Retired setting texts are not freed at exit: the delivery threads are
     * detached and may still read a text while the process ends. They stay
     * reachable from the settings' retired list until the process is gone. */
    set_next_poll();
    g_noted_online = g_online.load();
    if (g_status_window.load())
        show_host();
}

// poller_tick - one pass of the loop: a changed online state is shown at once;
// a due or forced poll expires failed servers and scans unless offline or paused.
int poller_tick()
{
    uint8_t online = g_online.load();
    if (online != g_noted_online) {
        g_noted_online = online;
        show_idle_or_offline();
    }
    if (now_seconds() <= g_next_poll.load() && !g_force_poll.load())
        return 0;

    g_force_poll.store(0);
    if (g_status_window.load()) {
        show_host();
        char active[NOTICE_LINE_BUFFER];
        if (load_module_string(STR_ACTIVE, active, sizeof active) > 0)
            status_window_set_text(active);
    }
    failed_server_expire();
    if (g_online.load() && !g_paused.load())
        scan_queue();
    set_next_poll();
    show_idle_or_offline();
    return 1;
}

// poller_thread - the thread procedure; it never returns.
void TV_CDECL poller_thread(void *unused)
{
    poller_start_up();
    for (;;) {
        poller_tick();
        /* a second between passes, cut short by a forced poll */
        for (int slept = 0; slept < PASS_MS && !g_force_poll.load(); slept += FORCE_CHECK_MS)
            wr_sleep(FORCE_CHECK_MS);
    }
}
