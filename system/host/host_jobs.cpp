/*
 * host_jobs.cpp - the queue entries of the callback table: the two searches,
 * the lease (job_open), the run of a job (recipient walks with their cursor and
 * saved positions, statuses, server fields, notes, message data by lines) and
 * its end (job_close applies the run, job_unlock and job_defer let go), plus
 * finishing jobs: non-delivery reports, delay warnings and removal.
 *
 * Serves the module's poller and delivery threads (many at once) and te_addr
 * through resolver_callback. A run's statuses stay in memory until job_close:
 * a recipient accepted at RCPT may still fail with the data, and a crash before
 * the close repeats the run instead of losing mail. The recipients of a run are
 * those not final when the job was opened; walk 1 gives those whose try is due
 * and that have no status yet, walk 0 every one of them.
 *
 * Talks to host_store.cpp, host_submit.cpp (reports) and host_reports.cpp.
 * Results as platform/host_interface.h says: 1 / a handle for success, 0 none.
 */
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/baselib.h"
#include "system/host/host.h"

std::atomic<bool> g_stopping{false};

static const int64_t LEASE_SECONDS = 120;
static const size_t NOTE_MAX = 1000;

struct RunRecipient {
    int64_t id = 0;
    std::string address;
    int attempts = 0;
    bool due = false;
    int status = 0;
    bool servers_set = false;
    char servers[4][JOBINFO_SERVER_SIZE] = {};
};

struct JobState {
    std::mutex m;
    JobHandle handle = 0;
    int64_t id = 0;
    std::atomic<bool> opened{false}; /* this process holds the lease for a run */
    bool busy = false;
    std::string sender;
    std::string id_text;
    int64_t size = 0;
    std::string data_path;
    FILE *data = nullptr;
    int32_t bytes_read = 0;
    std::vector<RunRecipient> rcpts;
    size_t cursor = 0;
    int in_hand = -1;
    std::vector<std::pair<size_t, int>> saved;
    std::vector<StoreNote> notes;

    ~JobState()
    {
        if (data)
            fclose(data);
    }
};

static std::mutex g_jobs_mutex;
static std::map<JobHandle, std::shared_ptr<JobState>> g_jobs;

struct Search {
    std::vector<int64_t> ids;
    size_t next = 0;
};
static std::map<int32_t, Search> g_searches;
static int32_t g_search_serial = 0;
static std::atomic<int64_t> g_last_sweep{0};

/* is_queue_handle - handles of queued jobs are their ids; drafts have the top bit. */
static bool is_queue_handle(JobHandle job)
{
    return job != 0 && (job & 0x80000000u) == 0;
}

/* set_empty_server - the text of an empty slot. */
static void set_empty_server(char *field)
{
    bounded_copy(field, JOBINFO_SERVER_SIZE, "000.0.0.0", JOBINFO_SERVER_SIZE - 1);
}

/* copy_server - a dotted IPv4 text, or an empty slot. */
static void copy_server(char *field, const char *text)
{
    struct in_addr a;
    if (text && strlen(text) < JOBINFO_SERVER_SIZE && strncmp(text, "000.", 4) != 0 &&
        inet_pton(AF_INET, text, &a) == 1)
        bounded_copy(field, JOBINFO_SERVER_SIZE, text, JOBINFO_SERVER_SIZE - 1);
    else
        set_empty_server(field);
}

/* load_state - a state for a queued job, read from the store. */
static std::shared_ptr<JobState> load_state(JobHandle job)
{
    StoreJob sj;
    if (!store_load_job((int64_t)job, &sj, false))
        return nullptr;
    auto s = std::make_shared<JobState>();
    s->handle = job;
    s->id = sj.id;
    s->sender = sj.sender;
    s->id_text = job_id_text(sj.id);
    s->size = sj.size;
    s->data_path = store_queue_dir() + "/" + sj.data_file;
    int64_t now = now_seconds();
    for (const StoreRecipient &r : sj.recipients) {
        if (r.state != RCPT_PENDING)
            continue;
        RunRecipient rr;
        rr.id = r.id;
        rr.address = r.address;
        rr.attempts = r.attempts;
        rr.due = r.attempts == 0 || r.next_try <= now;
        for (int i = 0; i < 4; i++)
            copy_server(rr.servers[i], r.servers[i].c_str());
        s->rcpts.push_back(rr);
    }
    return s;
}

