/*
 * host.h - the inside of the host transport core `tolvane`: its settings, the
 * queue store, the job entries of the callback table, the host services, the
 * management registry, the control socket and the commands.
 *
 * One file owns each group (named beside it). Return contract throughout: 1 (or
 * a count, a handle, an id) for success, 0 for failure; the entries of the
 * callback table follow platform/host_interface.h. Nothing here throws across
 * a boundary: every function catches what the standard library may throw.
 */
#ifndef TV_SYSTEM_HOST_HOST_H
#define TV_SYSTEM_HOST_HOST_H

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/host_interface.h"
#include "platform/module_entry.h"

/* ---- Settings (host_settings.cpp) -------------------------------------------- */

struct HostSettings {
    std::string base;                    /* absolute base directory, no trailing slash */
    std::string myname;                  /* [GENERAL] MYNAME */
    std::vector<int64_t> retry_schedule; /* seconds; the last repeats */
    int64_t queue_lifetime = 5 * 86400;  /* seconds */
    int64_t delay_warning = 0;           /* seconds; 0 = no warnings */
    int64_t shutdown_wait = 60;          /* seconds a stopping run waits for jobs in hand */
    std::string postmaster;              /* From of the host's reports; empty: postmaster@MYNAME */
    std::string host_log = "logs/tolvane.log";
};
extern HostSettings g_settings;

/* host_settings_defaults - the built-in settings for base (no file read). */
void host_settings_defaults(HostSettings *settings, const std::string &base);
/* host_read_settings - read [GENERAL] MYNAME and the [Host] section of
 * base/TOLVANE.INI into settings. 0 with *error set when the file cannot be read
 * or a [Host] value is wrong. */
int host_read_settings(const std::string &base, HostSettings *settings, std::string *error);
/* parse_duration - "90", "90s", "15m", "2h", "5d" into seconds; 0 when bad. */
int parse_duration(const std::string &text, int64_t *seconds);
/* parse_schedule - "5m,15m,30m" into seconds; 0 when any item is bad or empty. */
int parse_schedule(const std::string &text, std::vector<int64_t> *schedule);
/* ini_has_section - 1 when the INI text holds [name] (case ignored). */
int ini_has_section(const std::string &text, const char *name);
/* retry_delay - seconds until the next try after `attempts` attempts (1 or more). */
int64_t retry_delay(const HostSettings &settings, int attempts);

/* ---- Small helpers (host_util.cpp) ------------------------------------------- */

/* read_file / write_file_durable - whole files; write_file_durable writes to a
 * temporary name beside path, fsyncs it, renames it over path and fsyncs the
 * directory. */
int read_file(const std::string &path, std::string *content);
int write_file_durable(const std::string &path, const std::string &content, int mode);
/* fsync_directory - fsync the directory that holds path. */
int fsync_directory(const std::string &path);
/* make_directory - mkdir -p with the mode for new directories. */
int make_directory(const std::string &path, int mode);
/* process_start_ticks - the start time of process pid (clock ticks since boot,
 * from /proc), 0 when there is no such process. */
uint64_t process_start_ticks(int pid);
/* now_seconds - the current time in seconds since the epoch. */
int64_t now_seconds();
/* iequals / istarts - case-insensitive comparisons. */
bool iequals(const std::string &a, const std::string &b);
bool istarts(const std::string &text, const char *prefix);
/* trim - without leading and trailing white space. */
std::string trim(const std::string &text);
/* format_local_time - "YYYY-MM-DD HH:MM:SS" of t in local time ("-" for 0). */
std::string format_local_time(int64_t t);
/* job_id_text - the identifier text of queue id (8 hexadecimal digits). */
std::string job_id_text(int64_t id);

/* ---- Dates (host_dates.cpp) --------------------------------------------------- */

int TV_CDECL host_get_timestamp(DateTimeRecord *record);
int TV_CDECL host_format_date(int32_t zero, char *out, const DateTimeRecord *record);
char *TV_CDECL host_current_date_text(char *buffer);
/* rfc5322_date - the date text of t (local time with the zone offset). */
std::string rfc5322_date(int64_t t);

/* ---- Address parsing (host_address.cpp) --------------------------------------- */

int TV_CDECL host_parse_address(char *out, const char *text, int32_t limit);
intptr_t TV_CDECL host_next_address(char *out, const char *list, intptr_t state);
int TV_CDECL host_parse_full_name(char *out, const char *text, int32_t limit);
/* bare_address - parse_address into a string; "" when text holds none. */
std::string bare_address(const std::string &text);
/* split_addresses - every address of a header value, as next_address gives them. */
std::vector<std::string> split_addresses(const std::string &list);
/* valid_mailbox - 1 when a bare address is local@domain with both parts present,
 * a domain of labels and no white space; *why names the fault otherwise. */