/* find_state - the state of a handle, made on first use for a queued job. */
static std::shared_ptr<JobState> find_state(JobHandle job)
{
    if (!is_queue_handle(job))
        return nullptr;
    {
        std::lock_guard<std::mutex> guard(g_jobs_mutex);
        auto it = g_jobs.find(job);
        if (it != g_jobs.end())
            return it->second;
    }
    auto s = load_state(job);
    if (!s)
        return nullptr;
    std::lock_guard<std::mutex> guard(g_jobs_mutex);
    auto it = g_jobs.find(job);
    if (it != g_jobs.end())
        return it->second;
    g_jobs[job] = s;
    return s;
}

/* The opened state the calling thread read data from last: a run reads its
 * message line by line, and looking every line's state up in g_jobs made the
 * running jobs queue for the lookup. A state leaves it when its run closes. */
static thread_local std::shared_ptr<JobState> t_reading;

/* reading_state - the state for reading job's data. */
static std::shared_ptr<JobState> reading_state(JobHandle job)
{
    std::shared_ptr<JobState> s = t_reading;
    if (s && s->handle == job && s->opened.load())
        return s;
    s = find_state(job);
    t_reading = s && s->opened.load() ? s : nullptr;
    return s;
}

/* drop_state - forget a handle's state. The last reference goes after the
 * lock is left: closing the data file of a removed job frees its blocks, which
 * must not hold up every other job's calls. */
static void drop_state(JobHandle job)
{
    std::shared_ptr<JobState> gone;
    std::lock_guard<std::mutex> guard(g_jobs_mutex);
    auto it = g_jobs.find(job);
    if (it != g_jobs.end()) {
        gone.swap(it->second);
        g_jobs.erase(it);
    }
}

/* open_data - the message data file, opened on first need. */
static bool open_data(JobState *s)
{
    if (s->data)
        return true;
    s->data = fopen(s->data_path.c_str(), "rb");
    s->bytes_read = 0;
    return s->data != nullptr;
}

/* fill_info - JobInfo for the job and recipient r (-1: the first due one). */
static void fill_info(JobState *s, int r, JobInfo *info)
{
    memset(info, 0, sizeof *info);
    info->sender = s->sender.c_str();
    info->size = (int32_t)(s->size > 0x7fffffff ? 0x7fffffff : s->size);
    info->bytes_read = s->bytes_read;
    bounded_copy(info->job_id, JOBINFO_JOB_ID_SIZE, s->id_text.c_str(), JOBINFO_JOB_ID_SIZE - 1);
    if (r < 0) {
        for (size_t i = 0; i < s->rcpts.size(); i++) {
            if (s->rcpts[i].due && s->rcpts[i].status == 0) {
                r = (int)i;
                break;
            }
        }
    }
    if (r < 0 || (size_t)r >= s->rcpts.size()) {
        info->recipient = "";
        for (int i = 0; i < 4; i++)
            set_empty_server(info->server[i]);
        return;
    }
    const RunRecipient &rr = s->rcpts[(size_t)r];
    info->recipient = rr.address.c_str();
    info->attempts = rr.attempts;
    for (int i = 0; i < 4; i++)
        memcpy(info->server[i], rr.servers[i], JOBINFO_SERVER_SIZE);
}

/* host_job_find_first - start a search of kind 6 (never tried) or 1 (retry due). */
JobHandle TV_CDECL host_job_find_first(int32_t one, int32_t kind, JobSearch *search)
{
    if (!search)
        return 0;
    search->state = 0;
    if (g_stopping.load())
        return 0;
    try {
        Search s;
        store_find_jobs(kind, now_seconds(), &s.ids);
        std::lock_guard<std::mutex> guard(g_jobs_mutex);
        /* states of jobs looked at but never opened are not needed any more */
        for (auto it = g_jobs.begin(); it != g_jobs.end();) {
            if (!it->second->opened.load() && it->second.use_count() == 1)
                it = g_jobs.erase(it);
            else
                ++it;
        }
        if (++g_search_serial <= 0)
            g_search_serial = 1;
        search->state = g_search_serial;
        JobHandle first = s.ids.empty() ? 0 : (JobHandle)s.ids[0];
        s.next = 1;
        g_searches[search->state] = s;
        return first;
    } catch (...) {
        return 0;
    }
}

/* host_job_find_next - the next job of the search. */
JobHandle TV_CDECL host_job_find_next(JobSearch *search)
{
    if (!search || g_stopping.load())
        return 0;
    std::lock_guard<std::mutex> guard(g_jobs_mutex);
    auto it = g_searches.find(search->state);
    if (it == g_searches.end() || it->second.next >= it->second.ids.size())
        return 0;
    return (JobHandle)it->second.ids[it->second.next++];
}

/* host_job_find_end - forget the search. */
int TV_CDECL host_job_find_end(JobSearch *search)
{
    if (!search)
        return 0;
    std::lock_guard<std::mutex> guard(g_jobs_mutex);
    g_searches.erase(search->state);
    return 1;
}

/* host_job_open - take the lease for a run; 0 when the administrator holds the
 * job, another process has it, this process has it open, nothing in it is due,
 * or its data is missing. */
int TV_CDECL host_job_open(JobHandle job)
{
    if (!is_queue_handle(job) || g_stopping.load())
        return 0;
    try {
        std::shared_ptr<JobState> s;
        {
            StoreLock hold; /* one wait for the store, not three */
            int32_t flags = store_job_flags((int64_t)job);
            if (flags < 0 || (flags & JOB_FLAG_HELD))
                return 0;
            if (!store_take_lease((int64_t)job, LEASE_SECONDS))
                return 0;
            s = load_state(job);
        }
        bool any_due = false;
        if (s)
            for (const RunRecipient &r : s->rcpts)
                any_due = any_due || r.due;
        if (!s || !any_due || !open_data(s.get())) {
            if (s && any_due)
                host_log_line("job %s: cannot open its message data %s", s->id_text.c_str(),
                              s->data_path.c_str());
            store_release_lease((int64_t)job);
            return 0;
        }
        s->opened = true;
        std::lock_guard<std::mutex> guard(g_jobs_mutex);
        g_jobs[job] = s;
        return 1;
    } catch (...) {
        store_release_lease((int64_t)job);
        return 0;
    }
}

/* report_recipient - a recipient with its own notes, for a report. */
static ReportRecipient report_recipient(const StoreJob &job, const StoreRecipient &r)
{
    ReportRecipient rr;
    rr.address = r.address;
    rr.attempts = r.attempts;
    rr.last_try = r.last_try;
    for (const StoreNote &n : job.notes)
        if (n.recipient_id == r.id)
            rr.notes.push_back(n.text);
    return rr;
}

/* original_headers - the header block of the job's message, at most 64 KiB. */
static std::string original_headers(const StoreJob &job)
{
    std::string path = store_queue_dir() + "/" + job.data_file;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return "";
    std::string out;
    char line[2048];
    while (out.size() < 65536 && fgets(line, sizeof line, f)) {
        std::string l = line;
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
            l.pop_back();
        if (l.empty())
            break;
        out += l + "\n";
    }
    fclose(f);
    return out;
}

/* null_sender - no reports go to the null sender. */
static bool null_sender(const std::string &sender)
{
    return sender.empty() || sender == "<>";
}