int valid_mailbox(const std::string &address, std::string *why);

/* ---- Queue store (host_store.cpp) --------------------------------------------- */

enum { RCPT_PENDING = 0, RCPT_FAILED = 1, RCPT_DELIVERED = 3 };
enum { JOB_KIND_MESSAGE = 0, JOB_KIND_REPORT = 1 };

struct StoreNote {
    int64_t recipient_id = 0; /* 0: about the job */
    int kind = 0;
    int64_t time = 0;
    std::string text;
};

struct StoreRecipient {
    int64_t id = 0;
    std::string address;
    int state = RCPT_PENDING;
    int attempts = 0;
    int64_t next_try = 0;
    int64_t last_try = 0;
    std::string servers[4];
    int reported = 0;
    int warned = 0;
};

struct StoreJob {
    int64_t id = 0;
    std::string sender;
    std::string data_file; /* relative to base/queue */
    int64_t size = 0;
    int64_t created = 0;
    int held = 0;
    int kind = JOB_KIND_MESSAGE;
    int owner_pid = 0;
    uint64_t owner_start = 0;
    int64_t lease_expiry = 0;
    std::vector<StoreRecipient> recipients;
    std::vector<StoreNote> notes;
};

/* What one run of a job changes (job_close). */
struct RunOutcome {
    int64_t recipient_id = 0;
    int status = 0; /* 0 none: untouched; RCPT_STATUS_* */
    bool servers_set = false;
    std::string servers[4];
};

int store_open(const std::string &base, std::string *error);
void store_close();
int store_is_open();
/* store_queue_dir - base/queue. */
std::string store_queue_dir();
/* store_insert_job - the envelope of a message whose data file (relative to the
 * queue directory) is already durable; the new id, 0 on failure. A report marks
 * the recipients it covers (reported / warned) in the same transaction. */
int64_t store_insert_job(const std::string &sender, const std::string &data_file, int64_t size,
                         const std::vector<std::string> &recipients, int kind, std::string *error,
                         const std::vector<int64_t> *reported = nullptr,
                         const std::vector<int64_t> *warned = nullptr);
/* store_sync_wal - every commit this process made before the call becomes
 * durable (one fsync shared by the threads that ask meanwhile); 0 on failure. */
int store_sync_wal();
/* store_load_job - the job with its recipients and (unless with_notes is
 * false) its notes; 0 when there is none. */
int store_load_job(int64_t id, StoreJob *job, bool with_notes = true);
/* StoreLock - holds the store's (recursive) lock over several store calls, so
 * that a caller waits for it once. */
struct StoreLock {
    StoreLock();
    ~StoreLock();
    StoreLock(const StoreLock &) = delete;
    StoreLock &operator=(const StoreLock &) = delete;
};
/* store_list_jobs - every job, oldest first. */
int store_list_jobs(std::vector<StoreJob> *jobs);
/* store_find_jobs - ids of jobs for a search kind: 6 with a recipient never
 * tried, 1 with a tried recipient whose retry time has come. */
int store_find_jobs(int kind, int64_t now, std::vector<int64_t> *ids);
/* store_take_lease - take the job for this process unless a live process holds
 * an unexpired lease on it: 1 taken, 0 not (also when it does not exist). */
int store_take_lease(int64_t id, int64_t lease_seconds);
int store_release_lease(int64_t id);
/* store_renew_leases - push the expiry of every lease this process holds. */
int store_renew_leases(int64_t lease_seconds);
/* store_release_dead_leases - release leases of processes that are gone; the
 * number released. */
int store_release_dead_leases();
/* store_job_flags - -1 no such job, else JOB_FLAG_HELD | JOB_FLAG_TAKEN_ELSEWHERE. */
int32_t store_job_flags(int64_t id);
/* store_make_due - every pending recipient of the job is due now (the
 * administrator's "try again now"). */
int store_make_due(int64_t id);
/* store_set_held - the administrator's hold. */
int store_set_held(int64_t id, int held);
/* store_apply_run - the statuses, server fields and notes of one run, in one
 * transaction; status 4 raises attempts and sets the next try by the schedule,
 * or fails the recipient once the queue lifetime is over. */