/* finish_job - reports, warnings and removal of a job whose lease we hold. */
int finish_job(int64_t id)
{
    try {
        StoreJob job;
        if (!store_load_job(id, &job))
            return 0;
        int64_t now = now_seconds();
        std::vector<ReportRecipient> failed, delayed;
        std::vector<int64_t> failed_ids, delayed_ids;
        bool all_final = true;
        for (const StoreRecipient &r : job.recipients) {
            if (r.state == RCPT_PENDING)
                all_final = false;
            if (r.state == RCPT_FAILED && !r.reported) {
                failed.push_back(report_recipient(job, r));
                failed_ids.push_back(r.id);
            }
            if (r.state == RCPT_PENDING && !r.warned && r.attempts > 0 &&
                g_settings.delay_warning > 0 && now - job.created >= g_settings.delay_warning) {
                delayed.push_back(report_recipient(job, r));
                delayed_ids.push_back(r.id);
            }
        }
        std::string headers;
        if ((!failed.empty() || !delayed.empty()) && !null_sender(job.sender))
            headers = original_headers(job);
        if (!failed.empty()) {
            std::string error;
            if (null_sender(job.sender)) {
                host_log_line("job %s: %zu recipient(s) failed; the null sender gets no report",
                              job_id_text(id).c_str(), failed.size());
                store_mark_reported(failed_ids);
            } else {
                std::string report = compose_report(job, failed, false, headers, g_settings, now);
                int64_t r = queue_message("<>", {job.sender}, report, JOB_KIND_REPORT, &error,
                                          &failed_ids, nullptr);
                if (!r) {
                    host_log_line("job %s: cannot queue the non-delivery report: %s",
                                  job_id_text(id).c_str(), error.c_str());
                    return 0;
                }
                host_log_line("job %s: non-delivery report %s queued to %s",
                              job_id_text(id).c_str(), job_id_text(r).c_str(), job.sender.c_str());
            }
        }
        if (!delayed.empty()) {
            std::string error;
            if (null_sender(job.sender)) {
                store_mark_warned(delayed_ids);
            } else {
                std::string report = compose_report(job, delayed, true, headers, g_settings, now);
                int64_t r = queue_message("<>", {job.sender}, report, JOB_KIND_REPORT, &error,
                                          nullptr, &delayed_ids);
                if (!r)
                    host_log_line("job %s: cannot queue the delay warning: %s",
                                  job_id_text(id).c_str(), error.c_str());
            }
        }
        if (all_final) {
            if (!store_delete_job(id))
                return 0;
            host_log_line("job %s: every recipient is final; removed from the queue",
                          job_id_text(id).c_str());
        }
        return 1;
    } catch (...) {
        return 0;
    }
}

/* host_job_close - apply the run: statuses, server fields and notes; then the
 * reports; the lease goes back. A recipient of the run left without a status
 * counts as status 4. */
int TV_CDECL host_job_close(JobHandle job)
{
    auto s = find_state(job);
    if (!s)
        return 0;
    if (t_reading == s)
        t_reading.reset();
    std::lock_guard<std::mutex> lock(s->m);
    if (!s->opened)
        return 1;
    try {
        std::vector<RunOutcome> outcomes;
        for (const RunRecipient &r : s->rcpts) {
            RunOutcome o;
            o.recipient_id = r.id;
            o.status = r.status != 0 ? r.status : (r.due ? RCPT_STATUS_RETRY : 0);
            o.servers_set = r.servers_set;
            for (int i = 0; i < 4; i++)
                o.servers[i] = r.servers[i];
            outcomes.push_back(o);
        }
        std::string removed;
        int ok = store_apply_run(s->id, outcomes, s->notes, g_settings, now_seconds(), &removed);
        if (!ok) {
            host_log_line("job %s: cannot record the run in the queue store; it will be "
                          "run again",
                          s->id_text.c_str());
        } else if (!removed.empty()) {
            /* every recipient final, nothing to report: the run removed the job */
            store_remove_data(removed);
            host_log_line("job %s: every recipient is final; removed from the queue",
                          s->id_text.c_str());
        } else {
            finish_job(s->id);
        }
        s->opened = false;
        if (removed.empty())
            store_release_lease(s->id);
        return ok;
    } catch (...) {
        s->opened = false;
        store_release_lease(s->id);
        return 0;
    }
}

/* host_job_rewind - 1: the recipient cursor to the start; 2: the data. */
int TV_CDECL host_job_rewind(JobHandle job, int32_t what)
{
    auto s = find_state(job);
    if (!s)
        return 0;
    std::lock_guard<std::mutex> lock(s->m);
    if (what == JOB_REWIND_RECIPIENTS) {
        s->cursor = 0;
        s->in_hand = -1;
        return 1;
    }
    if (what == JOB_REWIND_DATA) {
        if (!open_data(s.get()))
            return 0;
        rewind(s->data);
        s->bytes_read = 0;
        return 1;
    }
    return 0;
}

/* let_go - release the lease without applying anything and forget the job. */
static int let_go(JobHandle job)
{
    auto s = find_state(job);
    if (!s)
        return 0;
    {
        std::lock_guard<std::mutex> lock(s->m);
        if (s->opened)
            store_release_lease(s->id);
        s->opened = false;
    }
    drop_state(job);
    return 1;
}