int store_apply_run(int64_t id, const std::vector<RunOutcome> &outcomes,
                    const std::vector<StoreNote> &notes, const HostSettings &settings, int64_t now,
                    std::string *removed_data = nullptr);
/* store_mark_reported / store_mark_warned - recipients covered by a report. */
int store_mark_reported(const std::vector<int64_t> &recipient_ids);
int store_mark_warned(const std::vector<int64_t> &recipient_ids);
/* store_delete_job - the job's rows; its data file is removed after the commit. */
int store_delete_job(int64_t id);
/* store_remove_data - delete the data file (relative to the queue directory) of
 * a removed job once the removal is durable; 0 when it stays. */
int store_remove_data(const std::string &data_file);
/* store_jobs_needing_finish - unleased jobs with unreported failures, or with
 * every recipient final. */
int store_jobs_needing_finish(std::vector<int64_t> *ids);
/* store_this_owner - this process's owner pair. */
void store_this_owner(int *pid, uint64_t *start);

/* Statistics in the store. */
struct StatCounter {
    int32_t id = 0;
    std::string label;
    int64_t value = 0;
};
struct StatSet {
    int64_t id = 0;
    std::string name;
    std::vector<StatCounter> counters;
};
int64_t store_stats_set(const std::string &name);
int store_stats_counter(int64_t set, int32_t id, const std::string &label);
int store_stats_add(int64_t set, int32_t id, int64_t amount);
int store_stats_list(std::vector<StatSet> *sets);

/* ---- Jobs: the queue entries of the callback table (host_jobs.cpp) ------------ */

JobHandle TV_CDECL host_job_find_first(int32_t one, int32_t kind, JobSearch *search);
JobHandle TV_CDECL host_job_find_next(JobSearch *search);
int TV_CDECL host_job_find_end(JobSearch *search);
int TV_CDECL host_job_open(JobHandle job);
int TV_CDECL host_job_close(JobHandle job);
int TV_CDECL host_job_rewind(JobHandle job, int32_t what);
int TV_CDECL host_job_unlock(JobHandle job);
int TV_CDECL host_job_mark_busy(JobHandle job);
int TV_CDECL host_job_defer(JobHandle job, int32_t zero);
int TV_CDECL host_job_get_info(JobHandle job, JobInfo *info);
int TV_CDECL host_job_read_line(JobHandle job, char *buffer, int32_t size);
int TV_CDECL host_job_next_recipient(JobHandle job, int32_t pending_only, JobInfo *info);
int TV_CDECL host_job_set_recipient_status(JobHandle job, int32_t status, int32_t zero);
int TV_CDECL host_resolver_callback(JobHandle job, const char *domain, int32_t count,
                                    const char (*servers)[JOBINFO_SERVER_SIZE]);
int TV_CDECL host_job_add_diagnostic(JobHandle job, int32_t kind, const char *line);
intptr_t TV_CDECL host_job_save_recipient_position(JobHandle job, int32_t one);
int TV_CDECL host_job_restore_recipient_position(JobHandle job, intptr_t position, int32_t one);
int32_t TV_CDECL host_job_get_flags(JobHandle job, int32_t a, int32_t b);
int TV_CDECL host_queue_scan_begin(int32_t one);
int TV_CDECL host_queue_scan_end(int32_t one);

/* Set while `run` stops: job_find_first gives 0. */
extern std::atomic<bool> g_stopping;
/* jobs_in_hand - jobs this process holds open. */
int jobs_in_hand();
/* jobs_release_all - release every lease this process holds (a run's end). */
void jobs_release_all();
/* finish_job - reports for failed (and delayed) recipients, then the job leaves
 * the queue when every recipient is final. The caller holds the lease. */
int finish_job(int64_t id);
/* queue_sweep - finish what crashed runs left: unleased jobs with unreported
 * failures or with every recipient final. The number of jobs finished. */
int queue_sweep();

/* ---- Queueing new messages (host_submit.cpp) ---------------------------------- */

/* queue_message - write data durably into the queue and commit its envelope;
 * the new id or 0 with *error. */
int64_t queue_message(const std::string &sender, const std::vector<std::string> &recipients,
                      const std::string &data, int kind, std::string *error,
                      const std::vector<int64_t> *reported = nullptr,
                      const std::vector<int64_t> *warned = nullptr);
JobHandle TV_CDECL host_job_create(int32_t a, int32_t b);
int TV_CDECL host_job_discard(JobHandle job);
int TV_CDECL host_job_set_field(JobHandle job, int32_t field, intptr_t value);
JobHandle TV_CDECL host_job_submit(JobHandle job, int32_t zero);
/* cmd_submit - `tolvane submit`: the exit status. */
int cmd_submit(const std::string &base, int argc, char **argv, FILE *in);