/* host_job_unlock - the end of a run: the job is let go. */
int TV_CDECL host_job_unlock(JobHandle job)
{
    if (!is_queue_handle(job))
        return 0;
    return let_go(job);
}

/* host_job_defer - give the job back unchanged. */
int TV_CDECL host_job_defer(JobHandle job, int32_t zero)
{
    if (!is_queue_handle(job))
        return 0;
    return let_go(job);
}

/* host_job_mark_busy - the job is being delivered. */
int TV_CDECL host_job_mark_busy(JobHandle job)
{
    auto s = find_state(job);
    if (!s)
        return 0;
    std::lock_guard<std::mutex> lock(s->m);
    s->busy = true;
    return 1;
}

/* host_job_get_info - the job and its recipient in hand (or its first due one). */
int TV_CDECL host_job_get_info(JobHandle job, JobInfo *info)
{
    if (!info)
        return 0;
    auto s = find_state(job);
    if (!s)
        return 0;
    std::lock_guard<std::mutex> lock(s->m);
    fill_info(s.get(), s->in_hand, info);
    return 1;
}

/* host_job_read_line - the next data line with its line end; a longer line
 * comes in pieces of size-1; 0 at the end. */
int TV_CDECL host_job_read_line(JobHandle job, char *buffer, int32_t size)
{
    if (!buffer || size < 1)
        return 0;
    buffer[0] = 0;
    if (size < 2)
        return 0;
    auto s = reading_state(job);
    if (!s)
        return 0;
    std::lock_guard<std::mutex> lock(s->m);
    if (!open_data(s.get()))
        return 0;
    int32_t n = 0;
    int c;
    /* s->m guards the file: no stdio lock per character */
    while (n < size - 1 && (c = getc_unlocked(s->data)) != EOF) {
        buffer[n++] = (char)c;
        if (c == '\n')
            break;
    }
    buffer[n] = 0;
    if (s->bytes_read <= 0x7fffffff - n)
        s->bytes_read += n;
    return n;
}

/* host_job_next_recipient - the next recipient from the cursor: pending_only 1
 * those due and without a status in this run, 0 every recipient of the run. */
int TV_CDECL host_job_next_recipient(JobHandle job, int32_t pending_only, JobInfo *info)
{
    auto s = find_state(job);
    if (!s)
        return 0;
    std::lock_guard<std::mutex> lock(s->m);
    for (size_t i = s->cursor; i < s->rcpts.size(); i++) {
        const RunRecipient &r = s->rcpts[i];
        if (pending_only && (!r.due || r.status != 0))
            continue;
        s->in_hand = (int)i;
        s->cursor = i + 1;
        if (info)
            fill_info(s.get(), s->in_hand, info);
        return 1;
    }
    s->cursor = s->rcpts.size();
    s->in_hand = -1;
    return 0;
}

/* host_job_set_recipient_status - status 1, 3 or 4 for the recipient in hand;
 * the last status given in a run counts. */
int TV_CDECL host_job_set_recipient_status(JobHandle job, int32_t status, int32_t zero)
{
    if (status != RCPT_STATUS_FAILED && status != RCPT_STATUS_ACCEPTED &&
        status != RCPT_STATUS_RETRY)
        return 0;
    auto s = find_state(job);
    if (!s)
        return 0;
    std::lock_guard<std::mutex> lock(s->m);
    if (!s->opened || s->in_hand < 0)
        return 0;
    s->rcpts[(size_t)s->in_hand].status = status;
    return 1;
}

/* host_resolver_callback - the servers of the recipient in hand. */
int TV_CDECL host_resolver_callback(JobHandle job, const char *domain, int32_t count,
                                    const char (*servers)[JOBINFO_SERVER_SIZE])
{
    auto s = find_state(job);
    if (!s)
        return 0;
    std::lock_guard<std::mutex> lock(s->m);
    if (s->in_hand < 0)
        return 0;
    RunRecipient &r = s->rcpts[(size_t)s->in_hand];
    for (int i = 0; i < 4; i++) {
        if (servers && i < count) {
            char text[JOBINFO_SERVER_SIZE];
            memcpy(text, servers[i], JOBINFO_SERVER_SIZE);
            text[JOBINFO_SERVER_SIZE - 1] = 0;
            copy_server(r.servers[i], text);
        } else {
            set_empty_server(r.servers[i]);
        }
    }
    r.servers_set = true;
    return 1;
}