/* ---- Reports (host_reports.cpp) ------------------------------------------------ */

struct ReportRecipient {
    std::string address;
    std::vector<std::string> notes; /* oldest first */
    int attempts = 0;
    int64_t last_try = 0;
};
/* compose_report - an RFC 3464 multipart/report about job for the recipients:
 * failed (action failed) or delayed (action delayed). The whole message. */
std::string compose_report(const StoreJob &job, const std::vector<ReportRecipient> &recipients,
                           bool delayed, const std::string &original_headers,
                           const HostSettings &settings, int64_t now);
/* status_code_of - the enhanced status code in a reply text, else the default. */
std::string status_code_of(const std::string &text, const char *fallback);

/* ---- Host services (host_services.cpp) ----------------------------------------- */

intptr_t TV_CDECL host_get_host_value(int32_t kind);
intptr_t TV_CDECL host_host_service(int32_t service, intptr_t arg, intptr_t arg2);
int TV_CDECL host_make_log_path(char *out, const char *setting);
int TV_CDECL host_host_log(int32_t code, int32_t code2, const char *text);
int TV_CDECL host_build_transcript(const char *template_path, const char *body_file,
                                   const char *transcript_file, JobHandle job,
                                   const TranscriptArgs *args);
int TV_CDECL host_merge_config_section(const char *section, const char *file);
intptr_t TV_CDECL host_stats_create_set(const char *name);
int TV_CDECL host_stats_add_counter(intptr_t set, const char *label, int32_t id, int32_t first,
                                    int32_t third, int32_t second);
int TV_CDECL host_stats_add(intptr_t set, int32_t id, int32_t amount);
/* stats_flush - write the counts added since the last flush into the store. */
int stats_flush();
/* stats_text / stats_prometheus - the counters for `tolvane stats` and /metrics. */
std::string stats_text();
std::string stats_json();
std::string stats_prometheus();
/* merge_section_text - the INI text with section's keys replaced by those of the
 * section file text (keys and comments of the section kept). */
std::string merge_section_text(const std::string &ini, const std::string &section,
                               const std::string &section_file);
/* fill_transcript - the template with its placeholders filled. */
std::string fill_transcript(const std::string &templ, const TranscriptArgs *args,
                            const std::string &transcript, const std::string &sender);
/* host_set_main_window - the value of get_host_value(6). */
void host_set_main_window(void *window);
/* host_log_line - one line into the host's log (and standard error when echo). */
void host_log_line(const char *format, ...) __attribute__((format(printf, 1, 2)));
extern std::atomic<bool> g_log_to_stderr;

/* ---- The callback table (host_table.cpp) ---------------------------------------- */

/* host_fill_table - every entry of the table this host provides. */
void host_fill_table(HostInterface *table);

/* ---- Management registry (host_registry.cpp) ------------------------------------ */

extern ManagementInterface g_management;
/* registry_reset - forget every registration and connection (tests). */
void registry_reset();

/* ---- Control socket (host_control.cpp) ------------------------------------------- */

/* The handler the running host installs: request text to reply text. */
typedef std::string (*ControlHandler)(const std::string &request);
/* control_socket_path - base/tolvane.sock. */
std::string control_socket_path(const std::string &base);
/* control_listen - bind the socket (owner only); -1 with *error. A live socket of
 * another run gives -2. */
int control_listen(const std::string &base, std::string *error);
/* control_serve_start / control_serve_stop - the thread answering requests. */
int control_serve_start(int listen_fd, ControlHandler handler);
void control_serve_stop();
/* control_request - send one request to the running host; 0 with *error when
 * there is none or it does not answer. */
int control_request(const std::string &base, const std::string &request, std::string *reply,
                    std::string *error);

/* ---- Commands (host_run.cpp, host_cli.cpp, host_init.cpp) ---------------------- */

int cmd_run(const std::string &base, bool verbose);
int cmd_init(const std::string &base, const std::string &myname);
/* default_ini / default_transcript_template - what init writes. */
std::string default_ini(const std::string &myname);
std::string default_transcript_template();
/* control_dispatch - the running host's answer to one control request (JSON). */
std::string control_dispatch(const std::string &request);
/* tolvane_main - the whole command line; the exit status. */
int tolvane_main(int argc, char **argv);
/* config_result_message - the text and exit status of a handler result code. */
const char *config_result_message(int code, int *exit_status);

#endif