/* host_job_add_diagnostic - a note about the recipient in hand (kind 1) or the
 * job (kind 2), kept with the run until job_close. */
int TV_CDECL host_job_add_diagnostic(JobHandle job, int32_t kind, const char *line)
{
    if (!line)
        return 0;
    auto s = find_state(job);
    if (!s)
        return 0;
    std::lock_guard<std::mutex> lock(s->m);
    StoreNote n;
    n.kind = kind == NOTE_RECIPIENT ? NOTE_RECIPIENT : NOTE_TRANSACTION;
    if (n.kind == NOTE_RECIPIENT && s->in_hand >= 0)
        n.recipient_id = s->rcpts[(size_t)s->in_hand].id;
    n.time = now_seconds();
    std::string text(line, strnlen(line, NOTE_MAX));
    for (char &c : text)
        if (c == '\r' || c == '\n' || c == '\t')
            c = ' ';
    n.text = trim(text);
    if (n.text.empty())
        return 1;
    if (!s->opened)
        return 0;
    s->notes.push_back(n);
    return 1;
}

/* host_job_save_recipient_position - remember cursor and recipient in hand. */
intptr_t TV_CDECL host_job_save_recipient_position(JobHandle job, int32_t one)
{
    auto s = find_state(job);
    if (!s)
        return 0;
    std::lock_guard<std::mutex> lock(s->m);
    s->saved.push_back({s->cursor, s->in_hand});
    return (intptr_t)s->saved.size();
}

/* host_job_restore_recipient_position - back to a saved position. */
int TV_CDECL host_job_restore_recipient_position(JobHandle job, intptr_t position, int32_t one)
{
    auto s = find_state(job);
    if (!s)
        return 0;
    std::lock_guard<std::mutex> lock(s->m);
    if (position < 1 || (size_t)position > s->saved.size())
        return 0;
    s->cursor = s->saved[(size_t)position - 1].first;
    s->in_hand = s->saved[(size_t)position - 1].second;
    return 1;
}

/* host_job_get_flags - -1 for no such job, else 0x200 held, 0x400 taken by
 * another live process. */
int32_t TV_CDECL host_job_get_flags(JobHandle job, int32_t a, int32_t b)
{
    if (!is_queue_handle(job))
        return -1;
    return store_job_flags((int64_t)job);
}

/* host_queue_scan_begin - a scan starts: once a minute, finish what crashed
 * runs left behind. */
int TV_CDECL host_queue_scan_begin(int32_t one)
{
    int64_t now = now_seconds();
    int64_t last = g_last_sweep.load();
    if (!g_stopping.load() && now - last >= 60 && g_last_sweep.compare_exchange_strong(last, now))
        queue_sweep();
    return 1;
}

int TV_CDECL host_queue_scan_end(int32_t one)
{
    return 1;
}

/* queue_sweep - finish unleased jobs with unreported failures or all final. */
int queue_sweep()
{
    std::vector<int64_t> ids;
    store_jobs_needing_finish(&ids);
    int done = 0;
    for (int64_t id : ids) {
        if (!store_take_lease(id, LEASE_SECONDS))
            continue;
        done += finish_job(id);
        store_release_lease(id);
    }
    return done;
}

/* jobs_in_hand - runs this process has open. */
int jobs_in_hand()
{
    std::lock_guard<std::mutex> guard(g_jobs_mutex);
    int n = 0;
    for (auto &entry : g_jobs)
        if (entry.second->opened)
            n++;
    return n;
}

/* jobs_release_all - give back every lease of this process. */
void jobs_release_all()
{
    std::vector<std::shared_ptr<JobState>> states;
    {
        std::lock_guard<std::mutex> guard(g_jobs_mutex);
        for (auto &entry : g_jobs)
            states.push_back(entry.second);
    }
    for (auto &s : states)
        if (s->opened.load())
            store_release_lease(s->id);
}
